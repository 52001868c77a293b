"""QuickFeed over a columnar store on disk: bar reads per second, and a 50-stock, 5-year daily back-test (top-10
momentum, weekly rebalance) read through QuickFeed against the same bars given as frames.

Run after `make build`:  PYTHONPATH=build/stage .venv/bin/python bench/bench_quick_feed.py [--stocks N] [--years Y]

Everything is written into a temporary folder (HOME is pointed there before the package loads); the calendar and
instruments come from the loopback data service. The goal: the store path at least twice as fast end to end as
the frame path, and most of a profile of the store path spent in the system's code rather than in the stand-ins.
"""
import argparse
import cProfile
import collections
import datetime
import os
import pathlib
import pstats
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "demo"), str(ROOT / "tests")]

LOT = 100


class TopMomentum:
    """Every `every` trading days, hold the `hold` stocks of best `lookback`-day momentum in equal parts."""

    def __init__(self, universe, hold=10, lookback=20, every=5):
        self.universe, self.hold, self.lookback, self.every = list(universe), hold, lookback, every

    def init(self, context):
        context.closes = {code: collections.deque(maxlen=self.lookback) for code in self.universe}
        context.days = 0

    def handle_bar(self, context, bar_dict):
        for code in self.universe:
            context.closes[code].append(bar_dict[code].close)
        context.days += 1
        if context.days < self.lookback or context.days % self.every:
            return
        momentum = {code: (c[-1] / c[0] - 1.0) if c[0] == c[0] and c[0] > 0 else -1e9
                    for code, c in context.closes.items()}
        chosen = set(sorted(self.universe, key=momentum.get, reverse=True)[:self.hold])
        portfolio = context.portfolio
        budget = portfolio.total_value * 0.98 / self.hold
        held = portfolio.accounts["STOCK"].positions
        targets = {}
        for code in self.universe:
            close = bar_dict[code].close
            targets[code] = int(budget / close) // LOT * LOT if code in chosen and close == close else 0
        for code in sorted(self.universe, key=lambda c: targets[c] - held[c].quantity):
            if targets[code] != held[code].quantity:
                portfolio.order(code, targets[code], None, True)


def prepare(folder, calendar, records):
    home = folder / "home"
    home.mkdir()
    os.environ["HOME"] = str(home)
    from support.data_service import DataService, Reply
    service = DataService()
    service.start()
    service.answer("trading_dates", Reply.msgpack(calendar))
    service.answer("instruments", Reply.msgpack(records))
    os.environ["QUORVEL_URL"] = service.base_url
    from quorvel.mod.talvo.utils.tvrpc import tv_api
    tv_api.login("bench", "bench")
    return service


def bar_reads(feed, codes, days, frequency="1d"):
    instruments = [feed.instrument_dict[c] for c in codes]
    started = time.perf_counter()
    for day in days:
        for instrument in instruments:
            feed.get_bar(instrument, day, frequency)
    elapsed = time.perf_counter() - started
    return len(days) * len(instruments), elapsed


def run(proxy, universe, start, end, benchmark):
    from tvquant.backtest import run_backtest
    from tvquant.environment import make_config
    config = make_config(start_date=start, end_date=end, accounts={"STOCK": 10000000}, benchmark=benchmark)
    started = time.perf_counter()
    result = run_backtest(config, TopMomentum(universe), proxy)
    return result, time.perf_counter() - started


def timed_proxy(feed):
    """The package's data proxy, with the time spent inside the data source's calls added up."""
    from quorvel.mod.stock.data.data_proxy import DataProxy
    spent = [0.0]

    class Timed:
        def __init__(self, source):
            self._source = source

        def __getattr__(self, name):
            target = getattr(self._source, name)
            if not callable(target):
                return target

            def call(*args, **kwargs):
                t = time.perf_counter()
                try:
                    return target(*args, **kwargs)
                finally:
                    spent[0] += time.perf_counter() - t
            return call

    return DataProxy(Timed(feed)), spent


def answered_proxy(feed, universe, start, end, benchmark):
    """The package's data proxy over a source whose bar reads are answered from a dictionary filled by a first run:
    a run over it costs everything but the reads (engine, strategy, the proxy stand-in and the bar views)."""
    from quorvel.mod.stock.data.data_proxy import DataProxy
    answers = {}

    class Source:
        def __init__(self, answer):
            self._answer = answer

        def __getattr__(self, name):
            return getattr(feed, name)

        @property
        def instrument_dict(self):  # read on every bar of every code: straight to the feed's own
            return feed.instrument_dict

        def get_bar(self, instrument, dt, frequency="1d"):
            return self._answer(instrument.order_book_id, dt, frequency, instrument)

    def record(code, dt, frequency, instrument):
        answers[code, dt, frequency] = bar = feed.get_bar(instrument, dt, frequency)
        return bar

    run(DataProxy(Source(record)), universe, start, end, benchmark)
    return DataProxy(Source(lambda code, dt, frequency, _: answers[code, dt, frequency])), len(answers)


def profile_shares(proxy, universe, start, end, benchmark):
    """cProfile of a store run, own time grouped by where the code lives. The profiler does not see the system's
    C++ methods: their time is charged to the Python frame that calls them. The data source's calls are made
    from the timing wrapper of `timed_proxy`, whose own time is therefore that of QuickFeed and its stores."""
    profile = cProfile.Profile()
    profile.enable()
    run(proxy, universe, start, end, benchmark)
    profile.disable()
    stats = pstats.Stats(profile).stats
    groups = collections.Counter()
    stage = str(ROOT / "build" / "stage")
    for (filename, _, name), (_, _, own, _, _) in stats.items():
        if filename == __file__ and name == "call":
            groups["the system's data source (QuickFeed and its stores, C++)"] += own
        elif "bcolz" in filename:
            groups["libraries and standard library (Python, Cython)"] += own
        elif filename.startswith(stage) or "/platform/" in filename:
            groups["stand-ins (engine and package modules, Python)"] += own
        elif "site-packages" in filename or "/lib/python3" in filename:
            groups["libraries and standard library (Python, Cython)"] += own
        elif filename == "~":
            groups["built-in calls (C, of any caller)"] += own
        else:
            groups["the strategy and this script"] += own
    return groups, sum(groups.values())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stocks", type=int, default=50)
    parser.add_argument("--years", type=int, default=5)
    args = parser.parse_args()

    import sample_store
    start, end = f"{2025 - args.years}-01-02", "2024-12-31"
    folder = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-bench-"))
    universe_tables = sample_store.generate_universe(args.stocks, start, end)
    records = sample_store.instrument_records() + sample_store.universe_records(universe_tables)[:-1]
    service = prepare(folder, sample_store.calendar(start, end), records)
    try:
        # The demo store with the universe beside it; the universe's index (five years) replaces the demo's.
        demo = [t for t in sample_store.generate() if t.code != sample_store.BENCHMARK]
        sample_store.write_tables(demo + universe_tables, sample_store.corporate_actions())
        from quorvel.mod.stock.data.quick_feed import QuickFeed
        from tvquant.data.frame_data_proxy import FrameDataProxy
        from quorvel.mod.stock.model import Instrument
        feed = QuickFeed()
        feed.instrument_dict

        print("bar reads through QuickFeed.get_bar (demo store):")
        demo_codes = [code for code, *_ in sample_store.STOCKS]
        days = [d.to_pydatetime().replace(hour=15) for d in sample_store.trading_days()[-100:]]
        reads, elapsed = bar_reads(feed, demo_codes, days)
        print(f"  daily : {reads / elapsed:10,.0f} bars/s  ({elapsed / reads * 1e6:.1f} us per read)")
        import pandas as pd
        moments = list(pd.date_range("2024-06-04 09:31", "2024-06-04 11:30", freq="1min").to_pydatetime())
        reads, elapsed = bar_reads(feed, [sample_store.MINUTE_CODE], moments, "1m")
        print(f"  minute: {reads / elapsed:10,.0f} bars/s  ({elapsed / reads * 1e6:.1f} us per read)")

        universe = [t.code for t in universe_tables if t.code != sample_store.BENCHMARK]
        trading_days = len(sample_store.trading_days(start, end))
        print(f"\nback-test: {len(universe)} stocks, {trading_days} trading days ({start} to {end}), "
              f"top-10 momentum, weekly rebalance")
        from quorvel.mod.stock.data.data_proxy import DataProxy
        store_result, store_time = run(DataProxy(feed), universe, start, end, sample_store.BENCHMARK)
        instruments = [Instrument(r) for r in sample_store.universe_records(universe_tables)]
        frame_proxy = FrameDataProxy(sample_store.frames(universe_tables), instruments)
        frame_result, frame_time = run(frame_proxy, universe, start, end, sample_store.BENCHMARK)
        same = (store_result.positions == frame_result.positions
                and abs(store_result.cash - frame_result.cash) < 1e-6)
        for name, result, seconds in (("QuickFeed store", store_result, store_time),
                                      ("FrameDataProxy", frame_result, frame_time)):
            print(f"  {name:16s} {seconds:7.2f} s  {seconds / trading_days * 1e3:7.2f} ms/day  "
                  f"{len(result.trades):5d} trades  final value {result.total_value:16,.2f}")
        print(f"  same trades, cash and positions on both paths: {same}")
        if not same:
            print("    (the package's bar view reads `last` as the day's open in a daily run, the frame bars as the\n"
                  "     close: holdings are valued, and budgets sized, on different prices)")
        ratio = frame_time / store_time
        print(f"  store path speed-up over frames: {ratio:.2f}x (goal 2x: {'met' if ratio >= 2 else 'NOT met'})")
        answered, reads = answered_proxy(feed, universe, start, end, sample_store.BENCHMARK)
        _, answered_time = run(answered, universe, start, end, sample_store.BENCHMARK)
        print(f"  a store run with its {reads:,} bar reads answered from a dictionary: {answered_time:.2f} s "
              f"(the work both paths share); the reads cost {store_time - answered_time:.2f} s = "
              f"{(store_time - answered_time) / reads * 1e6:.1f} us each")
        proxy, spent = timed_proxy(feed)
        _, timed_time = run(proxy, universe, start, end, sample_store.BENCHMARK)
        print(f"  a store run with the data source's calls timed: {timed_time:.2f} s, of which inside QuickFeed "
              f"(its stores and bcolz included) {spent[0]:.2f} s = {spent[0] / timed_time:.0%}")

        spent[0] = 0.0
        groups, total = profile_shares(proxy, universe, start, end, sample_store.BENCHMARK)
        print("\nprofile of the store run (own time; other C++ methods of the system, the bar view, accounts and\n"
              "holdings, are charged to their Python callers, mostly the engine stand-in):")
        for name, seconds in groups.most_common():
            print(f"  {name:50s} {seconds:7.2f} s  {seconds / total:5.0%}")
    finally:
        service.stop()


if __name__ == "__main__":
    main()
