"""PerfGauge as a whole: construction and registry, the white and black lists, alignment of the curve with the
benchmark, the batch driver, names and descriptions, and the benchmark simulation."""
import copy
import math

import pytest

from support.perf_gauge import DAYS, curve_of

KEYS = ["standard", "win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown", "alpha", "win_loss_ratio",
        "beta", "sharpe_ratio", "information_ratio", "volatility", "benchmark_volatility", "max_volatility",
        "trade_times", "win_times", "loss_times", "average_loss_yield", "average_win_yield",
        "average_win_loss_ratio", "top5Win_ratio", "beta+", "beta-", "alpha+", "alpha-", "treynor_ratio",
        "kelly_score", "calmar_ratio", "benchmark_annual_yield", "benchmark_yield", "yield", "tracking_error",
        "downside_risk", "sortino", "average_yield", "average_extra_yield", "exceed_annual_yield", "stock_score",
        "futures_score"]

CLOSES = [(day, 100.0 * (1 + 0.01 * ((i * 7) % 5 - 2))) for i, day in enumerate(DAYS[:30])]
VALUES = [1.0 + 0.003 * ((i * 3) % 7 - 3) + 0.001 * i for i in range(30)]


# ---- construction and registry ----------------------------------------------------------------------------

def test_a_new_object(gauge_class):
    from quorvel.mod.talvo.modules.zqcelery_utils import PerfGauge as module
    from tvquant.utils.logger import system_log

    gauge = module.PerfGauge()
    assert module.PerfGauge.__doc__ == "各类指标计算类"
    assert list(vars(gauge)) == [
        "index_code_list", "market_ratio_dict", "market_price_dict", "market_price_list", "market_value_list",
        "market_ratio_list", "date_list", "market_ratio_dict_dict", "market_price_dict_dict", "market_price_list_dict",
        "market_value_list_dict", "market_ratio_list_dict", "date_list_dict", "hq_api", "logger", "fq",
        "default_index", "calculate_no_index", "calendarDays", "risk_free_rate", "measure_list", "measure_function"]
    assert gauge.hq_api is module.get_price and gauge.logger is system_log
    assert (gauge.fq, gauge.default_index, gauge.calculate_no_index, gauge.calendarDays, gauge.risk_free_rate) == \
        ("post", "000300.SH", False, None, 0.0325)
    assert gauge.getAllMeaureList() is gauge.measure_list and gauge.measure_list == KEYS
    assert list(gauge.measure_function) == KEYS
    assert gauge.getMeasureFunction("beta+") == gauge.calculateDualBeta
    assert gauge.getMeasureFunction("nothing") is None
    assert gauge.clearMeasure() is None
    assert gauge.getRiskFreeRate("a", "b") == (True, 0.0325)


def test_the_registry_holds_a_subclasss_override(gauge_class):
    class Own(gauge_class):
        def calculateBeta(self, value_list, measure_dict=None):
            return True, 42.0

    gauge = Own()
    assert gauge.getMeasureFunction("beta")(curve_of([1, 2])) == (True, 42.0)


@pytest.mark.parametrize("white, black, expected", [
    ([], [], KEYS),
    (["beta", "nothing", "beta"], [], ["beta", "nothing", "beta"]),
    (["beta", "alpha"], ["alpha"], ["beta"]),
    ([], KEYS[1:], KEYS[:1]),
])
def test_white_and_black_lists(make_gauge, white, black, expected):
    gauge = make_gauge()
    chosen = gauge.getWhiteMeasureList(white, black)
    assert chosen == expected and chosen is not gauge.measure_list and chosen is not white


def test_the_default_lists_stay_empty(make_gauge):
    gauge = make_gauge()
    gauge.raw_load("A")
    gauge.batchMeasure(curve_of([1.0, 1.1]))
    assert gauge.getWhiteMeasureList() == KEYS and gauge.getWhiteMeasureList(black_list=["beta"]) == \
        [key for key in KEYS if key != "beta"]


# ---- alignment ------------------------------------------------------------------------------------------

@pytest.fixture
def benchmark_gauge(loaded_gauge):
    return loaded_gauge({"IDX": CLOSES})


def test_a_curve_on_the_benchmarks_dates_is_measured_as_it_is(benchmark_gauge):
    curve = curve_of(VALUES)
    assert benchmark_gauge.checkAndPreIndexOk("IDX")
    assert benchmark_gauge.modValueList(curve) is curve
    assert len(benchmark_gauge.market_ratio_list) == 29


def test_an_extra_date_is_dropped_and_the_benchmark_keeps_its_dates(benchmark_gauge):
    curve = curve_of(VALUES) + [(DAYS[40], 2.0)]
    dates_before = benchmark_gauge.date_list
    aligned = benchmark_gauge.modValueList(curve)
    assert aligned == curve_of(VALUES) and benchmark_gauge.date_list == dates_before
    assert benchmark_gauge.date_list_dict["IDX"] is dates_before


def test_a_shorter_curve_narrows_the_current_lists_only(benchmark_gauge):
    curve = curve_of(VALUES[5:], start=5)
    aligned = benchmark_gauge.modValueList(curve)
    assert aligned == curve and aligned is not curve
    assert benchmark_gauge.date_list == DAYS[5:30]
    assert [d for d, _ in benchmark_gauge.market_ratio_list] == DAYS[5:30]
    assert len(benchmark_gauge.market_ratio_list_dict["IDX"]) == 29
    assert benchmark_gauge.getBenchMarkRatioList() is benchmark_gauge.market_ratio_list
    assert len(benchmark_gauge.market_ratio_dict) == 29  # looked up by date, never narrowed


def test_filter_item_list_keeps_order(make_gauge):
    assert make_gauge().filterItemList([("b", 1), ("a", 2), ("c", 3)], {"a", "b"}) == [("b", 1), ("a", 2)]


# ---- the batch --------------------------------------------------------------------------------------------

def test_an_unloaded_object_measures_nothing(make_gauge):
    assert make_gauge().batchMeasure(curve_of(VALUES)) == (True, {})


def test_codes_that_cannot_be_prepared(make_gauge):
    gauge = make_gauge()
    gauge.index_code_list = ["A", "B"]
    assert gauge.batchMeasure(curve_of(VALUES)) == (True, {})
    assert gauge.logger.warnings == ["prepare index not ok,code:A", "prepare index not ok,code:B"]


def test_a_full_batch(benchmark_gauge):
    flag, result = benchmark_gauge.batchMeasure(curve_of(VALUES))
    assert flag and list(result) == ["IDX", None] and result[None] is result["IDX"]
    measured = result["IDX"]
    assert set(measured) == set(KEYS)
    # Key order: as the measures stored them (annual_yield's yield first, alpha's beta before the beta member).
    assert list(measured)[:6] == ["standard", "win_rate", "benchmark_win_rate", "yield", "annual_yield",
                                  "max_drawdown"]
    assert list(measured).index("beta") < list(measured).index("win_loss_ratio")
    assert all(v is None or round(v, 4) == v for v in measured.values())
    assert measured["trade_times"] == 29.0 and type(measured["trade_times"]) is float
    assert benchmark_gauge.logger.warnings == []
    again = benchmark_gauge.batchMeasure(curve_of(VALUES))
    assert again == (True, result)


def test_one_key_and_the_series_it_stores(benchmark_gauge):
    flag, result = benchmark_gauge.batchMeasure(curve_of(VALUES), ["average_win_loss_ratio"])
    assert flag and list(result["IDX"]) == ["average_win_loss_ratio"]


def test_unknown_repeated_and_black_listed_keys(benchmark_gauge, gauge_class):
    calls = []

    class Counting(gauge_class):
        def calculateYield(self, value_list, measure_dict=None):
            calls.append(1)
            return gauge_class.calculateYield(self, value_list, measure_dict)

    benchmark_gauge.__class__ = Counting
    benchmark_gauge.measure_function["yield"] = benchmark_gauge.calculateYield
    flag, result = benchmark_gauge.batchMeasure(curve_of(VALUES), ["yield", "nothing", "yield", "beta"], ["beta"])
    assert flag and list(result["IDX"]) == ["yield"] and calls == [1]
    assert benchmark_gauge.logger.warnings == ["unknown function for measure:nothing"]


def test_values_brought_by_the_caller(benchmark_gauge):
    given = {"beta": 0.123456, "win_rate": [1, 2]}
    kept = copy.deepcopy(given)
    flag, result = benchmark_gauge.batchMeasure(curve_of(VALUES), ["beta", "alpha"], measure_dict=given)
    assert given == kept
    assert list(result["IDX"]) == ["beta", "alpha"] and result["IDX"]["beta"] == 0.1235


@pytest.mark.parametrize("stored, expected, warned", [
    (0.123456, 0.1235, False),
    (7, 7.0, False),
    (-0.00004, -0.0, False),
    (math.nan, None, False),
    (math.inf, None, False),
    ("text", None, True),
    ([1, 2], None, True),
    (None, None, True),
])
def test_rounding_of_stored_values(benchmark_gauge, gauge_class, stored, expected, warned):
    class Storing(gauge_class):
        def calculateBeta(self, value_list, measure_dict=None):
            measure_dict["beta"] = stored
            return True, stored

    gauge = Storing()
    gauge.logger = benchmark_gauge.logger
    gauge.hq_api = benchmark_gauge.hq_api
    gauge.load(DAYS[0], DAYS[29], "IDX")
    flag, result = gauge.batchMeasure(curve_of(VALUES), ["beta"])
    value = result["IDX"]["beta"]
    assert value == expected and (expected is None or math.copysign(1, value) == math.copysign(1, expected))
    warnings = [w for w in gauge.logger.warnings if w.startswith("convert measure beta fail-warn: ")]
    assert len(warnings) == (1 if warned else 0) and all(w.endswith(".") for w in warnings)


def test_a_failed_measure_is_warned_and_left_out(benchmark_gauge):
    flag, result = benchmark_gauge.batchMeasure(curve_of([0.0] + VALUES[1:]), ["yield", "max_volatility"])
    assert flag and list(result["IDX"]) == ["max_volatility"]
    assert benchmark_gauge.logger.warnings == ["calculate measure yield fail-warn"]


def test_two_codes(loaded_gauge):
    gauge = loaded_gauge({"A": CLOSES, "B": [(d, c * 2) for d, c in CLOSES]})
    flag, result = gauge.batchMeasure(curve_of(VALUES), ["benchmark_yield", "yield"])
    assert list(result) == ["A", None, "B"] and result[None] is result["B"]
    assert result["A"]["yield"] == result["B"]["yield"]


def test_a_measure_result_that_is_not_a_pair_fails_the_batch(benchmark_gauge):
    benchmark_gauge.measure_function["yield"] = lambda value_list, measure_dict=None: "odd"
    flag, report = benchmark_gauge.batchMeasure(curve_of(VALUES), ["yield"])
    assert flag is False and "ValueError" in report and benchmark_gauge.logger.warnings == []


def test_a_three_member_point(benchmark_gauge):
    matching = curve_of(VALUES)
    matching[3] = matching[3] + ("x",)
    flag, result = benchmark_gauge.batchMeasure(matching, ["yield", "max_drawdown"])
    assert flag and list(result["IDX"]) == ["yield"]  # the drawdown reads every point and fails
    trimmed = matching + [(DAYS[40], 1.0)]
    flag, report = benchmark_gauge.batchMeasure(trimmed, ["yield"])
    assert flag is False and "unpack" in report


def test_after_raw_load_the_curve_is_not_aligned(make_gauge):
    gauge = make_gauge()
    assert gauge.raw_load(["A", "B"]) == (True, "load ok")
    assert gauge.checkAndPreIndexOk("A") and gauge.checkAndPreIndexOk("B")
    assert gauge.date_list_dict["A"] is gauge.date_list_dict["B"]
    flag, result = gauge.batchMeasure(curve_of([100, 110, 99]), ["yield", "max_drawdown", "volatility"])
    assert list(result) == ["A", None, "B"]
    assert result["A"] == {"yield": -0.01, "max_drawdown": 0.1, "volatility": 2.2361}


# ---- names, descriptions, percent keys ---------------------------------------------------------------------

def test_names_and_descriptions(make_gauge):
    gauge = make_gauge()
    names, descriptions = gauge.getMeasureNameDict(), gauge.getMeasureDescription()
    assert gauge.measure_name_dict is names and gauge.measure_descp is descriptions
    assert set(names) == set(descriptions) == set(KEYS) and len(names) == 38
    assert list(names)[:5] == ["standard", "yield", "annual_yield", "average_yield", "win_rate"]
    assert list(descriptions)[:7] == ["standard", "yield", "annual_yield", "average_yield", "benchmark_yield",
                                      "benchmark_annual_yield", "win_rate"]
    assert names["benchmark_annual_yield"] == descriptions["benchmark_annual_yield"] == "沪深300基准年收益率"
    assert names["benchmark_yield"] == descriptions["benchmark_yield"] == "基准(hs300)收益率"
    assert (names["max_drawdown"], descriptions["max_drawdown"]) == ("历史最大回撤", "最大回撤")
    assert names["top5Win_ratio"] == "前5%收益占比"
    assert "（主动风险）" in descriptions["information_ratio"] and "\u2212" in descriptions["information_ratio"]
    assert descriptions["treynor_ratio"] == "含有系统风险的考虑, T = [策略年化收益率 \u2212 策略无风险收益] / beta"
    assert descriptions["kelly_score"] == ("一是赢的次数更多，二是每次赢都比输的时候多很多， 公式为: f = p \u2013 q/b "
                                           "其中 p=胜率, q = 败率 = 1\u2013p, b = 平均获利 / 平均损失")
    assert descriptions["sharpe_ratio"].startswith("夏普比率。表示每承受一单位总风险，")
    assert list(names)[-5:] == ["tracking_error", "average_extra_yield", "exceed_annual_yield", "stock_score",
                                "futures_score"]
    names["standard"] = "changed"
    assert gauge.getMeasureNameDict()["standard"] == "标准差"


def test_percent_keys(make_gauge):
    gauge = make_gauge()
    first, second = gauge.getPercentKeyList(), gauge.getPercentKeyList()
    assert first == second == ["win_rate", "benchmark_win_rate", "annual_yield", "max_drawdown", "alpha"]
    assert first is not second and gauge.percent_key_list is second


# ---- the benchmark simulation ------------------------------------------------------------------------------

def test_simulation_of_one_index(loaded_gauge):
    gauge = loaded_gauge({"IDX": [(DAYS[0], 100.0), (DAYS[1], 110.0), (DAYS[2], 99.0)]})
    flag, curves = gauge.simulateBenchMark(100.0)
    assert flag and curves is gauge.getAllBenchMarkValueList() and curves["IDX"] is gauge.getBenchMarkValueList()
    assert [d for d, _ in curves["IDX"]] == DAYS[:3]
    assert [v for _, v in curves["IDX"]] == pytest.approx([100.0, 109.89, 98.802099])


@pytest.mark.parametrize("closes, cache, expected", [
    ([(DAYS[0], 100.0)], 100000.0, [99900.0]),
    ([(DAYS[0], 100.0), (DAYS[1], 120.0)], 0, [0, 0]),
])
def test_simulation_edges(loaded_gauge, closes, cache, expected):
    flag, curves = loaded_gauge({"IDX": closes}).simulateBenchMark(cache)
    assert flag and [v for _, v in curves["IDX"]] == pytest.approx(expected)


def test_simulation_skips_an_index_that_is_not_ready(loaded_gauge):
    gauge = loaded_gauge({"A": CLOSES})
    gauge.index_code_list = ["A", "B"]
    flag, curves = gauge.simulateBenchMark()
    assert flag and list(curves) == ["A"] and gauge.logger.infos == ["prepare index not ok,code:B"]
    assert gauge.market_price_list is gauge.market_price_list_dict["A"]


def test_simulation_without_closes(make_gauge):
    gauge = make_gauge()
    assert gauge.simulateBenchMark() == (True, {})
    gauge.raw_load("A")
    flag, report = gauge.simulateBenchMark()
    assert flag is False and "IndexError" in report and gauge.market_value_list_dict == {}
