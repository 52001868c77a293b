"""The result analyser's share of a back-test over the columnar store: 50 stocks over five years (top-10
momentum, weekly rebalance), read through QuickFeed.

Timed apart:
  run        the back-test without the analyser
  records    the analyser's four listeners (daily portfolio, account and holding records; trades; orders), summed
             over the whole run with the analyser enabled
  tear-down  the result without writers (measure object, benchmark load, the twelve measures, the tables), then
             the report writer and the plot writer, each on the same result

Goals: the records under 5 % of the run; the tear-down, plot aside, under the time of one back-test year.

Run after `make build`:  PYTHONPATH=build/stage .venv/bin/python bench/bench_analyser.py [--stocks N] [--years Y]
"""
import argparse
import pathlib
import shutil
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "demo"), str(ROOT / "tests"), str(ROOT / "bench")]

from bench_quick_feed import TopMomentum, prepare  # noqa: E402

HANDLERS = ("_collect_daily", "_collect_trade", "_collect_order")


def timed_analyser(spent):
    """An analyser whose listeners add their time to `spent` (the daily one is also called once at init)."""
    from quorvel.mod.analyser.mod import AnalyserMod

    def timing(name):
        real = getattr(AnalyserMod, name)

        def handler(self, *args):
            started = time.perf_counter()
            try:
                return real(self, *args)
            finally:
                spent[name] = spent.get(name, 0.0) + time.perf_counter() - started
        handler.__name__ = name
        return handler

    return type("TimedAnalyser", (AnalyserMod,), {name: timing(name) for name in HANDLERS})


def detail(mod):
    """Microseconds per call of the parts of one daily record, on the run's last day."""
    import timeit
    env = mod._env
    portfolio, date = env.portfolio, env.calendar_dt.date()
    account = portfolio.accounts["STOCK"]
    holdings = list(account.positions.items())
    parts = [
        ("portfolio record", lambda: mod._to_portfolio_record(date, portfolio)),
        ("account record", lambda: mod._to_account_record(date, account)),
        ("position records", lambda: [mod._to_position_record(date, k, v) for k, v in holdings]),
        ("  holdings' output_json", lambda: [v.output_json() for k, v in holdings]),
        ("  symbols", lambda: [mod._symbol(k) for k, v in holdings]),
        ("  holdings' markup", lambda: [v.markup for k, v in holdings]),
        ("  holdings' prev_close_price", lambda: [v.prev_close_price for k, v in holdings]),
        ("  data source's previous close", lambda: [env.data_source.get_pre_close_price(
            env.get_instrument(k), env.calendar_dt) for k, v in holdings]),
        ("  dividends booked today", lambda: [env.data_proxy.get_dividend_by_book_date(k, date) for k, v in holdings]),
        ("  splits going ex today", lambda: [env.data_proxy.get_split_by_ex_date(k, date) for k, v in holdings]),
        ("portfolio.total_value", lambda: portfolio.total_value),
        ("portfolio.market_value", lambda: portfolio.market_value),
        ("portfolio.unit_net_value", lambda: portfolio.unit_net_value),
        ("account.market_value", lambda: account.market_value),
        ("account.total_value", lambda: account.total_value),
        ("whole daily record", lambda: mod._collect_daily(None, date)),
    ]
    print(f"  one daily record, {len(holdings)} holdings (us per call); markup values: "
          f"{[type(v.markup).__name__ for k, v in holdings[:3]]} {[v.markup for k, v in holdings[:3]]}")
    for name, call in parts:
        print(f"    {name:28s} {timeit.timeit(call, number=2000) / 2000 * 1e6:8.1f}")


def run(proxy, universe, start, end, benchmark, analyser=None):
    from tvquant.backtest import run_backtest
    from tvquant.environment import make_config
    mod = {"analyser": dict(analyser, enabled=True, lib="quorvel.mod.analyser")} if analyser else {}
    config = make_config(start_date=start, end_date=end, accounts={"STOCK": 10000000}, benchmark=benchmark,
                         mod=mod)
    started = time.perf_counter()
    result = run_backtest(config, TopMomentum(universe), proxy)
    return result, time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stocks", type=int, default=50)
    parser.add_argument("--years", type=int, default=5)
    parser.add_argument("--detail", action="store_true", help="time the parts of one daily record")
    args = parser.parse_args()

    import sample_store
    start, end = f"{2025 - args.years}-01-02", "2024-12-31"
    folder = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-bench-"))
    universe_tables = sample_store.generate_universe(args.stocks, start, end)
    records = sample_store.instrument_records() + sample_store.universe_records(universe_tables)[:-1]
    service = prepare(folder, sample_store.calendar(start, end), records)
    try:
        demo = [t for t in sample_store.generate() if t.code != sample_store.BENCHMARK]
        sample_store.write_tables(demo + universe_tables, sample_store.corporate_actions())
        from quorvel.mod.stock.data.quick_feed import QuickFeed
        from quorvel.mod.stock.data.data_proxy import DataProxy
        import quorvel.mod.analyser as package
        from quorvel.mod.analyser import plot as plot_module
        plot_result = plot_module.plot_result
        from quorvel.mod.analyser.report import generate_report
        from tvquant.const import EXIT_CODE
        feed = QuickFeed()
        feed.instrument_dict
        universe = [t.code for t in universe_tables if t.code != sample_store.BENCHMARK]
        days = len(sample_store.trading_days(start, end))
        print(f"back-test: {len(universe)} stocks, {days} trading days ({start} to {end}), top-10 momentum, "
              f"weekly rebalance, over the columnar store")

        run(DataProxy(feed), universe, start, end, sample_store.BENCHMARK)  # warm the store's caches
        plain, plain_time = run(DataProxy(feed), universe, start, end, sample_store.BENCHMARK)

        spent, kept = {}, []
        timed = timed_analyser(spent)

        class Keeping(timed):
            def tear_down(self, code, exception=None):
                kept.append(self)
                return None

        package_load = package.load_mod
        package.load_mod = Keeping
        try:
            recorded, recorded_time = run(DataProxy(feed), universe, start, end, sample_store.BENCHMARK,
                                          {"record": True})
        finally:
            package.load_mod = package_load
        mod = kept[0]
        # Taken now: the detail below calls the daily listener again and adds to both.
        handler_times, daily_records = dict(spent), len(mod._total_portfolios)
        records_time = sum(handler_times.values())

        from tvquant.environment import Environment
        Environment._env = mod._env
        started = time.perf_counter()
        result = timed.__mro__[1].tear_down(mod, EXIT_CODE.EXIT_SUCCESS)
        teardown_time = time.perf_counter() - started
        started = time.perf_counter()
        generate_report(result, str(folder / "report"))
        report_time = time.perf_counter() - started
        started = time.perf_counter()
        plot_result(result, False, str(folder / "result.png"))
        plot_time = time.perf_counter() - started
        if args.detail:
            detail(mod)
        Environment.del_instance()

        year_time = plain_time / args.years
        print(f"  run without the analyser      {plain_time:8.3f} s  ({plain_time / days * 1e3:.2f} ms/day, "
              f"{len(plain.trades)} trades)")
        print(f"  run with the analyser         {recorded_time:8.3f} s  ({len(recorded.trades)} trades, "
              f"{daily_records} daily records, {len(mod._orders)} orders)")
        for name in HANDLERS:
            print(f"    {name:26s}  {handler_times.get(name, 0.0):8.3f} s")
        share = records_time / plain_time
        print(f"  records                       {records_time:8.3f} s = {share:.1%} of the run "
              f"(goal under 5 %: {'met' if share < 0.05 else 'NOT met'})")
        print(f"  tear-down, no writers         {teardown_time:8.3f} s  (one back-test year: {year_time:.3f} s; "
              f"goal under it: {'met' if teardown_time < year_time else 'NOT met'})")
        print(f"  report writer                 {report_time:8.3f} s")
        print(f"  plot writer                   {plot_time:8.3f} s")
        rest = teardown_time + report_time
        print(f"  tear-down with the report     {rest:8.3f} s  ({rest / year_time:.2f} of a back-test year)")
    finally:
        service.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
