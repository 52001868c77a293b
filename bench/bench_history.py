"""History windows of the history loader stand-in against single-bar reads, per call, on generated tables.

Two tables are written into a temporary store (the library's default chunking): a daily one of 5,000 rows x 17
fields (two full chunks and a partial last one) and a minute one of 120,000 rows x 10 fields (about fifty
chunks). The loader is built as the data source builds it, over the equity bar store of the table's kind, and
asked for the last 20 closes of the one code ("W20"), with "pre" adjustment ("W20 pre"), leaving out paused bars
("W20 skip"), and for a 250-bar window ("W250"); `BarColumnStore.get_bar` reads one bar of the same table ("G").
The times asked are drawn at random over the table ("random": on the minute table nearly every call lands in
another chunk) or are those of consecutive rows, as a back-test asks them ("walk"). Times are microseconds per
call, best of several rounds. Goal: W20 within 3x of G.

The loader's record of calls is reported too: its length after the run (it is kept only when asked for).

Run after `make build`:  PYTHONPATH=build/stage:platform .venv/bin/python bench/bench_history.py [--rounds 5]
"""
import argparse
import os
import random
import shutil
import sys
import tempfile
import time

HOME = tempfile.mkdtemp(prefix="bench-history-")
os.environ["HOME"] = HOME  # the store root follows HOME; set before the package is imported

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from quorvel.mod.stock.data.equity_bar_store import StockBarColumnStore  # noqa: E402
from quorvel.mod.stock.data.history_loader import HistoryLoader  # noqa: E402
from quorvel.mod.talvo.data.bar_column_store import BarColumnStore  # noqa: E402
from quorvel.mod.talvo.utils.tvbcolz import TvBcolz  # noqa: E402

DAY = 86400 * 10**9
MINUTE = 60 * 10**9
CALLS = 400
CODE = "HIST.XSHE"


def table(kind, rows, seed=1):
    """Prices on a random walk, an adjustment factor that steps up now and then, one bar in ten paused."""
    rng = np.random.default_rng(seed)
    fields = TvBcolz(kind).fields
    data = np.zeros((rows, len(fields)))
    walk = 10.0 + np.cumsum(rng.normal(0, 0.05, rows))
    for name in ("open", "high", "low", "close", "avg_price", "prev_close", "high_limit", "low_limit"):
        if name in fields:
            data[:, fields.index(name)] = np.round(walk, 2)
    if kind == "daily":
        data[:, 0] = [float(pd.Timestamp("2000-01-03").value + i * DAY) for i in range(rows)]
    else:
        start = pd.Timestamp("2020-01-02 09:31").value
        data[:, 0] = [float(start + (i // 240) * DAY + (i % 240) * MINUTE) for i in range(rows)]
    data[:, fields.index("factor")] = np.cumprod(np.where(rng.random(rows) < 0.01, 1.1, 1.0))
    data[:, fields.index("is_paused")] = (rng.random(rows) < 0.1).astype(float)
    data[:, fields.index("volume")] = 1e6
    return data


def table_case(kind, rows, rounds, report):
    data = table(kind, rows)
    keys = data[:, 0].astype(np.int64)
    rng = random.Random(3)
    cases = {"random": [int(keys[rng.randrange(300, rows)]) for _ in range(CALLS)],
             "walk": [int(k) for k in keys[rows // 3:rows // 3 + CALLS]]}
    single = BarColumnStore(kind)
    loader = HistoryLoader(StockBarColumnStore(kind, {}), None)
    for name, times in cases.items():
        row = {}
        row["G"] = per_call(lambda dt: single.get_bar(CODE, dt), times, rounds)
        row["W20"] = per_call(lambda dt: loader.history(CODE, dt, 20, 1, ["close"], False, None), times, rounds)
        row["W20 pre"] = per_call(lambda dt: loader.history(CODE, dt, 20, 1, ["close"], False, "pre"), times,
                                  rounds)
        row["W20 skip"] = per_call(lambda dt: loader.history(CODE, dt, 20, 1, ["close"], True, None), times,
                                   rounds)
        row["W250"] = per_call(lambda dt: loader.history(CODE, dt, 250, 1, ["close"], False, None), times, rounds)
        report["%s %s" % (kind, name)] = row
    return loader.calls, 4 * 2 * CALLS * rounds


def per_call(fn, args, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for a in args:
            fn(a)
        best = min(best, (time.perf_counter() - start) / len(args))
    return best * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    report = {}
    sizes = {"daily": 5000, "minute": 120000}
    try:
        for kind, rows in sizes.items():
            TvBcolz(kind).create(CODE, table(kind, rows))
        time.sleep(3.5)  # tables of a back-test were written earlier
        recorded = {kind: table_case(kind, rows, args.rounds, report) for kind, rows in sizes.items()}
    finally:
        shutil.rmtree(HOME, ignore_errors=True)
    for name, row in report.items():
        print(name)
        for key, value in row.items():
            print("  %-10s %10.2f us" % (key, value))
        print("  W20 / G    %10.2f (goal: at most 3)" % (row["W20"] / row["G"]))
    for kind, (calls, made) in recorded.items():
        print("%s loader: %d calls made, %s recorded" % (kind, made, "none" if calls is None else len(calls)))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
