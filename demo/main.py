"""The demo: imports every built deliverable, then runs a stock back-test over the sample bars and
prints the daily portfolio value and a short summary."""
import importlib
import pathlib
import re
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "demo"))


def deliverables():
    text = (ROOT / "cmake" / "deliverables.cmake").read_text()
    return re.findall(r"^quorvel_module\(([\w.]+)", text, flags=re.M)


def summary(module):
    names = [n for n in vars(module) if not n.startswith("_")]
    classes = [n for n in names if isinstance(getattr(module, n), type)]
    return f"{len(names)} names, classes: {', '.join(classes) or '-'}"


def import_all():
    failed = 0
    for dotted in deliverables():
        try:
            module = importlib.import_module(dotted)
        except Exception as error:  # report every module, then fail
            failed += 1
            print(f"{dotted:60s} FAILED: {error!r}")
            continue
        print(f"{dotted:60s} {summary(module)}")
    return failed


def run_sample_backtest():
    from sample_data import BENCHMARK, END, START, STOCKS, sample_bars, sample_dividends, sample_instruments
    from sample_strategy import MomentumStrategy
    from tvquant.backtest import run_backtest
    from tvquant.data.frame_data_proxy import FrameDataProxy
    from tvquant.environment import make_config

    cash = 1000000
    proxy = FrameDataProxy(sample_bars(), sample_instruments(), dividends=sample_dividends())
    config = make_config(start_date=START, end_date=END, accounts={"STOCK": cash}, benchmark=BENCHMARK)
    started = time.perf_counter()
    result = run_backtest(config, MomentumStrategy([code for code, *_ in STOCKS]), proxy)
    elapsed = time.perf_counter() - started

    print(f"\n{'date':10s} {'total value':>14s} {'cash':>14s} {'unit value':>10s} {'benchmark':>14s}")
    for day, row in result.daily.iterrows():
        print(f"{day:%Y-%m-%d} {row.total_value:14,.2f} {row.cash:14,.2f} {row.unit_net_value:10.4f} "
              f"{row.benchmark_value:14,.2f}")

    daily = result.daily
    strategy_return = daily.total_value.iloc[-1] / cash - 1.0
    benchmark_return = daily.benchmark_value.iloc[-1] / cash - 1.0
    peak = daily.total_value.cummax()
    print(f"\n{len(daily)} trading days, {START} to {END}; {len(result.trades)} trades, "
          f"costs {sum(t.transaction_cost for t in result.trades):,.2f}")
    print(f"final value {result.total_value:,.2f} (return {strategy_return:+.2%}, "
          f"benchmark {benchmark_return:+.2%}), largest draw-down {(1 - daily.total_value / peak).max():.2%}")
    print(f"final cash {result.cash:,.2f}; positions: "
          + (", ".join(f"{code} {quantity}" for code, quantity in result.positions.items()) or "none"))
    print(f"back-test time {elapsed:.2f} s: {elapsed / len(daily) * 1e3:.2f} ms per trading day, "
          f"{elapsed / max(1, len(result.trades)) * 1e3:.2f} ms per trade")


def main():
    failed = import_all()
    if failed:
        return 1
    run_sample_backtest()
    return 0


if __name__ == "__main__":
    sys.exit(main())
