"""PerfGauge on the tables and curves real callers hand it: benchmark rows in any order, curves that share no
date with the benchmark or have none, error reports that show where a failure happened, nothing kept once the
measure object is gone, and long white and black lists."""
import gc
import math
import random
import sys
import weakref

import numpy as np
import pandas as pd
import pytest

from support.perf_gauge import DAYS, Prices, curve_of

MEASURED = ["benchmark_yield", "benchmark_annual_yield", "alpha", "beta", "information_ratio", "sortino",
            "tracking_error", "downside_risk", "annual_yield", "volatility"]


def closes_of(count=30):
    return [(day, 3000.0 * (1.0 + 0.01 * math.sin(i)) + 3.0 * i) for i, day in enumerate(DAYS[:count])]


def curve_over(count=30):
    return curve_of([1e6 * (1.0 + 0.02 * math.cos(i / 3.0)) + 500.0 * i for i in range(count)])


# ---- benchmark rows in any order ------------------------------------------------------------------------

def reordered(rows, how):
    rows = list(rows)
    if how == "reversed":
        return rows[::-1]
    if how == "shuffled":
        random.Random(7).shuffle(rows)
        return rows
    if how == "newest first, one day twice":
        # a late correction of day 5 given after its first close: the later one stays the day's close
        return rows[::-1] + [(rows[5][0], rows[5][1] + 40.0)]
    return rows


@pytest.mark.parametrize("how", ["reversed", "shuffled", "newest first, one day twice"])
def test_benchmark_rows_in_any_order_give_the_sorted_tables_measures(loaded_gauge, how):
    rows = closes_of()
    given = reordered(rows, how)
    expected_rows = sorted(given, key=lambda row: row[0])  # stable: one day's two closes keep their order
    sorted_gauge = loaded_gauge({"A": expected_rows})
    gauge = loaded_gauge({"A": given})
    assert gauge.date_list == sorted_gauge.date_list == [day for day, _ in expected_rows]
    assert gauge.market_price_list == sorted_gauge.market_price_list
    assert gauge.market_ratio_list == sorted_gauge.market_ratio_list
    assert gauge.market_price_dict == sorted_gauge.market_price_dict
    if how.endswith("twice"):
        assert gauge.market_price_dict[rows[5][0]] == rows[5][1] + 40.0

    curve = curve_over()
    flag, result = gauge.batchMeasure(curve, MEASURED)
    expected_flag, expected = sorted_gauge.batchMeasure(curve, MEASURED)
    assert flag and expected_flag and result["A"] == expected["A"]
    if not how.endswith("twice"):
        # every measure is there, and the benchmark's return is first to last close in date order
        assert set(result["A"]) == set(MEASURED) and None not in result["A"].values()
        assert result["A"]["benchmark_yield"] == round((rows[-1][1] - rows[0][1]) / rows[0][1], 4)


# ---- curves with no day of the benchmark, or none at all ---------------------------------------------------

def stamped(count=30):
    return [(pd.Timestamp(day), value) for day, value in curve_over(count)]


def numbered(count=30):
    return [(int(day), value) for day, value in curve_over(count)]


def elsewhere(count=30):
    return curve_of([value for _, value in curve_over(count)], start=200)


def as_array(count=30):
    return np.array([[float(day), value] for day, value in curve_over(count)])


@pytest.mark.parametrize("make, text", [
    (stamped, "no date of the value curve is in the benchmark, code:A"),
    (numbered, "no date of the value curve is in the benchmark, code:A"),
    (elsewhere, "no date of the value curve is in the benchmark, code:A"),
    (as_array, "no date of the value curve is in the benchmark, code:A"),
    (list, "the value curve is empty, code:A"),
], ids=["time stamps", "integers", "unknown dates", "2-D array", "empty"])
def test_a_curve_without_a_benchmark_day_gives_no_measure(loaded_gauge, make, text):
    gauge = loaded_gauge({"A": closes_of()})
    flag, result = gauge.batchMeasure(make(), MEASURED)
    assert flag is True and result == {"A": {}, None: {}}
    assert gauge.logger.warnings == [text]


def test_a_curve_without_a_benchmark_day_keeps_the_callers_values(loaded_gauge):
    gauge = loaded_gauge({"A": closes_of()})
    flag, result = gauge.batchMeasure(elsewhere(), MEASURED, measure_dict={"alpha": 0.123456})
    assert flag and result["A"] == {"alpha": 0.1235}


def test_a_matching_curve_is_still_measured_after_a_curve_that_did_not_match(loaded_gauge):
    gauge = loaded_gauge({"A": closes_of()})
    gauge.batchMeasure(elsewhere(), ["volatility"])
    flag, result = gauge.batchMeasure(curve_over(), ["volatility"])
    assert flag and result["A"]["volatility"] > 0


# ---- a measure dictionary of the caller's own class ------------------------------------------------------

# Run in a fresh interpreter: the items of a mapping that is not a plain dict are whatever its `items()` gives.
OWN_MAPPING = """
from quorvel.mod.talvo.modules.zqcelery_utils.PerfGauge import PerfGauge

class Log(object):
    def warn(self, text):
        pass

class Own(dict):
    def items(self):
        return {items}

def batch(measure_dict):
    gauge = PerfGauge()
    gauge.logger = Log()
    gauge.raw_load("A")
    curve = [("20240102", 1.0), ("20240103", 1.5), ("20240104", 1.2)]
    return gauge.batchMeasure(curve, white_list=["yield", "max_drawdown"], measure_dict=measure_dict)

flag, result = batch(Own())
print(flag, (flag, result) == batch(None) if flag else result.rstrip().splitlines()[-1])
"""


@pytest.mark.parametrize("items, printed", [
    ("[[key, value] for key, value in dict.items(self)]", "True True"),
    ("((key, value) for key, value in dict.items(self))", "True True"),
    ("[(key, value, 0) for key, value in dict.items(self)]", "False ValueError: too many values to unpack (expected 2)"),
    ("[(key,) for key in self]", "False ValueError: not enough values to unpack (expected 2, got 1)"),
    ("[1 for key in self]", "False TypeError: cannot unpack non-iterable int object"),
    ("5", "False TypeError: 'int' object is not iterable"),  # the deep copy's own reading fails
], ids=["lists", "a generator", "triples", "singles", "numbers", "not iterable"])
def test_a_mapping_of_the_callers_class_is_read_as_the_host_reads_it(run_python, items, printed):
    result = run_python(OWN_MAPPING.format(items=items), check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == printed


# ---- interrupts reach the caller ----------------------------------------------------------------------------

def raising(kind):
    class Raising(object):
        def __float__(self):
            raise kind("stop")

        def __getitem__(self, key):
            raise kind("stop")

    return Raising()


def in_a_curve_value(gauge, kind, curve):
    curve[5] = (curve[5][0], raising(kind))


def in_the_benchmark_ratios(gauge, kind, curve):
    class Ratios(dict):
        def __getitem__(self, date):
            raise kind("stop")

    gauge.market_ratio_dict_dict["A"] = Ratios(gauge.market_ratio_dict_dict["A"])


def in_a_benchmark_close(gauge, kind, curve):
    closes = gauge.market_price_list_dict["A"]
    closes[-1] = (closes[-1][0], raising(kind))


def in_the_logger(gauge, kind, curve):
    def warn(text):
        raise kind("stop")

    gauge.logger.warn = warn
    curve[5] = (curve[5][0], "not a number")  # a failing measure is logged


def in_a_registered_measure(gauge, kind, curve):
    def volatility(value_list, measure_dict=None):
        raise kind("stop")

    gauge.measure_function["volatility"] = volatility


WHERE = [in_a_curve_value, in_the_benchmark_ratios, in_a_benchmark_close, in_the_logger, in_a_registered_measure]


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, MemoryError])
@pytest.mark.parametrize("where", WHERE, ids=[where.__name__ for where in WHERE])
def test_an_interrupt_ends_the_batch_at_once(loaded_gauge, where, kind):
    gauge = loaded_gauge({"A": closes_of(), "B": closes_of()})
    curve = curve_over()
    where(gauge, kind, curve)
    asked = []
    for key, function in list(gauge.measure_function.items()):
        def counted(value_list, measure_dict=None, function=function, key=key):
            asked.append(key)
            return function(value_list, measure_dict=measure_dict)
        gauge.measure_function[key] = counted
    with pytest.raises(kind, match="stop"):
        gauge.batchMeasure(curve, MEASURED + ["volatility", "yield"])
    # nothing after the interrupted measure ran, and no failure was logged on the way
    assert asked and len(asked) == len(set(asked)) and len(asked) < len(MEASURED) + 2
    assert not [text for text in gauge.logger.warnings if "fail-warn" in text]


@pytest.mark.parametrize("kind, reaches", [(KeyboardInterrupt, True), (SystemExit, True), (ValueError, False)])
def test_an_interrupt_while_a_value_is_reported_reaches_the_caller(loaded_gauge, kind, reaches):
    class Unreadable(object):
        def __array__(self, *args, **keywords):  # asked by the NaN test of the batch's result
            raise kind("stop")

    gauge = loaded_gauge({"A": closes_of()})
    if reaches:
        with pytest.raises(kind, match="stop"):
            gauge.batchMeasure(curve_over(), ["yield"], measure_dict={"yield": Unreadable()})
    else:
        assert gauge.batchMeasure(curve_over(), ["yield"], measure_dict={"yield": Unreadable()}) == \
            (True, {"A": {"yield": None}, None: {"yield": None}})
        assert gauge.logger.warnings == ["convert measure yield fail-warn: stop."]


@pytest.mark.parametrize("where", WHERE[:3], ids=[where.__name__ for where in WHERE[:3]])
def test_an_ordinary_error_in_the_same_place_is_a_measures_failure(loaded_gauge, where):
    gauge = loaded_gauge({"A": closes_of()})
    curve = curve_over()
    where(gauge, ValueError, curve)
    flag, result = gauge.batchMeasure(curve, MEASURED)
    assert flag is True and set(result["A"]) < set(MEASURED)
    failed = [text for text in gauge.logger.warnings if text.endswith("fail-warn")]
    assert failed and len(failed) + len(result["A"]) <= len(MEASURED)


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_while_loading_reaches_the_caller(make_gauge, kind):
    gauge = make_gauge()

    def interrupted(code, **keywords):
        raise kind("stop")

    gauge.hq_api = interrupted
    with pytest.raises(kind, match="stop"):
        gauge.load(DAYS[0], DAYS[3], "A")
    assert gauge.logger.warnings == []


# ---- the formatted error report shows where ----------------------------------------------------------------

def a_user_price_function(code, **keywords):
    prices = {"A": 1.0}
    return prices[code] / 0  # the line the report must show


def test_a_load_failing_in_the_callers_price_function_shows_its_line(make_gauge):
    gauge = make_gauge()
    gauge.hq_api = a_user_price_function
    flag, report = gauge.load(DAYS[0], DAYS[3], "A")
    assert flag is False and gauge.logger.warnings == [report]
    assert report.startswith("Traceback (most recent call last):\n")
    assert __file__ in report and "in a_user_price_function" in report
    assert "return prices[code] / 0  # the line the report must show" in report
    assert report.rstrip().endswith("ZeroDivisionError: float division by zero")


def test_an_error_raised_in_cpp_shows_the_callers_stack(make_gauge):
    gauge = make_gauge()
    flag, report = gauge.calculateMaxDrawdown([])  # no first point: raised by the measure itself
    assert flag is False
    assert report.startswith("Traceback (most recent call last):\n")
    assert __file__ in report and "in test_an_error_raised_in_cpp_shows_the_callers_stack" in report
    assert report.rstrip().endswith("IndexError: list index out of range")


def test_a_failed_batch_reports_with_the_stack(loaded_gauge):
    gauge = loaded_gauge({"A": closes_of()})
    curve = curve_over()[:-1] + [(DAYS[29], 1.0, "third member")]
    curve.append(("20990101", 1.0))  # a date the benchmark lacks: the curve must be trimmed
    flag, report = gauge.batchMeasure(curve, ["yield"])
    assert flag is False and report.startswith("Traceback (most recent call last):\n")
    assert "in test_a_failed_batch_reports_with_the_stack" in report
    assert report.rstrip().endswith("ValueError: too many values to unpack (expected 2)")


def test_an_error_with_a_cause_reports_both(make_gauge):
    gauge = make_gauge()

    def wrapping(code, **keywords):
        try:
            {}[code]
        except KeyError as missing:
            raise LookupError("no closes for " + code) from missing

    gauge.hq_api = wrapping
    flag, report = gauge.load(DAYS[0], DAYS[3], "A")
    assert flag is False and "KeyError: 'A'" in report and "direct cause" in report
    assert report.rstrip().endswith("LookupError: no closes for A")


# ---- nothing kept past the measure object ----------------------------------------------------------------

def test_a_curve_is_not_kept_once_its_gauge_is_gone(loaded_gauge):
    gauge = loaded_gauge({"A": closes_of()})
    day = "".join(["2024", "0102"])  # an object of this test's own, to count who holds it
    held = sys.getrefcount(day)
    curve = [(day, 1.0)] + curve_over()[1:]
    flag, result = gauge.batchMeasure(curve, MEASURED)
    assert flag and result["A"]
    # a second batch of the same curve on the same gauge still gives the same answer
    assert gauge.batchMeasure(curve, MEASURED) == (flag, result)
    watch = weakref.ref(gauge)
    del curve, gauge, flag, result
    gc.collect()
    assert watch() is None
    assert sys.getrefcount(day) == held


def test_gauges_do_not_share_what_they_keep(loaded_gauge):
    first = loaded_gauge({"A": closes_of()})
    second = loaded_gauge({"A": [(day, close * 2) for day, close in closes_of()]})
    curve = curve_over()
    assert first.batchMeasure(curve, ["beta"]) == second.batchMeasure(curve, ["beta"])
    del first
    gc.collect()
    flag, result = second.batchMeasure(curve, MEASURED)
    assert flag and set(result["A"]) == set(MEASURED)


# ---- white and black lists ---------------------------------------------------------------------------

@pytest.mark.parametrize("white, black", [
    ([], ["beta", "alpha", "nope"]),
    (["alpha", "beta", "alpha", "nope", "yield"], ["beta"]),
    (["alpha", ["a", "list"], "beta"], [["a", "list"]]),      # unhashable entries compare as `in` compares
    (["alpha", 1, 1.0, True], [1]),
    (["b", "a"], ("a",)),
    (["b", "a"], {"a": 0}),
    (["ab", "b"], "abc"),                                        # a text black list answers by substring
])
def test_white_measure_list_keeps_the_order_and_the_answers(make_gauge, white, black):
    gauge = make_gauge()
    chosen = gauge.getWhiteMeasureList(white, black)
    base = white if len(white) >= 1 else gauge.getAllMeaureList()
    assert chosen == [key for key in base if key not in black]


def test_long_lists_give_the_same_batch(loaded_gauge):
    gauge = loaded_gauge({"A": closes_of()})
    keys = gauge.getAllMeaureList()
    noise = ["unknown_{}".format(i) for i in range(3000)]
    white = noise[:1500] + ["alpha", "beta", "alpha"] + keys + noise[1500:]
    black = noise + ["beta", "standard"]
    flag, result = gauge.batchMeasure(curve_over(), white, black)
    assert flag
    expected_flag, expected = gauge.batchMeasure(curve_over(), [k for k in keys if k not in ("beta", "standard")])
    assert result["A"] == expected["A"] and "beta" not in result["A"]
    unknown = [w for w in gauge.logger.warnings if w.startswith("unknown function")]
    assert unknown == []  # every unknown name was black-listed
