"""Speed of PerfGauge.batchMeasure: all 38 measures over ten years of daily values against one benchmark, against
numpy and pandas computing the same reductions from the same list of points.

The curve is a list of (YYYYMMDD, value) pairs over 2,500 consecutive trading days; the benchmark's closes are
loaded through a price function and a calendar of those days. Each side starts from the list of points (and the
benchmark's day ratios by date) and ends with the 38 figures; numpy and pandas include their conversions.

  batch (fresh)     batchMeasure on a newly loaded gauge, with a curve whose points it has not seen (the result
                    analyser's case: one batch per gauge)
  batch (again)     batchMeasure repeated on the same gauge and the same curve
  numpy, pandas     the same figures, vectorised

Times are milliseconds per batch (best of several rounds); the ratios are the batch's time over numpy's and
pandas'. The goal is within 2x of numpy.

Run after `make build`:  PYTHONPATH=build/stage:platform .venv/bin/python bench/bench_perf_gauge.py [--rounds 7]
"""
import argparse
import time

import numpy as np
import pandas as pd

from quorvel.mod.talvo.modules.zqcelery_utils.PerfGauge import PerfGauge

YEAR = 250.0
RF = 0.0325


def generated(days=2500, seed=20240102):
    calendar = [d.strftime("%Y%m%d") for d in pd.bdate_range("2015-01-05", periods=days)]
    rng = np.random.default_rng(seed)
    values = 1_000_000.0 * np.cumprod(1 + rng.normal(0.0004, 0.013, days))
    closes = 3900.0 * np.cumprod(1 + rng.normal(0.0002, 0.011, days))
    return calendar, [float(v) for v in values], [float(c) for c in closes]


class Log(object):
    def warn(self, text):
        pass

    def info(self, text):
        pass


def loaded_gauge(calendar, closes):
    frame = pd.DataFrame({"close": closes}, index=pd.DatetimeIndex(calendar))

    class Gauge(PerfGauge):
        def get_all_trade_days(self):
            return list(calendar)

    gauge = Gauge()
    gauge.logger = Log()
    gauge.hq_api = lambda code, **keywords: frame
    assert gauge.load(calendar[0], calendar[-1], "IDX") == (True, "load ok")
    return gauge


def composed(f, total, bench_total):
    """The figures made of others, and all of them as the batch reports them."""
    f["treynor_ratio"] = (f["annual_yield"] - RF) / f["beta"]
    f["kelly_score"] = f["win_rate"] - (1 - f["win_rate"]) / f["average_win_loss_ratio"]
    f["calmar_ratio"] = f["annual_yield"] / f["max_drawdown"]
    f["stock_score"] = (f["sharpe_ratio"] * 0.3 + (total - bench_total) * 0.3 + f["volatility"] * 0.15
                        + f["max_drawdown"] * 0.25)
    f["futures_score"] = f["sharpe_ratio"] * 0.4 + f["annual_yield"] * 0.4 + f["max_drawdown"] * 0.2
    return {k: float("%.4f" % x) if np.isfinite(x) else None for k, x in f.items()}


# ---- the same figures with numpy ----------------------------------------------------------------------------

def annual(total, days):
    return (1 + total) ** (YEAR / days) - 1


def numpy_figures(points, ratio_by_date, closes):
    dates = [d for d, _ in points]
    v = np.array([x for _, x in points])
    m = np.array([ratio_by_date[d] for d in dates[1:]])
    c = np.array(closes)
    r = np.diff(v) / v[:-1]
    changes = np.diff(v)
    excess = r - m
    days = len(v) - 1
    f = {}
    total = (v[-1] - v[0]) / v[0]
    bench_total = (c[-1] - c[0]) / c[0]
    f["yield"], f["benchmark_yield"] = total, bench_total
    f["annual_yield"], f["benchmark_annual_yield"] = annual(total, days), annual(bench_total, days)
    f["exceed_annual_yield"] = annual(total - bench_total, days)
    f["standard"], f["average_extra_yield"], f["average_yield"] = excess.std(), excess.mean(), r.mean()
    f["trade_times"] = len(v) - 1
    wins, losses = r[r > 0], r[r <= 0]
    f["win_times"], f["loss_times"] = int((changes > 0).sum()), int((changes <= 0).sum())
    f["average_win_yield"], f["average_loss_yield"] = wins.mean(), losses.mean()
    f["win_loss_ratio"] = changes[changes > 0].sum() / (abs(changes[changes <= 0].sum()) + 0.001)
    f["average_win_loss_ratio"] = f["average_win_yield"] / (abs(f["average_loss_yield"]) + 1e-06)
    f["win_rate"] = len(wins) / (len(r) + 0.001)
    f["benchmark_win_rate"] = (excess > 0).mean()
    top = np.sort(wins)[::-1]
    f["top5Win_ratio"] = top[:min(int(len(top) * 0.05), len(top) - 1) + 1].sum() * 100.0 / top.sum()
    peak = np.maximum.accumulate(v)
    f["max_drawdown"] = (1 - v / peak).max()
    f["information_ratio"] = excess.mean() * YEAR / (excess.std() * YEAR ** 0.5)
    f["tracking_error"] = excess.std() * YEAR ** 0.5
    f["downside_risk"] = np.sqrt(YEAR * np.square(np.minimum(excess, 0)).sum() / len(r))
    f["sortino"] = (f["annual_yield"] - RF) / f["downside_risk"]
    f["volatility"] = r.std(ddof=1) * YEAR ** 0.5
    f["benchmark_volatility"] = m.std(ddof=1) * YEAR ** 0.5
    f["max_volatility"] = (v.max() - v.min()) / v.min()
    f["sharpe_ratio"] = (f["annual_yield"] - RF) / f["volatility"]

    def beta(market, strategy):
        return np.cov(market, strategy)[0][1] / np.var(market, ddof=1)

    f["beta"] = beta(m, r)
    up = m > m.mean()
    f["beta+"], f["beta-"] = beta(m[up], r[up]), beta(m[~up], r[~up])
    f["alpha"] = f["annual_yield"] - (RF + (f["benchmark_annual_yield"] - RF) * f["beta"])
    for side, mask in (("alpha+", up), ("alpha-", ~up)):
        sv, sc = v[1:][mask], c[1:][mask]
        at = np.nonzero(mask)[0]
        sub_days = at[-1] - at[0]  # trading days of the side's span
        sr = np.diff(sv) / sv[:-1]
        sm = m[mask][1:]
        sub_beta = beta(sm, sr)
        ra = annual((sv[-1] - sv[0]) / sv[0], sub_days)
        ba = annual((sc[-1] - sc[0]) / sc[0], sub_days)
        f[side] = ra - (RF + (ba - RF) * sub_beta)
    return composed(f, total, bench_total)


# ---- the same figures with pandas ---------------------------------------------------------------------------

def pandas_figures(points, ratio_by_date, closes):
    frame = pd.DataFrame(points, columns=["date", "value"]).set_index("date")
    v = frame["value"]
    m = pd.Series(ratio_by_date).reindex(v.index[1:])
    c = pd.Series(closes)
    r = v.pct_change().iloc[1:]
    changes = v.diff().iloc[1:]
    excess = r - m
    days = len(v) - 1
    f = {}
    total = v.iloc[-1] / v.iloc[0] - 1
    bench_total = c.iloc[-1] / c.iloc[0] - 1
    f["yield"], f["benchmark_yield"] = total, bench_total
    f["annual_yield"], f["benchmark_annual_yield"] = annual(total, days), annual(bench_total, days)
    f["exceed_annual_yield"] = annual(total - bench_total, days)
    f["standard"], f["average_extra_yield"], f["average_yield"] = excess.std(ddof=0), excess.mean(), r.mean()
    f["trade_times"] = len(v) - 1
    wins, losses = r[r > 0], r[r <= 0]
    f["win_times"], f["loss_times"] = int((changes > 0).sum()), int((changes <= 0).sum())
    f["average_win_yield"], f["average_loss_yield"] = wins.mean(), losses.mean()
    f["win_loss_ratio"] = changes[changes > 0].sum() / (abs(changes[changes <= 0].sum()) + 0.001)
    f["average_win_loss_ratio"] = f["average_win_yield"] / (abs(f["average_loss_yield"]) + 1e-06)
    f["win_rate"] = len(wins) / (len(r) + 0.001)
    f["benchmark_win_rate"] = (excess > 0).mean()
    top = wins.sort_values(ascending=False)
    f["top5Win_ratio"] = top.iloc[:min(int(len(top) * 0.05), len(top) - 1) + 1].sum() * 100.0 / top.sum()
    f["max_drawdown"] = (1 - v / v.cummax()).max()
    f["information_ratio"] = excess.mean() * YEAR / (excess.std(ddof=0) * YEAR ** 0.5)
    f["tracking_error"] = excess.std(ddof=0) * YEAR ** 0.5
    f["downside_risk"] = np.sqrt(YEAR * (excess.clip(upper=0) ** 2).sum() / len(r))
    f["sortino"] = (f["annual_yield"] - RF) / f["downside_risk"]
    f["volatility"] = r.std() * YEAR ** 0.5
    f["benchmark_volatility"] = m.std() * YEAR ** 0.5
    f["max_volatility"] = (v.max() - v.min()) / v.min()
    f["sharpe_ratio"] = (f["annual_yield"] - RF) / f["volatility"]

    def beta(market, strategy):
        return strategy.cov(market) / market.var()

    f["beta"] = beta(m, r)
    up = m > m.mean()
    f["beta+"], f["beta-"] = beta(m[up], r[up]), beta(m[~up], r[~up])
    f["alpha"] = f["annual_yield"] - (RF + (f["benchmark_annual_yield"] - RF) * f["beta"])
    close_by_date = pd.Series(closes[1:], index=v.index[1:])
    for side, mask in (("alpha+", up), ("alpha-", ~up)):
        sv, sc = v.iloc[1:][mask.values], close_by_date[mask.values]
        at = np.nonzero(mask.values)[0]
        sub_days = at[-1] - at[0]  # trading days of the side's span
        sr = sv.pct_change().iloc[1:]
        sub_beta = beta(m[mask][1:], sr)
        ra = annual(sv.iloc[-1] / sv.iloc[0] - 1, sub_days)
        ba = annual(sc.iloc[-1] / sc.iloc[0] - 1, sub_days)
        f[side] = ra - (RF + (ba - RF) * sub_beta)
    return composed(f, total, bench_total)


# ---- timing ------------------------------------------------------------------------------------------------

def best(run, rounds, prepare=lambda: None):
    times = []
    for _ in range(rounds):
        argument = prepare()
        start = time.perf_counter()
        run(argument)
        times.append(time.perf_counter() - start)
    return min(times) * 1000.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    calendar, values, closes = generated()
    points = list(zip(calendar, values))
    gauge = loaded_gauge(calendar, closes)
    flag, result = gauge.batchMeasure(points)
    measured = result["IDX"]
    assert flag and len(measured) == 38, (flag, sorted(measured))
    ratio_by_date = dict(gauge.market_ratio_dict)
    reference = numpy_figures(points, ratio_by_date, closes)
    differing = sorted(k for k in reference if measured.get(k) != reference[k])
    print(f"{len(points)} points; figures differing from the numpy version at 4 decimals: {differing or 'none'}")

    def fresh():
        fresh_gauge = loaded_gauge(calendar, closes)
        return fresh_gauge, [(d, v) for d, v in points]

    batch_fresh = best(lambda a: a[0].batchMeasure(a[1]), args.rounds, fresh)
    batch_again = best(lambda _: gauge.batchMeasure(points), args.rounds)
    numpy_time = best(lambda _: numpy_figures(points, ratio_by_date, closes), args.rounds)
    pandas_time = best(lambda _: pandas_figures(points, ratio_by_date, closes), args.rounds)

    print(f"{'batch (fresh)':16}{batch_fresh:9.3f} ms")
    print(f"{'batch (again)':16}{batch_again:9.3f} ms")
    print(f"{'numpy':16}{numpy_time:9.3f} ms")
    print(f"{'pandas':16}{pandas_time:9.3f} ms")
    print(f"ratio fresh/numpy {batch_fresh / numpy_time:.2f}, again/numpy {batch_again / numpy_time:.2f}, "
          f"fresh/pandas {batch_fresh / pandas_time:.2f} (goal: within 2x of numpy)")


if __name__ == "__main__":
    main()
