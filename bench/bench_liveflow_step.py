"""Latency of one minute step of a paper run, split into its phases, by the number of holdings.

A paper run of a MINUTE strategy whose stock account holds HOLDINGS stocks (a generated universe over the data
source, its persisted state written first) runs STEPS consecutive minute steps through `LiveflowService.run_one`,
each one engine run as the live loop starts it. Per step it times:
  restore   the environment, its mods and the persisted portfolio and broker state
  events    the minute's events (the strategy reads the portfolio's total value at the bar)
  persist   the portfolio and broker state written back to the persist folder
  open      the step's folder made (`get_task_async`: the committed state copied aside, the step's intent)
  commit    what the step costs besides the open and the three phases: the commit (the step's folder renamed
            into place, its state files moved, its trade-log lines appended, its time recorded), the
            configuration and the log lines
  step      the whole step, `get_task_async` and `run_one`
and prints the median and the worst of each, with 100 and with 1,000 holdings by default. The goal: a worst step
under a tenth of the minute (6 s) with 1,000 holdings, and a cost that grows no faster than the holdings. The bar
reads of the events phase come from the column store, which keeps 2,048 tables open: with more held codes than
that, every bar would open each code's table again, and the events phase would grow faster than the holdings.

Run after `make build`:  PYTHONPATH=build/stage .venv/bin/python bench/bench_liveflow_step.py [--holdings 100 1000]
"""
import argparse
import collections
import datetime
import os
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "demo"), str(ROOT / "tests")]

DAY = "2024-06-04"
STRATEGY = """
def handle_bar(context, bar_dict):
    context.portfolio.total_value
"""


def prepare(folder, count):
    """HOME, the loopback data service, a universe of `count` stocks written and the data source over it."""
    import sample_store
    home = folder / "home"
    (home / ".tvquant").mkdir(parents=True)
    (home / ".tvquant" / "config.yml").write_text(f"data:\n  path: {folder / 'data'}\n", encoding="utf-8")
    os.environ["HOME"] = str(home)
    from support.data_service import DataService, Reply
    import numpy as np
    import pandas as pd
    tables = sample_store.generate_universe(count, "2024-05-06", "2024-06-07")
    rng = np.random.default_rng(sample_store.SEED)
    day = [pd.Timestamp(DAY)]
    tables += [sample_store.Table("minute", t.code, sample_store.minute_rows(rng, t.rows, day))
               for t in tables if t.code != sample_store.BENCHMARK]
    service = DataService()
    service.start()
    service.answer("trading_dates", Reply.msgpack(sample_store.calendar()))
    service.answer("instruments", Reply.msgpack(sample_store.universe_records(tables)))
    os.environ["QUORVEL_URL"] = service.base_url
    from quorvel.mod.talvo.utils.tvrpc import tv_api
    tv_api.login("bench", "bench")
    sample_store.write_tables(tables)
    from quorvel.mod.stock.data.quick_feed import QuickFeed
    QuickFeed().instrument_dict  # the instruments load while the service runs
    return service, [t.code for t in tables if t.kind == "daily" and t.code != sample_store.BENCHMARK]


def persisted_portfolio(codes, count, capital):
    """Portfolio state of one stock account holding the first `count` codes."""
    from quorvel.mod.stock.account_model.equity_account import EquityAccount
    from quorvel.mod.stock.portfolio import Portfolio
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    from tvquant.environment import Environment
    from tvquant.model.positions import Positions
    from tvquant.testing import install_environment
    install_environment()
    try:
        account = EquityAccount(capital, Positions(EquityHolding), register_event=False)
        for i, code in enumerate(codes[:count]):
            holding = account._positions.get_or_create(code)
            holding._quantity, holding._avg_price, holding._last_price = 100 * (1 + i % 7), 10.0 + i % 13, 10.5
        return Portfolio(datetime.date(2024, 6, 3), 1.0, capital, {"STOCK": account}, register_event=False).get_state()
    finally:
        Environment.del_instance()


def measure(codes, count, steps):
    import pandas as pd
    from quorvel.mod.liveflow.liveflow import LiveflowService
    from quorvel.mod.talvo.simulate import main
    from tvquant.utils.persisit_helper import DiskPersistProvider
    from tvquant.utils.logger import reset_all

    service = LiveflowService("STOCK", "MINUTE", pd.Timedelta("04:00:00"), pd.Timedelta("15:30:00"),
                              f"bench{count}", STRATEGY, 10_000_000, None)
    DiskPersistProvider(service.persist_path).store("portfolio", persisted_portfolio(codes, count, 10_000_000))
    phases = collections.defaultdict(list)
    main.on_phase = lambda name, seconds: phases[name].append(seconds)
    try:
        for minute in pd.date_range(f"{DAY} 10:00", periods=steps, freq="1min"):
            started = time.perf_counter()
            task = service.get_task_async(minute)
            opened = time.perf_counter()
            service.run_one(minute, task)
            ended = time.perf_counter()
            phases["open"].append(opened - started)
            phases["step"].append(ended - started)
            phases["commit"].append(ended - opened - sum(phases[name][-1] for name in ("restore", "events", "persist")))
            reset_all()  # the recording loggers would otherwise grow over the steps
    finally:
        main.on_phase = None
    held = len(service.persist.portfolio.accounts["STOCK"].positions)
    assert held == count, f"{held} holdings after the steps, {count} expected"
    return phases


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--holdings", type=int, nargs="+", default=[100, 250, 1000])
    parser.add_argument("--steps", type=int, default=30)
    args = parser.parse_args()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-bench-liveflow-"))
    service, codes = prepare(folder, max(args.holdings))
    try:
        print(f"{args.steps} minute steps per row, ms: median / worst")
        names = ("open", "restore", "events", "persist", "commit", "step")
        print(f"{'holdings':>8s}  " + "  ".join(f"{name:>17s}" for name in names))
        medians = {}
        for count in args.holdings:
            phases = measure(codes, count, args.steps)
            cells = []
            for name in names:
                values = phases[name]
                cells.append(f"{statistics.median(values) * 1e3:8.1f} / {max(values) * 1e3:6.1f}")
            medians[count] = statistics.median(phases["step"])
            print(f"{count:8d}  " + "  ".join(cells))
        if len(medians) > 1:
            low, high = min(medians), max(medians)
            print(f"step median grows {medians[high] / medians[low]:.1f}x for {high / low:.0f}x the holdings")
    finally:
        service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
