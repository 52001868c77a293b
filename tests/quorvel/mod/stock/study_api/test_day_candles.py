"""day_step_process over the research store's daily bars: one candle per window with trading days, newest
windows first until enough candles are collected, per code for a list."""
import pandas as pd
import pytest

from quorvel.mod.talvo.utils.compat import pd_Panel

FIELDS = ["open", "high", "low", "close", "volume"]
WEEKS = [("2020-02-03 00:00:00", "2020-02-09 23:59:59", 6), ("2020-01-27 00:00:00", "2020-02-02 23:59:59", 6),
         ("2020-01-20 00:00:00", "2020-01-26 23:59:59", 6), ("2020-01-13 00:00:00", "2020-01-19 23:59:59", 6)]
HOLIDAY_WEEK = [WEEKS[1]]


def labels(frame):
    return [day.strftime("%Y-%m-%d") for day in frame.index]


def test_one_daily_request_for_the_span_and_one_calendar_request_per_window(study_api, record_calls):
    prices = record_calls(study_api, "get_price")
    days = record_calls(study_api, "get_trade_days")
    study_api.day_step_process("d", WEEKS, "M2005", FIELDS, False, "pre", 10, False)
    assert prices == [(("M2005", "2020-01-13 00:00:00", "2020-02-09 23:59:59", "1d", FIELDS, False, "pre"),
                       {"bar_count": 0})]
    assert days == [((start, end), {}) for start, end, _ in WEEKS]


@pytest.mark.parametrize("bar_count, weeks", [
    (10, ["2020-01-17", "2020-01-23", "2020-02-07"]),   # the holiday week has no candle
    (3, ["2020-01-17", "2020-01-23", "2020-02-07"]),
    (2, ["2020-01-23", "2020-02-07"]),
    (1, ["2020-01-23", "2020-02-07"]),                  # the first window is never counted
    (0, ["2020-01-23", "2020-02-07"]),
])
def test_the_stop_rule(study_api, record_calls, bar_count, weeks):
    days = record_calls(study_api, "get_trade_days")
    result = study_api.day_step_process("d", WEEKS, "M2005", FIELDS, False, "pre", bar_count, False)
    assert labels(result) == weeks
    # windows after the stop are not even asked about
    assert len(days) == (4 if bar_count >= 3 else 3)


def test_candles_aggregate_the_window_bars(study_api, tables):
    result = study_api.day_step_process("d", WEEKS, "M2009", FIELDS + ["settle", "open_interest", "turnover",
                                                                    "pos_change"], False, None, 10, False)
    daily = tables["daily_futures", "M2009"]
    assert list(result.columns) == FIELDS + ["settle", "open_interest", "turnover"]
    for label, (start, end, _) in zip(result.index, [WEEKS[3], WEEKS[2], WEEKS[0]]):
        bars = daily.loc[start:end]
        assert result.loc[label].tolist() == [
            bars["open"].iloc[0], bars["high"].max(), bars["low"].min(), bars["close"].iloc[-1], bars["volume"].sum(),
            bars["settle"].iloc[-1], bars["open_interest"].iloc[-1], bars["turnover"].sum()]


def test_a_list_counts_each_code_and_stops_all_at_the_first_that_has_enough(study_api):
    # IF2001 expires on 17 January: its only candle lies in the oldest window
    windows = [("2020-01-20 00:00:00", "2020-01-26 23:59:59", 6), ("2020-01-13 00:00:00", "2020-01-19 23:59:59", 6),
               ("2020-01-06 00:00:00", "2020-01-12 23:59:59", 6)]
    result = study_api.day_step_process("d", windows, ["IF2001", "M2005"], FIELDS, False, None, 2, False)
    assert list(result) == ["IF2001", "M2005"]
    assert labels(result["M2005"]) == ["2020-01-17", "2020-01-23"]  # M2005 reached 2 at the second window
    assert labels(result["IF2001"]) == ["2020-01-17"]


def test_a_code_without_bars(study_api):
    listed = study_api.day_step_process("d", WEEKS, ["M2005", "M2003"], FIELDS, False, None, 10, False)
    assert listed["M2003"].shape == (3, 5)
    # IF2001 expired on 17 January
    quiet = study_api.day_step_process("d", WEEKS[:3], ["IF2001"], FIELDS, False, None, 10, False)
    assert isinstance(quiet["IF2001"], pd.DataFrame) and quiet["IF2001"].shape == (0, 0)
    single = study_api.day_step_process("d", WEEKS[:3], "IF2001", FIELDS, False, None, 10, False)
    assert isinstance(single, pd.DataFrame) and single.shape == (0, 0)


def test_no_window_with_trading_days(study_api):
    assert study_api.day_step_process("d", HOLIDAY_WEEK, ["M2005"], FIELDS, False, None, 1, False) == {}
    panel = study_api.day_step_process("d", HOLIDAY_WEEK, ["M2005"], FIELDS, False, None, 1, True)
    assert isinstance(panel, pd_Panel) and panel.shape == (0, 0, 0)
    single = study_api.day_step_process("d", HOLIDAY_WEEK, "M2005", FIELDS, False, None, 1, True)
    assert isinstance(single, pd.DataFrame) and single.empty


def test_panel_only_for_a_list_and_frequency_without_effect(study_api):
    listed = study_api.day_step_process("anything", WEEKS, ["M2005", "M2009"], FIELDS, False, None, 10, True)
    assert isinstance(listed, pd_Panel) and list(listed.minor_axis) == ["M2005", "M2009"]
    single = study_api.day_step_process("d", WEEKS, "M2005", FIELDS, False, None, 10, True)
    other = study_api.day_step_process(None, WEEKS, "M2005", FIELDS, False, None, 10, 1)
    assert isinstance(single, pd.DataFrame) and single.equals(other)
    assert listed["close"]["M2005"].tolist() == single["close"].tolist()


def test_the_single_case_starts_at_the_first_candle_with_rows(study_api):
    # M2003's last bar is on 13 March: the newest window has none, the next starts the collection and the
    # count test begins with the one after it
    windows = [("2020-03-16 00:00:00", "2020-03-22 23:59:59", 6), ("2020-03-09 00:00:00", "2020-03-15 23:59:59", 6),
               ("2020-03-02 00:00:00", "2020-03-08 23:59:59", 6), ("2020-02-24 00:00:00", "2020-03-01 23:59:59", 6)]
    single = study_api.day_step_process("d", windows, "M2003", FIELDS, False, None, 1, False)
    assert labels(single) == ["2020-03-06", "2020-03-13"]
    # in the list case the first window with trading days starts it, empty or not
    listed = study_api.day_step_process("d", windows, ["M2003"], FIELDS, False, None, 1, False)
    assert labels(listed["M2003"]) == ["2020-03-13"]


@pytest.mark.parametrize("date_list, fields, error", [
    ([], FIELDS, IndexError),
    (WEEKS, None, TypeError),
])
def test_failures(study_api, record_calls, date_list, fields, error):
    prices = record_calls(study_api, "get_price")
    with pytest.raises(error):
        study_api.day_step_process("d", date_list, "M2005", fields, False, None, 10, False)
    assert len(prices) == (0 if not date_list else 1)


def test_month_and_year_candles(study_api, tables):
    months = study_api.get_candle_stick_future("M2005", "20200315", "month", FIELDS, bar_count=3)
    assert labels(months) == ["2020-01-23", "2020-02-28", "2020-03-13"]
    daily = tables["daily_futures", "M2005"]
    assert months.loc["2020-02-28", "volume"] == daily.loc["2020-02", "volume"].sum()
    years = study_api.get_candle_stick_future("M2005", "20200315", "year", FIELDS, bar_count=2)
    assert labels(years) == ["2019-12-31", "2020-03-13"]
    assert years.loc["2019-12-31", "open"] == daily.loc["2019", "open"].iloc[0]
