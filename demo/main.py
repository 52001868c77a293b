"""The demo: a stock back-test over a columnar store on disk, read through the data source.

A temporary user folder gets a `config.yml` pointing the data path into it; the loopback data service answers
the trading calendar and the instrument records; the sample store (demo/sample_store.py) is written; then the
data source serves a fund close and a futures settle, the back-test runs day by day over the store, and the daily
table goes to a CSV file. Nothing outside the temporary folder is touched."""
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "demo"), str(ROOT / "tests")]


def prepare(folder):
    """config.yml, HOME and QUORVEL_URL, the loopback data service, a login: all before any deliverable loads."""
    home = folder / "home"
    (home / ".tvquant").mkdir(parents=True)
    data = folder / "data"
    (home / ".tvquant" / "config.yml").write_text(f"data:\n  path: {data}\n", encoding="utf-8")
    os.environ["HOME"] = str(home)
    os.environ["USERPROFILE"] = str(home)

    import sample_store
    from support.data_service import DataService, Reply
    service = DataService()
    service.start()
    service.answer("trading_dates", Reply.msgpack(sample_store.calendar()))
    service.answer("instruments", Reply.msgpack(sample_store.instrument_records()))
    os.environ["QUORVEL_URL"] = service.base_url

    from quorvel.mod.talvo.utils.tvrpc import tv_api
    tv_api.login("demo", "demo")
    return service


def show_store(tables):
    from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
    import pandas as pd
    print(f"store: {TvBcolz.CACHE_PATH}")
    print(f"  {'kind':16s} {'code':10s} {'rows':>6s}  {'first':16s}  {'last':16s}")
    for table in tables:
        first, last = (pd.Timestamp(int(table.rows[i, 0])) for i in (0, -1))
        fmt = "%Y-%m-%d %H:%M" if table.kind.startswith("minute") else "%Y-%m-%d"
        print(f"  {table.kind:16s} {table.code:10s} {len(table.rows):6d}  {first.strftime(fmt):16s}  "
              f"{last.strftime(fmt):16s}")
    from sample_store import corporate_actions
    for kind, by_code in corporate_actions().items():
        for code, records in by_code.items():
            print(f"  {kind:16s} {code:10s} {len(records):6d}  ex-date {records[0][1 if kind == 'dividends' else 0]:%Y-%m-%d}")


def show_caches(feed, service):
    feed.instrument_dict  # the instruments load on first use
    print("\ncaches fetched from the data service:")
    for name, operation in (("trading_dates.bcolz", "trading_dates"), ("instruments.pk", "instruments")):
        path = os.path.join(feed._path, name)
        print(f"  {path}  ({len(service.operation_requests(operation))} request, "
              f"{'present' if os.path.exists(path) else 'MISSING'})")
    calendar = feed.get_trading_calendar()
    print(f"  {len(calendar)} trading dates {calendar[0]:%Y-%m-%d} to {calendar[-1]:%Y-%m-%d}, "
          f"{len(feed.instrument_dict)} instruments")


def show_prices(feed):
    import pandas as pd
    import sample_store
    fund = feed.instrument_dict[sample_store.FUND]
    future = feed.instrument_dict[sample_store.FUTURE]
    day = pd.Timestamp("2024-03-15")
    print(f"\nthrough the data source on {day:%Y-%m-%d}:")
    print(f"  fund {fund.order_book_id} close {feed.get_close_price(fund, day):.3f} "
          f"(previous {feed.get_pre_close_price(fund, day):.3f})")
    print(f"  futures {future.order_book_id} settle {feed.get_settle_price(future, day):.0f} "
          f"(previous {feed.get_pre_settle_price(future, day):.0f}), margin {feed.get_margin_info(future)}")
    print(f"  variety {feed.get_futures_info('RB', day)}")


def run_backtest_over_store(feed, folder):
    import sample_store
    from sample_strategy import MomentumStrategy
    from quorvel.mod.stock.data.data_proxy import DataProxy
    from tvquant.backtest import run_backtest
    from tvquant.environment import make_config
    from tvquant.utils.logger import user_system_log

    cash = 1000000
    output = folder / "result"
    analyser = {"enabled": True, "lib": "quorvel.mod.analyser", "output_file": str(output / "result.pkl"),
                "report_save_path": str(output / "report"), "plot_save_file": str(output / "result.png")}
    config = make_config(start_date=sample_store.START, end_date=sample_store.END, accounts={"STOCK": cash},
                         benchmark=sample_store.BENCHMARK, strategy_file=str(ROOT / "demo" / "sample_strategy.py"),
                         mod={"analyser": analyser})
    output.mkdir()
    user_system_log.clear()
    started = time.perf_counter()
    result = run_backtest(config, MomentumStrategy([code for code, *_ in sample_store.STOCKS]), DataProxy(feed))
    elapsed = time.perf_counter() - started

    daily = result.daily
    csv = folder / "daily.csv"
    daily.to_csv(csv)
    print(f"\nback-test {sample_store.START} to {sample_store.END} over the store; daily table: {csv}")
    print(f"{'date':10s} {'total value':>14s} {'cash':>14s} {'unit value':>10s} {'benchmark acct':>14s}")
    rows = list(daily.iterrows())
    shown = rows[:5] + rows[-5:] if len(rows) > 10 else rows
    for i, (day, row) in enumerate(shown):
        if len(rows) > 10 and i == 5:
            print(f"{'...':10s}")
        print(f"{day:%Y-%m-%d} {row.total_value:14,.2f} {row.cash:14,.2f} {row.unit_net_value:10.4f} "
              f"{row.benchmark_value:14,.2f}")

    strategy_return = daily.total_value.iloc[-1] / cash - 1.0
    # Two benchmark figures, both right: the index's own ratio, as the result gives it, and the daily table's
    # benchmark account, which holds whole index units bought with the starting cash and keeps the rest as cash.
    index_return = result.mod_result["summary"]["benchmark_total_returns"]
    account_return = daily.benchmark_value.iloc[-1] / cash - 1.0
    peak = daily.total_value.cummax()
    print(f"\n{len(daily)} trading days; {len(result.trades)} trades, "
          f"costs {sum(t.transaction_cost for t in result.trades):,.2f}")
    print(f"final value {result.total_value:,.2f} (return {strategy_return:+.2%}), "
          f"largest draw-down {(1 - daily.total_value / peak).max():.2%}")
    print(f"benchmark {sample_store.BENCHMARK} {index_return:+.2%} (the result's benchmark_total_returns); "
          f"its account of whole units {account_return:+.2%} (benchmark acct)")
    print(f"final cash {result.cash:,.2f}; positions: "
          + (", ".join(f"{code} {quantity}" for code, quantity in result.positions.items() if quantity) or "none"))
    notices = [m for m in user_system_log.messages("INFO") if "分红" in str(m) or "转增" in str(m)]
    print("corporate actions met:" + ("".join(f"\n  {m}" for m in notices) if notices else " none held"))
    print(f"back-test time {elapsed:.2f} s: {elapsed / len(daily) * 1e3:.2f} ms per trading day")
    show_result(result.mod_result, analyser)


def show_result(outcome, analyser):
    """The analyser's back-test result: its summary, and where the pickle, the report and the plot were written."""
    summary = outcome["summary"]
    print(f"\nback-test result of {summary['strategy_name']} ({summary['start_date']} to {summary['end_date']}, "
          f"benchmark {summary['benchmark']}):")
    for key in ("alpha", "beta", "sharpe", "information_ratio", "downside_risk", "tracking_error", "sortino",
                "volatility", "max_drawdown", "annualized_returns", "benchmark_total_returns",
                "benchmark_annualized_returns"):
        print(f"  {key:30s} {summary[key]:12.4f}")
    print(f"  {'total_value':30s} {summary['total_value']:12,.2f}")
    print(f"  {'unit_net_value':30s} {summary['unit_net_value']:12.4f}")
    print(f"tables: {', '.join(key for key in outcome if key != 'summary')}")
    print(f"result pickle: {analyser['output_file']}")
    print(f"report:        {analyser['report_save_path']}")
    print(f"plot:          {analyser['plot_save_file']}")


def time_bar_reads(feed):
    import pandas as pd
    import sample_store
    instruments = [feed.instrument_dict[code] for code, *_ in sample_store.STOCKS]
    days = [d.to_pydatetime().replace(hour=15) for d in sample_store.trading_days()[-60:]]
    started = time.perf_counter()
    reads = 0
    for day in days:
        for instrument in instruments:
            feed.get_bar(instrument, day, "1d")
            reads += 1
    elapsed = time.perf_counter() - started
    minute = feed.instrument_dict[sample_store.MINUTE_CODE]
    moments = list(pd.date_range("2024-06-04 09:31", "2024-06-04 11:30", freq="1min").to_pydatetime())
    started_m = time.perf_counter()
    for moment in moments:
        feed.get_bar(minute, moment, "1m")
    elapsed_m = time.perf_counter() - started_m
    bar = feed.get_bar(minute, moments[-1], "1m")
    print(f"\nbars read through the data source: {reads} daily bars, {elapsed / reads * 1e6:.0f} us per read; "
          f"{len(moments)} minute bars, {elapsed_m / len(moments) * 1e6:.0f} us per read "
          f"(11:30 close {bar['close']:.2f})")
    minutes = feed.get_trading_minutes_for(minute, "2024-06-04")
    print(f"trading minutes of {sample_store.MINUTE_CODE} on 2024-06-04: {len(minutes)}, "
          f"{min(minutes):%H:%M} to {max(minutes):%H:%M}")


def main():
    folder = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-demo-"))
    service = prepare(folder)
    try:
        import sample_store
        tables = sample_store.write_store()
        show_store(tables)
        from quorvel.mod.stock.data.quick_feed import QuickFeed
        feed = QuickFeed()
        show_caches(feed, service)
        show_prices(feed)
        run_backtest_over_store(feed, folder)
        time_bar_reads(feed)
    finally:
        service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
