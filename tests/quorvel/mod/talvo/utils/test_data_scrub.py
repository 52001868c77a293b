"""quorvel.mod.talvo.utils.data_scrub: factor tables cleaned by "-"-chained steps, statistics per column."""
import numpy as np
import pandas as pd
import pytest
from pandas.testing import assert_frame_equal

from quorvel.mod.talvo.utils import data_scrub
from quorvel.mod.talvo.utils.data_scrub import factor_clean

nan = np.nan
STEPS = ["median_extremum", "triple_deviation", "four_point", "standardize", "range_standardize",
         "range_normalization", "percentage_score"]


def column(values, index=None):
    return pd.DataFrame({"f": [float(v) for v in values]}, index=index)


def cleaned(values, steps):
    return factor_clean(column(values), steps)["f"].tolist()


# ---- figures of each step -----------------------------------------------------------------------

def sample_std(values):
    return np.std(values, ddof=1)


TWENTY_AND_AN_OUTLIER = [float(v % 5) for v in range(20)] + [100.0]
TRIPLE_HIGH = np.mean(TWENTY_AND_AN_OUTLIER) + 3 * sample_std(TWENTY_AND_AN_OUTLIER)


@pytest.mark.parametrize("steps, values, expected", [
    ("median_extremum", [1, 2, 3, 4, 100], [1, 2, 3, 4, 8.2]),
    ("median_extremum", [-100, 2, 3, 4, 5], [-2.2, 2, 3, 4, 5]),
    # More than half the cells on the median: no deviation, every cell becomes the median.
    ("median_extremum", [5, 5, 5, 1, 100], [5, 5, 5, 5, 5]),
    ("four_point", [1, 2, 3, 4, 100], [1, 2, 3, 4, 5.5]),
    ("four_point", [-100, 2, 3, 4, 5], [0.5, 2, 3, 4, 5]),
    ("triple_deviation", TWENTY_AND_AN_OUTLIER, TWENTY_AND_AN_OUTLIER[:-1] + [TRIPLE_HIGH]),
    ("triple_deviation", [1, 2, 3, 4, 100], [1, 2, 3, 4, 100]),
    ("standardize", [1, 2, 3, 4, 5], [(v - 3) / sample_std([1, 2, 3, 4, 5]) for v in [1, 2, 3, 4, 5]]),
    ("range_standardize", [1, 2, 3, 6], [(v - 3) / 5 for v in [1, 2, 3, 6]]),
    ("range_normalization", [1, 2, 3, 6], [0, 0.2, 0.4, 1]),
    ("percentage_score", [30, 10, 20], [1, 1 / 3, 2 / 3]),
    ("median_extremum-standardize", [1, 2, 3, 4, 100],
     [(v - 3.64) / sample_std([1, 2, 3, 4, 8.2]) for v in [1, 2, 3, 4, 8.2]]),
])
def test_each_step_gives_its_figures(steps, values, expected):
    assert cleaned(values, steps) == pytest.approx(expected, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("steps, values, expected", [
    ("standardize", [7], [nan]),                   # one value has no sample deviation
    ("range_normalization", [4, 4, 4], [nan] * 3),  # a constant column divides zero by zero
    ("percentage_score", [10, 20, 20, nan], [1 / 3, 2.5 / 3, 2.5 / 3, nan]),
    ("median_extremum", [1, 2, nan, 3, 4, 100], [1, 2, nan, 3, 4, 8.2]),
    ("four_point", [1, 2, nan, 3, 4, 100], [1, 2, nan, 3, 4, 5.5]),
])
def test_missing_cells_stay_missing_and_are_skipped_by_the_statistics(steps, values, expected):
    assert np.allclose(cleaned(values, steps), expected, equal_nan=True, rtol=1e-12)


def test_standardizing_first_keeps_the_percentile_scores():
    frame = pd.DataFrame({"a": [3.0, -1.0, 8.0, 3.0, 0.5], "b": [0.1, 0.4, 0.2, 0.3, 0.05]})
    assert_frame_equal(factor_clean(frame, "standardize-percentage_score"), factor_clean(frame, "percentage_score"))


# ---- statistics per column ----------------------------------------------------------------------

SCALES = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 100.0], "b": [0.1, 0.2, 0.3, 0.4, 0.5]})


@pytest.mark.parametrize("steps, a, b", [
    # Each column against its own mean: neither is moved (a pooled mean put every b cell at 10.68).
    ("triple_deviation", [1, 2, 3, 4, 100], [0.1, 0.2, 0.3, 0.4, 0.5]),
    # Each column's own quartiles: a's fence is 5.5 (pooled quartiles clipped a to 2.375).
    ("four_point", [1, 2, 3, 4, 5.5], [0.1, 0.2, 0.3, 0.4, 0.5]),
    ("median_extremum", [1, 2, 3, 4, 8.2], [0.1, 0.2, 0.3, 0.4, 0.5]),
])
def test_columns_of_different_scales_are_cleaned_each_on_its_own(steps, a, b):
    result = factor_clean(SCALES, steps)
    assert result["a"].tolist() == pytest.approx(a) and result["b"].tolist() == pytest.approx(b)


def test_a_missing_cell_in_one_column_leaves_the_other_columns_clipping():
    frame = SCALES.assign(b=[0.1, nan, 0.3, 0.4, 0.5])
    result = factor_clean(frame, "four_point")
    assert result["a"].tolist() == [1, 2, 3, 4, 5.5]
    assert np.allclose(result["b"], [0.1, nan, 0.3, 0.4, 0.5], equal_nan=True)


# ---- row labels, columns and the frame handed back ----------------------------------------------

@pytest.mark.parametrize("index", [["v", "w", "x", "y", "z"], [10, 3, 7, 1, 5], [4, 3, 2, 1, 0],
                                   pd.date_range("2024-01-02", periods=5)])
@pytest.mark.parametrize("steps, expected", [("median_extremum", [1, 2, 3, 4, 8.2]),
                                             ("four_point", [1, 2, 3, 4, 5.5]),
                                             ("triple_deviation", TWENTY_AND_AN_OUTLIER[-5:-1] + [TRIPLE_HIGH])])
def test_clipping_works_by_position_whatever_the_row_labels(index, steps, expected):
    values = [1, 2, 3, 4, 100] if steps != "triple_deviation" else TWENTY_AND_AN_OUTLIER
    labels = list(index) if steps != "triple_deviation" else list(range(100, 116)) + list(index)
    frame = pd.DataFrame({"code": ["c%d" % i for i in range(len(values))], "f": [float(v) for v in values]},
                         index=labels)
    result = factor_clean(frame, steps)
    assert list(result.index) == labels and result["code"].tolist() == frame["code"].tolist()
    assert result["f"].tolist()[-5:] == pytest.approx(expected)


@pytest.mark.parametrize("order", [["code", "pe", "roe"], ["pe", "code", "roe"], ["pe", "roe", "code"]])
def test_set_aside_columns_come_first_untouched(order):
    data = {"code": ["000001.SZ", "600000.SH", "000002.SZ"], "pe": [10.0, 20.0, 30.0], "roe": [0.1, 0.3, 0.2]}
    frame = pd.DataFrame({name: data[name] for name in order})
    result = factor_clean(frame, "standardize")
    assert list(result.columns) == ["code", "pe", "roe"]
    assert result["code"].tolist() == data["code"]
    assert result["pe"].tolist() == pytest.approx([-1, 0, 1]) and result["roe"].tolist() == pytest.approx([-1, 1, 0])


def test_integer_boolean_and_date_columns_are_not_cleaned():
    frame = pd.DataFrame({"count": [1, 2, 300], "flag": [True, False, True], "f": [1.0, 2.0, 3.0],
                          "day": pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"])})
    result = factor_clean(frame, "range_normalization")
    assert list(result.columns) == ["count", "flag", "day", "f"]
    assert_frame_equal(result[["count", "flag", "day"]], frame[["count", "flag", "day"]])
    assert result["f"].tolist() == [0, 0.5, 1]


@pytest.mark.parametrize("steps", [None, ""])
def test_no_steps_give_back_the_very_input(steps):
    frame = pd.DataFrame({"code": ["a"], "f": [1.0]})
    assert factor_clean(frame, steps) is frame


@pytest.mark.parametrize("steps", STEPS + ["-".join(STEPS)])
def test_a_frame_with_no_rows_comes_back_unchanged(steps):
    frame = pd.DataFrame({"code": pd.Series([], dtype=object), "pe": pd.Series([], dtype=float),
                          "roe": pd.Series([], dtype=float)})
    assert_frame_equal(factor_clean(frame, steps), frame)


@pytest.mark.parametrize("steps", STEPS)
def test_the_input_is_left_unchanged(steps):
    frame = pd.DataFrame({"code": list("abcdef"), "f": [1.0, 2.0, nan, 3.0, 4.0, 100.0],
                          "g": [-50.0, 0.2, 0.3, 0.4, 0.5, 0.6]}, index=list("uvwxyz"))
    kept = frame.copy()
    result = factor_clean(frame, steps)
    step_result = getattr(data_scrub, "_" + steps)(df=frame[["f", "g"]])
    assert_frame_equal(frame, kept)
    assert result is not frame and list(step_result.index) == list("uvwxyz")
    assert list(step_result.columns) == ["f", "g"]


# ---- step names ---------------------------------------------------------------------------------

@pytest.mark.parametrize("steps, missing", [
    ("standardize-bogus", "_bogus"), ("standardize-", "_"), ("standardize--percentage_score", "_"),
    ("standardize-Percentage_score", "_Percentage_score"), ("standardize- percentage_score", "_ percentage_score")])
def test_an_unknown_or_empty_step_name_fails_after_the_earlier_steps(monkeypatch, steps, missing):
    ran = []
    real = data_scrub._standardize

    def recording(df):
        ran.append(df.copy())
        return real(df)

    monkeypatch.setattr(data_scrub, "_standardize", recording)
    with pytest.raises(AttributeError, match="has no attribute '%s'" % missing):
        factor_clean(column([1, 2, 3]), steps)
    assert len(ran) == 1 and ran[0]["f"].tolist() == [1, 2, 3]


@pytest.mark.parametrize("call", [
    lambda: factor_clean(column([1])), lambda: factor_clean(column([1]), "standardize", 1),
    lambda: data_scrub._standardize(), lambda: data_scrub._four_point(column([1]), column([1])),
    lambda: factor_clean(column([1]), steps="standardize")])
def test_wrong_argument_counts_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_steps_that_are_not_text_fail_at_the_split():
    with pytest.raises(AttributeError, match="split"):
        factor_clean(column([1]), 5)
