"""PerfGauge's measures with a common definition, on ten generated years of daily values against a generated
benchmark over consecutive trading days, checked against empyrical and numpy."""
import empyrical
import numpy as np
import pandas as pd
import pytest

from support.perf_gauge import Prices

YEAR = 250


@pytest.fixture(scope="module")
def ten_years():
    import sample_store

    days = [day.strftime("%Y%m%d") for day in sample_store.trading_days("2015-01-05", "2024-12-31")]
    rng = np.random.default_rng(20240102)
    strategy = 1_000_000.0 * np.cumprod(1 + rng.normal(0.0004, 0.013, len(days)))
    benchmark = 3900.0 * np.cumprod(1 + rng.normal(0.0002, 0.011, len(days)))
    return days, [float(v) for v in strategy], [float(c) for c in benchmark]


@pytest.fixture
def measured(ten_years, gauge_class):
    days, values, closes = ten_years

    class SampleCalendar(gauge_class):
        calendar = days

    gauge = SampleCalendar()
    gauge.hq_api = Prices({"IDX": list(zip(days, closes))})
    assert gauge.load(days[0], days[-1], "IDX") == (True, "load ok")
    assert gauge.checkAndPreIndexOk("IDX")
    curve = list(zip(days, values))
    measures = {}
    for key in gauge.measure_list:
        gauge.getMeasureFunction(key)(curve, measure_dict=measures)
    index = pd.DatetimeIndex(days)
    returns = pd.Series(values, index=index).pct_change().iloc[1:]
    bench = pd.Series(closes, index=index).pct_change().iloc[1:]
    return gauge, curve, measures, returns, bench


def test_the_series_spans_ten_years(measured):
    gauge, curve, measures, returns, bench = measured
    assert len(curve) > 10 * 240 and gauge.calendarDays == len(curve) - 1


def test_common_definitions_against_empyrical(measured):
    gauge, curve, measures, returns, bench = measured
    expected = {
        "yield": empyrical.cum_returns_final(returns),
        "benchmark_yield": empyrical.cum_returns_final(bench),
        "annual_yield": empyrical.annual_return(returns, annualization=YEAR),
        "benchmark_annual_yield": empyrical.annual_return(bench, annualization=YEAR),
        "max_drawdown": -empyrical.max_drawdown(returns),
        "volatility": empyrical.annual_volatility(returns, annualization=YEAR),
        "benchmark_volatility": empyrical.annual_volatility(bench, annualization=YEAR),
        "downside_risk": empyrical.downside_risk(returns, required_return=bench, annualization=YEAR),
        "beta": empyrical.beta(returns, bench),
        "calmar_ratio": empyrical.calmar_ratio(returns, annualization=YEAR),
        "benchmark_win_rate": empyrical.batting_average(returns, bench)["batting average"],
    }
    for key, value in expected.items():
        assert measures[key] == pytest.approx(float(value), rel=1e-9, abs=1e-12), key


def test_means_and_deviations_against_numpy(measured):
    gauge, curve, measures, returns, bench = measured
    daily = np.array([(b - a) * 1.0 / a for (_, a), (_, b) in zip(curve, curve[1:])])
    excess = daily - np.array([gauge.market_ratio_dict[day] for day, _ in curve[1:]])
    # Summed in numpy's order: the same bits.
    assert measures["average_yield"] == float(np.mean(daily))
    assert measures["standard"] == float(np.std(excess))
    assert measures["average_extra_yield"] == float(np.mean(excess))
    assert measures["tracking_error"] == float(np.std(excess)) * 250 ** 0.5


def test_the_batch_reports_the_same_figures_rounded(measured):
    gauge, curve, measures, returns, bench = measured
    flag, result = gauge.batchMeasure(curve)
    assert flag and set(result["IDX"]) <= set(gauge.measure_list)
    for key, value in result["IDX"].items():
        if value is not None:
            assert value == float("%.4f" % measures[key]), key
