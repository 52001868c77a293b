"""The measures of PerfGauge on small curves with known figures: win and loss statistics, return, risk and
regression measures, composites; their fixed failure texts and warnings."""
import math

import numpy as np
import pytest

from support.perf_gauge import DAYS, curve_of

NAN = object()  # a NaN value
REPORT = object()  # a formatted error report
ROOT = 250 ** 0.5


def check(result, expected):
    flag, value = result
    if expected is REPORT:
        assert flag is False and isinstance(value, str) and "Error: " in value, result
    elif isinstance(expected, tuple) and expected and expected[0] is False:
        assert result == expected
    elif expected is NAN:
        assert flag is True and math.isnan(value), result
    elif isinstance(expected, tuple):  # a dual measure's pair
        assert flag is True and len(value) == 2
        for got, want in zip(value, expected):
            assert math.isnan(got) if want is NAN else got == pytest.approx(want, rel=1e-6, abs=1e-9)
    elif isinstance(expected, float) and math.isinf(expected):
        assert flag is True and value == expected
    else:
        assert flag is True and value == pytest.approx(expected, rel=1e-6, abs=1e-12), result


# ---- win and loss statistics ------------------------------------------------------------------------------

UP_DOWN = curve_of([100, 110, 88, 88, 110])  # changes 10, -22, 0, 22; returns 0.1, -0.2, 0.0, 0.25
ONE = curve_of([100])
RISING = curve_of([100, 101, 103, 104])
FLAT = curve_of([100, 100, 100])

WIN_LOSS = [
    ("calculateTradeTimes", UP_DOWN, {}, 4),
    ("calculateWinTimes", UP_DOWN, {}, 2),
    ("calculateLossTimes", UP_DOWN, {}, 2),
    ("calculateAverageWinYield", UP_DOWN, {}, 0.175),
    ("calculateAverageLossYield", UP_DOWN, {}, -0.1),
    ("calculateAssetWinLossRatio", UP_DOWN, {}, 32 / 22.001),
    ("calculateAverageWinLossRatio", UP_DOWN, {}, 0.175 / 0.100001),
    ("calculateWinRate", UP_DOWN, {}, 2 / 4.001),
    ("calculateTopPercentIncomeRatio", UP_DOWN, {}, 0.25 * 100.0 / 0.35),
    ("calculateTopPercentIncomeRatio", UP_DOWN, {"percent": -0.05}, 100.0),
    ("calculateTopPercentIncomeRatio", UP_DOWN, {"percent": 1.0}, 100.0),
    ("calculateTradeTimes", ONE, {}, 0),
    ("calculateWinTimes", ONE, {}, 0),
    ("calculateLossTimes", ONE, {}, 0),
    ("calculateAverageWinYield", ONE, {}, NAN),
    ("calculateAverageLossYield", ONE, {}, NAN),
    ("calculateAssetWinLossRatio", ONE, {}, 0.0),
    ("calculateAverageWinLossRatio", ONE, {}, NAN),
    ("calculateWinRate", ONE, {}, (False, "no shouyi list")),
    ("calculateTopPercentIncomeRatio", ONE, {}, (False, "No Trade list")),
    ("calculateTradeTimes", [], {}, -1),
    ("calculateLossTimes", RISING, {}, 0),
    ("calculateAverageLossYield", RISING, {}, NAN),
    ("calculateAverageWinLossRatio", RISING, {}, NAN),
    ("calculateAssetWinLossRatio", RISING, {}, 4 * 1000),
    ("calculateWinRate", FLAT, {}, 0.0),
    ("calculateTopPercentIncomeRatio", FLAT, {}, (False, "No Trade list")),
]


@pytest.mark.parametrize("method, curve, keywords, expected", WIN_LOSS)
def test_win_and_loss_figures(make_gauge, method, curve, keywords, expected):
    check(getattr(make_gauge(), method)(curve, **keywords), expected)


def test_counts_are_integers_and_a_flat_day_is_a_loss(make_gauge):
    gauge = make_gauge()
    assert gauge.calculateWinTimes(UP_DOWN) == (True, 2) and type(gauge.calculateWinTimes(UP_DOWN)[1]) is int
    assert gauge.getShouyiList(UP_DOWN, False) == (True, [10, -22, 0, 22])


def test_benchmark_win_rate_compares_day_by_day(make_gauge):
    gauge = make_gauge(ratios=dict(zip(DAYS[1:5], [0.05, -0.1, 0.01, 0.3])))
    measures = {}
    check(gauge.calculateBenchmarkWinRate(UP_DOWN, measures), 0.25)
    assert measures["DeltaShouyiList"] == pytest.approx([0.05, -0.1, -0.01, -0.05])


def test_the_win_loss_ratio_leaves_its_averages_in_the_dictionary(make_gauge):
    measures = {}
    make_gauge().calculateAverageWinLossRatio(UP_DOWN, measures)
    assert list(measures) == ["RatioList", "average_win_yield", "average_loss_yield", "average_win_loss_ratio"]


def test_stored_values_answer_without_the_curve(make_gauge):
    gauge = make_gauge()
    assert gauge.calculateWinRate(UP_DOWN, {"win_rate": 0.9}) == (True, 0.9)
    # The low side looks for its own key.
    check(gauge.calculateTopPercentIncomeRatio(UP_DOWN, -0.05, {"top5Win_ratio": 5.0}), 100.0)


@pytest.mark.parametrize("fields, expected", [
    ({"maxIncome": 500, "averageProfitYield": 250, "profitTimes": 4}, (True, 50.0)),
    ({"maxIncome": 500, "averageProfitYield": 250, "profitTimes": 0}, (False, None)),
    ({"maxIncome": 500, "averageProfitYield": 250}, (False, None)),
    ({"maxIncome": 500, "averageProfitYield": "x", "profitTimes": 2}, (False, None)),
])
def test_income_ratios_of_a_stored_summary(make_gauge, fields, expected):
    gauge = make_gauge()
    assert gauge.maxIncomeRatio(fields) == expected
    renamed = {{"maxIncome": "minIncome", "averageProfitYield": "averageLoseYield",
                "profitTimes": "lossesTimes"}[k]: v for k, v in fields.items()}
    assert gauge.minIncomeRatio(renamed) == expected


# ---- return measures --------------------------------------------------------------------------------------

def test_short_curves_give_zero_returns(make_gauge):
    gauge = make_gauge()
    measures = {}
    for method, key in [("calculateYield", "yield"), ("calculateAnnualizedReturns", "annual_yield"),
                        ("calcExceedAnnualYield", "exceed_annual_yield")]:
        assert getattr(gauge, method)(curve_of([100]), measures) == (True, 0.0)
        assert measures[key] == 0.0
    check(gauge.calculateYield(curve_of([0])), REPORT)
    assert gauge.calculateAnnualizedReturns(curve_of([0])) == (True, 0.0)
    check(gauge.calculateYield([]), REPORT)
    assert gauge.calculateAnnualizedReturns([]) == (True, 0.0)
    assert gauge.calcExceedAnnualYield([]) == (True, 0.0)
    assert gauge.logger.warnings == []


def test_a_zero_first_value_fails_the_annual_return(make_gauge):
    gauge = make_gauge()
    check(gauge.calculateYield(curve_of([0, 1, 2])), REPORT)
    assert gauge.calculateAnnualizedReturns(curve_of([0, 1, 2])) == (False, "getcalculateYield error")
    assert gauge.logger.warnings == ["getcalculateYield error"]


@pytest.mark.parametrize("last_day, expected", [(125, 1.1 ** 2 - 1), (1, 1.1 ** 250 - 1)])
def test_annualising_over_the_day_count(make_gauge, last_day, expected):
    curve = [(DAYS[0], 100), (DAYS[last_day], 110)]
    gauge = make_gauge()
    check(gauge.calculateYield(curve), 0.1)
    check(gauge.calculateAnnualizedReturns(curve), expected)
    assert gauge.calendarDays == last_day


def test_a_stored_yield_is_annualised_over_the_curves_dates(make_gauge):
    curve = [(DAYS[0], 1), (DAYS[250], 1)]
    check(make_gauge().calculateAnnualizedReturns(curve, {"yield": 0.5}), 0.5)


def test_benchmark_returns_read_the_current_closes(make_gauge):
    closes = [(DAYS[0], 100.0), (DAYS[125], 105.0), (DAYS[250], 105.0)]
    gauge = make_gauge(closes=closes)
    for curve in ([], curve_of([1, 2, 3])):
        check(gauge.calculateBenchYield(curve), 0.05)
    check(gauge.calculateBenchAnnuaReturns([]), 0.05)
    curve = [(DAYS[0], 100), (DAYS[250], 110)]
    check(gauge.calcExceedAnnualYield(curve), 0.05)


def test_a_benchmark_without_prices(make_gauge):
    gauge = make_gauge()
    check(gauge.calculateBenchYield(curve_of([1, 2])), REPORT)
    assert gauge.calculateBenchAnnuaReturns(curve_of([1, 2])) == (True, 0.0)
    assert gauge.calcExceedAnnualYield(curve_of([1, 2])) == (False, "getBenchYield error")
    assert gauge.logger.warnings == []


def test_a_zero_first_close_follows_float_arithmetic(make_gauge):
    gauge = make_gauge(closes=[(DAYS[0], 0.0), (DAYS[1], 5.0)])
    assert gauge.calculateBenchYield([]) == (True, math.inf)


THREE = curve_of([100, 110, 99])  # returns 0.1, -0.1
THREE_RATIOS = {DAYS[1]: 0.05, DAYS[2]: -0.02}  # excess 0.05, -0.08


@pytest.mark.parametrize("method, expected", [
    ("calculateStandard", float(np.std([0.05, -0.08]))),
    ("calculateAverage_Extra_Yield", float(np.mean([0.05, -0.08]))),
    ("calculateAverageYield", 0.0),
])
def test_means_and_spreads_of_the_daily_series(make_gauge, method, expected):
    check(getattr(make_gauge(ratios=THREE_RATIOS), method)(THREE), expected)


def test_empty_series_give_nan_means(make_gauge):
    gauge = make_gauge(ratios={})
    check(gauge.calculateAverageYield(ONE), NAN)
    check(gauge.calculateStandard(ONE), NAN)


# ---- risk measures ----------------------------------------------------------------------------------------

RISK = [
    ("calculateTrackingError", THREE, 0.065 * ROOT),
    ("calculateInformationRatio", THREE, -3.75 / (0.065 * ROOT)),
    ("calculateVolatility", THREE, math.sqrt(5)),
    ("calculateDownsideRisk", THREE, math.sqrt(250 * 0.0064 / 2)),
    ("calculateMaxVolatility", THREE, 11 / 99),
    ("calculateMaxDrawdown", THREE, 0.1),
    ("calculateMaxDrawdown", curve_of([100, 120, 90, 130, 117]), 0.25),
    ("calculateMaxDrawdown", ONE, 0.0),
    ("calculateMaxVolatility", ONE, 0.0),
    ("calculateVolatility", ONE, 0.0),
    ("calculateDownsideRisk", ONE, REPORT),
    ("calculateInformationRatio", ONE, (False, "no trading days")),
    ("calculateTrackingError", ONE, (False, "no trading days")),
    ("calculateSharpeRatio", ONE, REPORT),
    ("calculateSortino", ONE, (False, "getdownside_risk error")),
    ("calculateMaxDrawdown", [], REPORT),
    ("calculateInformationRatio", [], REPORT),
    ("calculateTrackingError", [], REPORT),
    ("calculateMaxVolatility", [], REPORT),
    ("calculateDownsideRisk", [], REPORT),
    ("calculateSortino", [], REPORT),
    ("calculateSharpeRatio", [], REPORT),
    ("calculateVolatility", [], 0.0),
    ("calculateVolatility", THREE[:2], 0.0),
    ("calculateSharpeRatio", THREE[:2], REPORT),
    ("calculateTrackingError", THREE[:2], 0.0),
    ("calculateInformationRatio", THREE[:2], math.inf),
    ("calculateMaxVolatility", curve_of([0, 1]), math.inf),
    ("calculateMaxVolatility", curve_of([0, 0]), NAN),
    ("calculateMaxDrawdown", curve_of([0, 1]), REPORT),
]


@pytest.mark.parametrize("method, curve, expected", RISK)
def test_risk_figures(make_gauge, method, curve, expected):
    check(getattr(make_gauge(ratios=THREE_RATIOS), method)(curve), expected)


def test_a_return_never_below_the_benchmark_has_no_downside(make_gauge):
    gauge = make_gauge(ratios={DAYS[1]: 0.1, DAYS[2]: -0.2})  # equal, then above the benchmark
    check(gauge.calculateDownsideRisk(THREE), 0.0)
    check(gauge.calculateSortino(THREE), REPORT)


def test_volatility_ratios_and_their_dictionaries(make_gauge):
    gauge = make_gauge(ratios=THREE_RATIOS)
    assert gauge.calculateVolatility(THREE, {"volatility": 7.0}) == (True, 7.0)
    sharpe = {"volatility": 7.0}
    check(gauge.calculateSharpeRatio(THREE, sharpe), ((1.1 * 0.9) ** 125 - 1 - 0.0325) / math.sqrt(5))
    assert list(sharpe) == ["volatility", "sharpe_ratio"]
    sortino = {}
    check(gauge.calculateSortino(THREE, sortino), ((0.99 ** 125 - 1) - 0.0325) / math.sqrt(250 * 0.0064 / 2))
    assert list(sortino) == ["yield", "annual_yield", "downside_risk", "sortino"]


def test_a_date_missing_from_the_benchmark(make_gauge):
    gauge = make_gauge(ratios={DAYS[1]: 0.05})
    for method in ("calculateInformationRatio", "calculateTrackingError", "calculateDownsideRisk"):
        check(getattr(gauge, method)(THREE), REPORT)
    check(gauge.calculateVolatility(THREE), math.sqrt(5))


def test_benchmark_volatility_reads_only_the_ratio_list(make_gauge):
    check(make_gauge(ratios={DAYS[1]: 0.3}).calculateBenchmarkVolatility([]), 0.0)
    check(make_gauge().calculateBenchmarkVolatility(THREE), 0.0)
    ratios = {DAYS[1]: 0.1, DAYS[2]: -0.1, DAYS[3]: 0.05}
    check(make_gauge(ratios=ratios).calculateBenchmarkVolatility(None),
          float(np.std(list(ratios.values()), ddof=1)) * ROOT)


# ---- regression measures ----------------------------------------------------------------------------------

FOUR = curve_of([100, 102, 101, 104])
FOUR_RATIOS = {DAYS[1]: 0.01, DAYS[2]: -0.005, DAYS[3]: 0.02}


def test_beta_and_the_dual_betas(make_gauge):
    gauge = make_gauge(ratios=FOUR_RATIOS)
    check(gauge.calculateBeta(FOUR), 1.612380)
    measures = {}
    check(gauge.calculateDualBeta(FOUR, measures), (0.970297, NAN))
    assert list(measures) == ["beta+", "beta-"]
    assert gauge.getShouyiList(FOUR)[1] == pytest.approx([0.02, -0.009804, 0.029703], abs=1e-6)


def test_a_mean_day_is_a_down_market_day(make_gauge):
    gauge = make_gauge(ratios={DAYS[1]: 0.0, DAYS[2]: 0.0625, DAYS[3]: 0.125})
    # Only the day above the mean is an up-market day: one pair, no slope.
    check(gauge.calculateDualBeta(FOUR), (NAN, ((101 - 102) / 102 - 0.02) / 0.0625))


@pytest.mark.parametrize("curve", [ONE, []])
def test_short_curves_give_nan_regressions(make_gauge, curve):
    gauge = make_gauge(ratios=FOUR_RATIOS)
    check(gauge.calculateBeta(curve), NAN)
    check(gauge.calculateDualBeta(curve), (NAN, NAN))
    check(gauge.calculateDualAlpha(curve), (NAN, NAN))


def test_flat_benchmark_and_flat_strategy(make_gauge):
    flat = make_gauge(ratios={DAYS[1]: 0.0, DAYS[2]: 0.0, DAYS[3]: 0.0})
    check(flat.calculateBeta(FOUR), NAN)
    check(flat.calculateDualBeta(FOUR), (NAN, NAN))  # every day is a down-market day, over a flat market
    still = make_gauge(ratios=FOUR_RATIOS)
    check(still.calculateBeta(curve_of([5, 5, 5, 5])), 0.0)
    check(still.calculateTreynorRatio(curve_of([5, 5, 5, 5])), -math.inf)


def test_a_two_day_side_has_a_nan_alpha(make_gauge):
    closes = [(day, 100.0 + i) for i, day in enumerate(DAYS[:4])]
    gauge = make_gauge(ratios=FOUR_RATIOS, closes=closes)
    # Up-market days 2 and 4 (two points: one pair), one down-market day.
    check(gauge.calculateDualAlpha(FOUR), (NAN, NAN))


def test_alpha_and_treynor_ask_the_object(make_gauge, gauge_class):
    class Fixed(gauge_class):
        def calculateAnnualizedReturns(self, value_list, measure_dict=None):
            return True, 0.10 if value_list is FOUR else 0.05

    gauge = make_gauge(ratios=FOUR_RATIOS, closes=[(DAYS[0], 1.0)], cls=Fixed)
    check(gauge.calculateAlpha(FOUR, measure_dict={"beta": 1.5}), 0.04125)
    check(gauge.calculateTreynorRatio(FOUR, {"beta": 1.5}), 0.045)
    assert gauge.calculateBeta(FOUR, {"beta": 2.0}) == (True, 2.0)
    check(gauge.calculateAlpha(FOUR, None, {"beta": 2.0}), 0.10 - (0.0325 + (0.05 - 0.0325) * 2.0))


def test_alpha_reads_the_given_benchmark_curve(make_gauge):
    gauge = make_gauge(ratios=FOUR_RATIOS)  # no closes of its own: the benchmark's annual return is 0.0
    measures = {}
    flag, alpha = gauge.calculateAlpha(FOUR, measure_dict=measures)
    strategy, beta = measures["annual_yield"], measures["beta"]
    assert flag and alpha == pytest.approx(strategy - (0.0325 + (0.0 - 0.0325) * beta))
    given = [(DAYS[0], 10.0), (DAYS[250], 11.0)]  # 0.1 over 250 days
    check(gauge.calculateAlpha(FOUR, given), strategy - (0.0325 + (0.1 - 0.0325) * beta))
    assert list(measures) == ["yield", "annual_yield", "beta", "alpha"]


def test_a_half_stored_dual_is_computed_again(make_gauge):
    measures = {"beta+": 9.0}
    check(make_gauge(ratios=FOUR_RATIOS).calculateDualBeta(FOUR, measures), (0.970297, NAN))
    assert measures["beta+"] == pytest.approx(0.970297, abs=1e-6)


@pytest.mark.parametrize("ratios, curve", [
    ({DAYS[1]: 0.01}, FOUR),  # a date the benchmark lacks
    (FOUR_RATIOS, curve_of([100, 0, 101, 104])),  # a zero previous value
])
def test_regression_failures(make_gauge, ratios, curve):
    gauge = make_gauge(ratios=ratios, closes=[(day, 10.0) for day in DAYS[:4]])
    assert gauge.calculateBeta(curve) == (False, None)
    assert gauge.calculateDualBeta(curve) == (False, None)
    assert gauge.calculateTreynorRatio(curve) == (False, None)
    assert gauge.calculateAlpha(curve) == (False, "calculateBeta error")
    if ratios is not FOUR_RATIOS:
        check(gauge.calculateDualAlpha(curve), REPORT)
    assert gauge.logger.warnings == []


# ---- composites -------------------------------------------------------------------------------------------

def test_calmar_of_a_curve_that_never_falls(make_gauge):
    check(make_gauge().calculateCalmarRatio(RISING), math.inf)


@pytest.fixture
def parts_gauge(make_gauge, gauge_class):
    """A measure object whose parts of the composites answer given figures and record the calls."""
    def make(**figures):
        class Parts(gauge_class):
            calls = []

        for method, value in figures.items():
            def answer(self, value_list, measure_dict=None, _method=method, _value=value):
                self.calls.append(_method)
                return _value if isinstance(_value, tuple) else (True, _value)
            setattr(Parts, method, answer)
        return make_gauge(cls=Parts)
    return make


SCORES = dict(calculateSharpeRatio=1.2, calculateYield=0.2, calculateBenchYield=0.1, calculateVolatility=0.25,
              calculateMaxDrawdown=0.1, calculateAnnualizedReturns=0.3)


@pytest.mark.parametrize("figures, method, expected", [
    (dict(calculateWinRate=0.6, calculateAverageWinLossRatio=1.5), "calculateKellyScore", 0.6 - 0.4 / 1.5),
    (dict(calculateWinRate=0.6, calculateAverageWinLossRatio=0.0), "calculateKellyScore", (False, None)),
    (SCORES, "calculateStockScore", 0.4525),
    (dict(SCORES, calculateMaxDrawdown=0.2), "calculateStockScore", 0.4775),
    (dict(SCORES, calculateSharpeRatio=1.0, calculateMaxDrawdown=0.2), "calculateFuturesScore", 0.56),
    (dict(SCORES, calculateSharpeRatio=(False, "x")), "calculateStockScore", (False, "calculateSharpeRatio error")),
    (dict(SCORES, calculateBenchYield=(False, "x")), "calculateStockScore", (False, "calculateBenchYield error")),
    (dict(SCORES, calculateMaxDrawdown=(False, "x")), "calculateFuturesScore",
     (False, "calculateMaxDrawdown error")),
])
def test_composite_figures(parts_gauge, figures, method, expected):
    gauge = parts_gauge(**figures)
    measures = {}
    check(getattr(gauge, method)(FOUR, measures), expected)
    assert gauge.logger.warnings == []


def test_a_failing_sharpe_ratio_stops_the_stock_score(parts_gauge):
    gauge = parts_gauge(**dict(SCORES, calculateSharpeRatio=(False, "x")))
    gauge.calculateStockScore(FOUR)
    assert gauge.calls == ["calculateSharpeRatio"]


def test_the_scores_leave_only_their_own_key(make_gauge):
    gauge = make_gauge(closes=[(DAYS[0], 1.0), (DAYS[4], 1.1)])
    measures = {"sharpe_ratio": 99.0}
    flag, value = gauge.calculateStockScore(UP_DOWN, measures)
    assert flag and list(measures) == ["sharpe_ratio", "stock_score"] and value != 99.0 * 0.3


def test_a_stored_kelly_score_is_not_computed_again(parts_gauge):
    gauge = parts_gauge(calculateWinRate=0.6, calculateAverageWinLossRatio=1.5)
    assert gauge.calculateKellyScore(FOUR, {"kelly_score": 0.7}) == (True, 0.7)
    assert gauge.calls == []


# ---- fixed failure texts and warnings ---------------------------------------------------------------------

FAILED = (False, "x")

TEXTS = [
    # (method, parts that fail, result, warnings)
    ("calculateAverageWinYield", dict(getShouyiList=FAILED), (False, "getShouyiList error"), ["getShouyiList error"]),
    ("calculateAverageLossYield", dict(getShouyiList=FAILED), (False, "getShouyiList error"), ["getShouyiList error"]),
    ("calculateAssetWinLossRatio", dict(getShouyiList=FAILED), (False, "getShouyiList error"),
     ["getShouyiList error"]),
    ("calculateTopPercentIncomeRatio", dict(getShouyiList=FAILED), (False, "getShouyiList error"),
     ["getShouyiList error"]),
    ("calculateWinRate", dict(getShouyiList=FAILED), (False, "getShouyiList error"), []),
    ("calculateBenchmarkWinRate", dict(getDeltaShouyiList=FAILED), (False, "getDeltaShouyiList error"), []),
    ("calculateAverageWinLossRatio", dict(calculateAverageWinYield=FAILED),
     (False, "calculateAverageWinYield error"), ["calculateAverageWinYield error"]),
    ("calculateAverageWinLossRatio", dict(calculateAverageLossYield=FAILED),
     (False, "calculateAverageLossYield error"), ["calculateAverageLossYield error"]),
    ("calculateAnnualizedReturns", dict(countCalendarDays=FAILED), (False, "getTradeDays error"),
     ["getTradeDays error"]),
    ("calculateBenchAnnuaReturns", dict(calculateBenchYield=FAILED), (False, "getBenchYield error"),
     ["getBenchYield error"]),
    ("calculateBenchAnnuaReturns", dict(countCalendarDays=FAILED), (False, "getTradeDays error"),
     ["getTradeDays error"]),
    ("calcExceedAnnualYield", dict(calculateYield=FAILED), (False, "getcalculateYield error"), []),
    ("calcExceedAnnualYield", dict(countCalendarDays=FAILED), (False, "getTradeDays error"), []),
    ("calculateStandard", dict(getDeltaShouyiList=FAILED), (False, "get getDeltaShouyiList error"), []),
    ("calculateAverage_Extra_Yield", dict(getDeltaShouyiList=FAILED), (False, "get getDeltaShouyiList error"), []),
    ("calculateAverageYield", dict(getShouyiList=FAILED), (False, "getShouyiList error"), []),
    ("calculateVolatility", dict(getShouyiList=FAILED), (False, "getShouyiList error"), []),
    ("calculateSharpeRatio", dict(calculateVolatility=FAILED), (False, "calculateVolatility error"), []),
    ("calculateSharpeRatio", dict(calculateAnnualizedReturns=FAILED), (False, "calculateAnnualizedReturns error"),
     ["calculateAnnualizedReturns error"]),
    ("calculateSortino", dict(calculateAnnualizedReturns=FAILED), (False, "getAnnualYield error"), []),
    ("calculateSortino", dict(calculateDownsideRisk=FAILED), (False, "getdownside_risk error"), []),
    ("calculateInformationRatio", dict(countCalendarDays=FAILED), (False, "no trading days"), []),
    ("calculateTrackingError", dict(countCalendarDays=FAILED), (False, "no trading days"), []),
    ("calculateBeta", dict(_PerfGauge__calculateBetaMeta=(False, None)), (False, "__calculateBetaMeta error"),
     ["__calculateBetaMeta error"]),
    ("calculateDualBeta", dict(_PerfGauge__calculateBetaMeta=(False, None)), (False, None),
     ["calculateBetaMeta error"]),
    ("calculateAlpha", dict(calculateAnnualizedReturns=FAILED), (False, "calculateAnnualizedReturns error"),
     ["calculateAnnualizedReturns error"]),
    ("calculateAlpha", dict(calculateBeta=FAILED), (False, "calculateBeta error"), []),
    ("calculateDualAlpha", dict(calculateAlpha=FAILED), (False, None), ["calculateAlpha plus error"]),
    ("calculateTreynorRatio", dict(calculateAnnualizedReturns=FAILED), (False, "calculateAnnualizedReturns error"),
     ["calculateAnnualizedReturns error"]),
    ("calculateTreynorRatio", dict(calculateBeta=(False, "__calculateBetaMeta error")),
     (False, "__calculateBetaMeta error"), []),
    ("calculateCalmarRatio", dict(calculateAnnualizedReturns=FAILED), (False, "calculateAnnualizedReturns error"),
     ["calculateAnnualizedReturns error"]),
    ("calculateCalmarRatio", dict(calculateMaxDrawdown=FAILED), (False, "calculateMaxDrawdown error"),
     ["calculateMaxDrawdown error"]),
    ("calculateKellyScore", dict(calculateWinRate=FAILED), (False, "calculateWinRate error"),
     ["calculateWinRate error"]),
    ("calculateKellyScore", dict(calculateAverageWinLossRatio=FAILED), (False, "calculateAverageWinLossRatio error"),
     ["calculateAverageWinLossRatio error"]),
    ("calculateFuturesScore", dict(calculateSharpeRatio=(True, 1.0), calculateAnnualizedReturns=FAILED), (False, "calculateAnnualizedReturns error"),
     []),
    ("calculateStockScore", dict(calculateSharpeRatio=(True, 1.0), calculateYield=FAILED), (False, "calculateYield error"), []),
    ("calculateStockScore", dict(calculateSharpeRatio=(True, 1.0), calculateVolatility=FAILED), (False, "calculateVolatility error"), []),
]


@pytest.mark.parametrize("method, failing, result, warnings", TEXTS)
def test_fixed_failure_texts_and_warnings(make_gauge, gauge_class, method, failing, result, warnings):
    class Failing(gauge_class):
        pass

    for name, answer in failing.items():
        setattr(Failing, name, lambda self, *args, _answer=answer, **kwargs: _answer)
    gauge = make_gauge(ratios=FOUR_RATIOS, closes=[(day, 100.0 + i) for i, day in enumerate(DAYS[:4])],
                       cls=Failing)
    assert getattr(gauge, method)(FOUR) == result
    assert gauge.logger.warnings == warnings


def test_a_failing_rate_is_only_a_warning_until_the_division(make_gauge, gauge_class):
    class NoRate(gauge_class):
        def getRiskFreeRate(self, start_date, end_date):
            return False, "no rate"

    gauge = make_gauge(ratios=THREE_RATIOS, cls=NoRate)
    check(gauge.calculateSortino(THREE), REPORT)
    assert gauge.logger.warnings == ["getRiskFreeRate error"]


def test_a_point_that_is_not_a_pair(make_gauge):
    gauge = make_gauge(ratios=THREE_RATIOS)
    bad = [THREE[0], (DAYS[1], 110, "x"), THREE[2]]
    for method in ("calculateMaxDrawdown", "calculateWinTimes", "calculateInformationRatio"):
        check(getattr(gauge, method)(bad), REPORT)
    assert gauge.calculateVolatility(bad) == (False, "getShouyiList error")
    assert gauge.calculateStandard(bad) == (False, "get getDeltaShouyiList error")
    assert gauge.calculateBeta(bad) == (False, None)
    check(gauge.calculateYield(bad), -0.01)  # only the first and the last point are read
    check(gauge.getShouyiList([THREE[0], (DAYS[1], "110"), THREE[2]]), REPORT)


def test_arity_errors_are_raised(make_gauge):
    with pytest.raises(TypeError):
        make_gauge().calculateVolatility()
    with pytest.raises(TypeError):
        make_gauge().calculateVolatility(THREE, {}, 1)
