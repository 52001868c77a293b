"""The short ways PerfGauge takes inside (the curve read once, dates looked up once, members computing one
another's parts directly) give what the members asked through the object give, and notice every change."""
import math

import numpy as np
import pytest

from support.perf_gauge import DAYS, curve_of


@pytest.fixture
def random_case():
    rng = np.random.default_rng(7)
    values = [float(v) for v in 100 * np.cumprod(1 + rng.normal(0.001, 0.02, 120))]
    ratios = {day: float(r) for day, r in zip(DAYS[1:120], rng.normal(0.0005, 0.015, 119))}
    closes = [(day, float(c)) for day, c in zip(DAYS[:120], 50 * np.cumprod(1 + rng.normal(0, 0.01, 120)))]
    return curve_of(values), ratios, closes


def same(a, b):
    return all(math.isnan(x) and math.isnan(y) or x == y for x, y in zip(a, b)) and len(a) == len(b)


def test_members_asked_through_the_object_give_the_same_figures(make_gauge, gauge_class, random_case):
    curve, ratios, closes = random_case

    class Asking(gauge_class):  # every override sends the members through the host's calls
        def calculateAlpha(self, value_list, market_value_list=None, measure_dict=None):
            return gauge_class.calculateAlpha(self, value_list, market_value_list, measure_dict)

        def _PerfGauge__calculateBetaMeta(self, market_ratio_list, portfoilo_ratio_list):
            return gauge_class._PerfGauge__calculateBetaMeta(self, market_ratio_list, portfoilo_ratio_list)

    direct = make_gauge(ratios=ratios, closes=closes)
    asking = make_gauge(ratios=ratios, closes=closes, cls=Asking)
    for method in ("calculateDualAlpha", "calculateDualBeta"):
        got, expected = getattr(direct, method)(curve), getattr(asking, method)(curve)
        assert got[0] is expected[0] is True and same(got[1], expected[1]), method
    assert direct.calculateBeta(curve) == asking.calculateBeta(curve)
    assert direct.calendarDays == asking.calendarDays


def test_an_instance_attribute_is_the_method_used(make_gauge, random_case):
    curve, ratios, closes = random_case
    gauge = make_gauge(ratios=ratios, closes=closes)
    gauge._PerfGauge__calculateBetaMeta = lambda market, strategy: (True, 3.0)
    assert gauge.calculateBeta(curve) == (True, 3.0)
    assert gauge.calculateDualBeta(curve) == (True, (3.0, 3.0))


def test_a_changed_benchmark_is_looked_up_again(make_gauge, random_case):
    curve, ratios, closes = random_case
    gauge = make_gauge(ratios=ratios, closes=closes)
    before = gauge.calculateTrackingError(curve)
    gauge.market_ratio_dict[DAYS[5]] += 0.5
    after = gauge.calculateTrackingError(curve)
    assert after[1] > before[1]
    del gauge.market_ratio_dict[DAYS[5]]
    assert gauge.calculateTrackingError(curve)[0] is False


def test_a_changed_curve_is_read_again(make_gauge, random_case):
    curve, ratios, closes = random_case
    gauge = make_gauge(ratios=ratios, closes=closes)
    before = gauge.calculateMaxVolatility(curve)
    curve[10] = (curve[10][0], 1000.0)
    assert gauge.calculateMaxVolatility(curve)[1] > before[1]
    curve[10] = [curve[10][0], 1.0]  # a point that is a list
    assert gauge.calculateMaxVolatility(curve)[1] == pytest.approx(max(v for _, v in curve) - 1.0)
    curve[10] = (curve[10][0], np.float64(2.0))
    assert gauge.calculateMaxVolatility(curve) == gauge.calculateMaxVolatility(list(curve))


def test_repeated_dates_take_the_later_point(make_gauge):
    curve = [(DAYS[0], 100.0), (DAYS[1], 110.0), (DAYS[1], 99.0), (DAYS[2], 120.0), (DAYS[3], 100.0)]
    ratios = {DAYS[1]: 0.01, DAYS[2]: 0.03, DAYS[3]: -0.02}
    gauge = make_gauge(ratios=ratios, closes=[(d, 10.0 + i) for i, d in enumerate(DAYS[:4])])
    flag, (up, down) = gauge.calculateDualBeta(curve)
    # The day ratios by date: DAYS[1] keeps the step to 99 for both of its pairs.
    strategy = {DAYS[1]: (99.0 - 110.0) / 110.0, DAYS[2]: (120.0 - 99.0) / 99.0, DAYS[3]: -20.0 / 120.0}
    market = [0.01, 0.01, 0.03, -0.02]
    mean = np.mean(market)
    up_days = [d for d, m in zip([DAYS[1], DAYS[1], DAYS[2], DAYS[3]], market) if m > mean]
    assert flag and up_days == [DAYS[1], DAYS[1], DAYS[2]]
    expected = np.cov([0.01, 0.01, 0.03], [strategy[d] for d in up_days])[0][1] / np.var([0.01, 0.01, 0.03], ddof=1)
    assert up == pytest.approx(expected) and math.isnan(down)


def test_a_point_that_changes_the_curve_while_it_is_read(run_python):
    result = run_python(
        "from quorvel.mod.talvo.modules.zqcelery_utils.PerfGauge import PerfGauge\n"
        "class Sneaky(object):\n"
        "    def __iter__(self):\n"
        "        del curve[:]\n"
        "        curve.extend([('x', 1.0)] * 1000)\n"
        "        return iter(('20240103', 1.0))\n"
        "curve = [('20240102', 2.0), Sneaky(), ('20240104', 4.0)]\n"
        "print(PerfGauge().calculateMaxDrawdown(curve))\n")
    assert result.stdout.strip() == "(True, 0.5)"


@pytest.mark.parametrize("raised, retried", [
    (ValueError, True),  # an ordinary error: the members are asked through the object, which answers
    (KeyboardInterrupt, False),  # not an ordinary error: it reaches the caller, and is not asked again
    (SystemExit, False),
    (MemoryError, False),
])
def test_the_direct_dual_alpha_stops_only_ordinary_errors(make_gauge, gauge_class, random_case, raised, retried):
    curve, ratios, closes = random_case
    asked = []

    class Failing(gauge_class):  # the day count fails the first time it is asked
        def countCalendarDays(self, start_date, end_date):
            asked.append((start_date, end_date))
            if len(asked) == 1:
                raise raised("count")
            return gauge_class.countCalendarDays(self, start_date, end_date)

    gauge = make_gauge(ratios=ratios, closes=closes, cls=Failing)
    if retried:
        flag, value = gauge.calculateDualAlpha(curve)
        expected = make_gauge(ratios=ratios, closes=closes).calculateDualAlpha(curve)
        assert flag is expected[0] is True and same(value, expected[1])
        assert len(asked) > 1
    else:
        with pytest.raises(raised, match="count"):
            gauge.calculateDualAlpha(curve)
        assert len(asked) == 1


class OwnDict(dict):  # a dictionary of the caller's own class: the numbers by date are looked up at each use
    pass


def test_a_dictionary_of_another_class_gives_the_same_figures_and_its_changes(make_gauge, random_case):
    curve, ratios, closes = random_case
    plain = make_gauge(ratios=ratios, closes=closes)
    own = make_gauge(ratios=ratios, closes=closes)
    own.market_ratio_dict, own.market_price_dict = OwnDict(ratios), OwnDict(closes)
    figures = lambda value: list(value) if isinstance(value, tuple) else [value]
    for method in ("calculateTrackingError", "calculateDownsideRisk", "calculateBeta", "calculateDualAlpha"):
        got, expected = getattr(own, method)(curve), getattr(plain, method)(curve)
        assert got[0] is expected[0] is True and same(figures(got[1]), figures(expected[1])), method
    before = own.calculateTrackingError(curve)
    own.market_ratio_dict[DAYS[5]] += 0.5
    assert own.calculateTrackingError(curve)[1] > before[1]
