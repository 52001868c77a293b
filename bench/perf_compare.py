"""The project against the plain Python it replaces: the account side's hot operations timed on both in one run,
and the two sides' results compared.

The two sides are
  project  quorvel's Order, Trade, StockCommission, StockTax, EquityHolding, EquityAccount, Portfolio and
           FuturesHolding;
  python   the same logic in plain Python on the same engine bases (stock_account_model.py, futures_lots_model.py),
driven by the same code: bench_account.py's plan (1,000 holdings, 200 fills a day; fill cycle, freeze, apply,
freeze+cancel, price refresh, settlement, market value, total value) and futures_holding_lots.py's loop (a futures
fill with its valuation reads). Each rep runs both sides, alternating which goes first; rep 0 warms up and is not
counted. After every rep the two sides' end states are compared: cash, frozen cash, the day's tallies, values,
settlement rows, every holding's fields and every order's outcome; for futures every value read and the final lots.

Printed per operation: the minimum and median time of each side, the ratio of the minimums (project time over
Python time: below 1 the project is faster) and the median of the per-rep ratios; then one line
`RATIOS fill_cycle=... futures_fill=...`. When the two ratios of a row are far apart the machine was busy: run
again. Exits 1 when the sides disagree in any rep, printing what differs.

Goal: every ratio below 1 (docs/architecture.md, Speed).

Run after `make build`:
    make perf                     # quick: 3 days, 25 futures days, 3 reps; a few seconds
    make perf PERF_ARGS=--full    # full: 10 days, 7 reps; 250 futures days, 5 reps; about half a minute
    PYTHONPATH=build/stage .venv/bin/python bench/perf_compare.py [--full] [--holdings N] [--fills N] [--days N]
        [--reps N] [--futures-days N] [--bars N] [--futures-reps N]
"""
import argparse
import gc
import math
import statistics
import sys

import bench_account
import futures_holding_lots
import futures_lots_model
import stock_account_model

SIDES = ("project", "python")
FUTURES_FILL = "futures fill"
OPERATIONS = bench_account.PHASES + (FUTURES_FILL,)
QUICK = {"days": 3, "reps": 3, "futures_days": 25, "futures_reps": 3}
FULL = {"days": 10, "reps": 7, "futures_days": 250, "futures_reps": 5}
SHOWN_DIFFERENCES = 20


def in_turn(rep):
    """The sides in the order they run in `rep`: each goes first every other rep."""
    return SIDES if rep % 2 else SIDES[::-1]


def differences(project, python, where="end state"):
    """Where two results differ, one line per value: nested dictionaries, lists and tuples are walked, numbers and
    everything else compared with ==, except that NaN equals NaN."""
    if project == python:
        return []
    if isinstance(project, dict) and isinstance(python, dict):
        found = ["{}: {!r} on one side only".format(where, key) for key in project.keys() ^ python.keys()]
        for key in project.keys() & python.keys():
            found += differences(project[key], python[key], "{} / {}".format(where, key))
        return found
    if isinstance(project, (list, tuple)) and isinstance(python, (list, tuple)) and len(project) == len(python):
        found = []
        for index, (left, right) in enumerate(zip(project, python)):
            found += differences(left, right, "{} [{}]".format(where, index))
        return found
    if isinstance(project, float) and isinstance(python, float) and math.isnan(project) and math.isnan(python):
        return []
    return ["{}: project {!r}, python {!r}".format(where, project, python)]


def compare_account(holdings, fills, days, reps, delisted=0):
    """Runs bench_account.py's plan `reps` + 1 times on each side, each time once for the fill cycle and once for
    the other fill operations. Returns the seconds per operation of every counted rep, {phase: {side: [...]}}, and
    the differences between the sides' end states in any rep."""
    plan = bench_account.make_plan(holdings, days, fills, delisted)
    classes = {"project": bench_account.project_classes(), "python": stock_account_model.CLASSES}
    times = {phase: {side: [] for side in SIDES} for phase in bench_account.PHASES}
    found = []
    for rep in range(reps + 1):
        states = {}
        for side in in_turn(rep):
            spent = {}
            for cycle in (True, False):
                gc.collect()
                timings, states[side, cycle] = bench_account.run(classes[side], plan, cycle)
                spent.update(bench_account.per_operation(timings))
            for phase, seconds in spent.items():
                if rep:
                    times[phase][side].append(seconds)
        for cycle, run_name in ((True, "fill cycle run"), (False, "freeze and apply run")):
            found += differences(states["project", cycle], states["python", cycle],
                                 "rep {}, {}".format(rep, run_name))
    return times, found


def compare_futures(days, bars, reps, kind="futures"):
    """Runs futures_holding_lots.py's loop `reps` + 1 times on each side. Returns the seconds per fill (with its
    valuation reads) of every counted rep, {"futures fill": {side: [...]}}, and the differences between the sides'
    values read and final lots in any rep."""
    classes = {"project": futures_holding_lots.FuturesHolding, "python": futures_lots_model.FuturesHolding}
    times = {side: [] for side in SIDES}
    found = []
    for rep in range(reps + 1):
        results = {}
        for side in in_turn(rep):
            gc.collect()
            fills, seconds, reads, final = futures_holding_lots.run(classes[side], days, bars, kind)
            results[side] = {"fills": fills, "values read": reads, "final": final}
            if rep:
                times[side].append(seconds / fills)
        found += differences(results["project"], results["python"], "rep {}, futures".format(rep))
    return {FUTURES_FILL: times}, found


def ratio_key(operation):
    return operation.replace("+", " ").replace(" ", "_")


def report(times):
    """Prints the table of times and ratios, and the RATIOS line."""
    print("{:15s} {:>12s} {:>12s} {:>12s} {:>12s} {:>9s} {:>9s}".format(
        "per operation", "project min", "project med", "python min", "python med", "ratio of", "median of"))
    print("{:15s} {:>12s} {:>12s} {:>12s} {:>12s} {:>9s} {:>9s}".format("", "", "", "", "", "mins", "ratios"))
    ratios = {}
    for operation in OPERATIONS:
        project, python = times[operation]["project"], times[operation]["python"]
        ratios[operation] = min(project) / min(python)
        per_rep = statistics.median(p / q for p, q in zip(project, python))
        print("{:15s} {:>9.2f} us {:>9.2f} us {:>9.2f} us {:>9.2f} us {:9.2f} {:9.2f}".format(
            operation, min(project) * 1e6, statistics.median(project) * 1e6, min(python) * 1e6,
            statistics.median(python) * 1e6, ratios[operation], per_rep))
    print("RATIOS " + " ".join("{}={:.2f}".format(ratio_key(op), ratio) for op, ratio in ratios.items()))


def count(text):
    """A whole number of at least 1, for the sizes and reps."""
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("{} is not a count of at least 1".format(text))
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     epilog="Without --full the quick form runs: " + ", ".join(
                                         "{} {}".format(k, v) for k, v in QUICK.items()))
    parser.add_argument("--full", action="store_true", help="more days and reps: " + ", ".join(
        "{} {}".format(k, v) for k, v in FULL.items()))
    parser.add_argument("--holdings", type=count, default=1000)
    parser.add_argument("--fills", type=count, default=200, help="fills a day")
    parser.add_argument("--days", type=count)
    parser.add_argument("--reps", type=count)
    parser.add_argument("--futures-days", type=count)
    parser.add_argument("--bars", type=count, default=240, help="futures bars a day")
    parser.add_argument("--futures-reps", type=count)
    args = parser.parse_args(argv)
    for name, value in (FULL if args.full else QUICK).items():
        if getattr(args, name) is None:
            setattr(args, name, value)

    times, found = compare_account(args.holdings, args.fills, args.days, args.reps)
    futures_times, futures_found = compare_futures(args.futures_days, args.bars, args.futures_reps)
    times.update(futures_times)
    found += futures_found
    print("project against plain Python: {} holdings, {} fills a day, {} days, {} reps; futures {} days of {} bars, "
          "{} reps (each after a warm-up)".format(args.holdings, args.fills, args.days, args.reps, args.futures_days,
                                                  args.bars, args.futures_reps))
    report(times)
    if found:
        print("THE PROJECT AND THE PYTHON MODEL DISAGREE ({} values):".format(len(found)))
        for line in found[:SHOWN_DIFFERENCES]:
            print("  " + line)
        if len(found) > SHOWN_DIFFERENCES:
            print("  ... and {} more".format(len(found) - SHOWN_DIFFERENCES))
        return 1
    print("the project and the Python model end every rep in the same state")
    return 0


if __name__ == "__main__":
    sys.exit(main())
