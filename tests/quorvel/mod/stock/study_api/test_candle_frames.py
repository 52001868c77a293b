"""Frame helpers of the candles: relabelling minute candles to their closing time, and one candle folded from
the daily bars of a window."""
import numpy as np
import pandas as pd
import pytest


def minutes_frame(*labels, values=None):
    index = pd.DatetimeIndex([pd.Timestamp(label) for label in labels])
    values = values if values is not None else [float(i + 1) for i in range(len(labels))]
    return pd.DataFrame({"close": values}, index=index)


def labels_of(frame):
    return [label.strftime("%H:%M:%S") for label in frame.index]


@pytest.mark.parametrize("labels, end_dt, expected", [
    # rows before the last move on when their minute ends in 4 or 9; the last row only moves at 14:59
    (["2020-01-02 10:04", "2020-01-02 10:09", "2020-01-02 10:14"], "20200102 10:15",
     ["10:05:00", "10:10:00", "10:14:00"]),
    (["2020-01-02 10:03", "2020-01-02 10:04", "2020-01-02 10:05"], "20200102 10:15",
     ["10:03:00", "10:05:00", "10:05:00"]),
    (["2020-01-02 11:29:30", "2020-01-02 13:04"], "20200102 13:05", ["11:30:00", "13:04:00"]),
    (["2020-01-02 10:04:30", "2020-01-02 13:04"], "20200102 13:05", ["10:05:30", "13:04:00"]),
    (["2020-01-02 14:54", "2020-01-02 14:59"], "20200102 15:00", ["14:55:00", "15:00:00"]),
    (["2020-01-02 14:59", "2020-01-02 21:04"], "20200102 21:05", ["15:00:00", "21:04:00"]),
    # a single row is the last row
    (["2020-01-02 10:04"], "20200102 10:05", ["10:04:00"]),
    (["2020-01-02 14:59"], "20200102", ["15:00:00"]),
])
def test_labels_move_to_the_closing_minute(study_api, labels, end_dt, expected):
    assert labels_of(study_api.operate_index(minutes_frame(*labels), end_dt)) == expected


@pytest.mark.parametrize("end_dt, moved", [
    ("20180101", True),          # a bare date is midnight
    ("20200102 15:00", True),
    ("20200102 14:59", False),   # hour 14
    ("20200102 14:30", False),   # hour 14
    ("20200102 16:59", False),   # minute 59
    ("20200102 13:00", True),
])
def test_the_last_row_at_1459_moves_only_when_the_end_is_neither_hour_14_nor_minute_59(study_api, end_dt, moved):
    frame = minutes_frame("2020-01-02 14:58", "2020-01-02 14:59")
    assert labels_of(study_api.operate_index(frame, end_dt))[-1] == ("15:00:00" if moved else "14:59:00")


def test_moved_labels_carry_the_row_at_or_before_them(study_api):
    frame = minutes_frame("2020-01-02 10:04", "2020-01-02 10:05", "2020-01-02 10:09", "2020-01-02 10:12",
                          values=[1.0, 2.0, 3.0, 4.0])
    result = study_api.operate_index(frame, "20200102 10:12")
    # 10:04 becomes 10:05 and takes 10:05's own row; 10:09 becomes 10:10 and takes 10:09's row
    assert labels_of(result) == ["10:05:00", "10:05:00", "10:10:00", "10:12:00"]
    assert result["close"].tolist() == [2.0, 2.0, 3.0, 4.0]
    assert frame.index[0] == pd.Timestamp("2020-01-02 10:04")  # the caller's frame is left alone


def test_one_minute_mode_adds_a_closing_copy_and_drops_the_first_row(study_api):
    frame = minutes_frame("2020-01-02 14:57", "2020-01-02 14:58", "2020-01-02 14:59", values=[1.0, 2.0, 3.0])
    result = study_api.operate_index(frame, "20200102 15:00", True)
    assert labels_of(result) == ["14:58:00", "14:59:00", "15:00:00"]
    assert result["close"].tolist() == [2.0, 3.0, 3.0]
    # labels ending in 4 or 9 stay as they are in one-minute mode
    kept = study_api.operate_index(minutes_frame("2020-01-02 10:04", "2020-01-02 10:09"), "20200102 10:10", True)
    assert labels_of(kept) == ["10:04:00", "10:09:00"]
    not_qualifying = study_api.operate_index(frame, "20200102 14:59", oneminute=True)
    assert labels_of(not_qualifying) == ["14:57:00", "14:58:00", "14:59:00"]


def test_an_empty_frame_comes_back_unchanged(study_api):
    empty = pd.DataFrame({"close": []}, index=pd.DatetimeIndex([]))
    assert study_api.operate_index(empty, "20200102") is empty
    assert study_api.operate_index(empty, "20200102", True) is empty


DAILY = pd.DataFrame(
    {"open": [10.0, 11.0, 12.0], "high": [10.5, 13.0, 12.5], "low": [9.0, 10.5, 8.5], "close": [10.2, 11.5, 12.1],
     "settle": [10.1, 11.4, 12.0], "open_interest": [100, 120, 90], "volume": [5, 7, 9],
     "turnover": [50.5, 70.25, 90.0], "amount": [1.0, 2.0, 3.0], "pos_change": [1, 2, 3]},
    index=pd.DatetimeIndex(["2020-01-06", "2020-01-07", "2020-01-08"]))


def test_a_candle_aggregates_each_field_by_its_rule(study_api):
    fields = ["close", "open", "high", "low", "settle", "open_interest", "volume", "turnover", "amount",
              "pos_change", "close"]
    candle = study_api.generate_pd_data(DAILY, fields)
    assert list(candle.index) == [pd.Timestamp("2020-01-08")]
    assert list(candle.columns) == ["close", "open", "high", "low", "settle", "open_interest", "volume", "turnover"]
    assert candle.iloc[0].to_dict() == {"close": 12.1, "open": 10.0, "high": 13.0, "low": 8.5, "settle": 12.0,
                                        "open_interest": 90, "volume": 21, "turnover": 210.75}
    assert candle["volume"].dtype == np.int64 and candle["close"].dtype == np.float64


def test_reductions_skip_missing_values(study_api):
    frame = pd.DataFrame({"high": [np.nan, 3.0, 2.0], "low": [np.nan, 3.0, 2.0], "volume": [np.nan, 4.0, 5.0],
                          "open": [np.nan, 1.0, 1.0]}, index=pd.DatetimeIndex(["2020-01-06", "2020-01-07",
                                                                                 "2020-01-08"]))
    candle = study_api.generate_pd_data(frame, ["high", "low", "volume", "open"])
    assert candle.iloc[0]["high"] == 3.0 and candle.iloc[0]["low"] == 2.0 and candle.iloc[0]["volume"] == 9.0
    assert np.isnan(candle.iloc[0]["open"])  # the first bar's own value
    all_missing = study_api.generate_pd_data(frame.iloc[:1], ["high", "volume"])
    assert np.isnan(all_missing.iloc[0]["high"]) and all_missing.iloc[0]["volume"] == 0.0


def test_float_sums_are_the_frame_library_sums(study_api):
    rng = np.random.default_rng(7)
    for rows in (3, 9, 40, 129, 300):
        frame = pd.DataFrame({"turnover": rng.random(rows) * 1e7},
                             index=pd.date_range("2019-01-01", periods=rows, freq="D"))
        assert study_api.generate_pd_data(frame, ["turnover"]).iloc[0]["turnover"] == frame["turnover"].sum()


def test_an_empty_window_gives_an_empty_frame(study_api):
    result = study_api.generate_pd_data(DAILY.iloc[:0], ["close"])
    assert isinstance(result, pd.DataFrame) and result.shape == (0, 0)


def test_a_missing_handled_field_is_the_frame_library_key_error(study_api):
    with pytest.raises(KeyError):
        study_api.generate_pd_data(DAILY[["close"]], ["close", "high"])
