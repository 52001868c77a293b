"""get_candle_stick_future over the research store: the period grammar, the minute path with its open candle,
the day path and the calendar path, and the requests each makes of the research price function."""
import pandas as pd
import pytest

from quorvel.mod.talvo.research import study_api as research
from quorvel.mod.talvo.utils.compat import pd_Panel

FIELDS = ["open", "close", "volume"]


def request(codes, end, period, bar_count, is_panel, fields=FIELDS, skip_paused=False, fq="pre"):
    """A recorded call of the research price function as the caller's request makes it."""
    return ((codes, None, end, period, fields, skip_paused, fq), {"bar_count": bar_count, "is_panel": is_panel})


@pytest.mark.parametrize("securities, bar_count", [(None, 0), ("M2005", -1), (["M2005"], -5)])
def test_unsupported_requests_give_none(study_api, record_calls, securities, bar_count):
    calls = record_calls(study_api, "get_price")
    assert study_api.get_candle_stick_future(securities, "20200103", "1d", FIELDS, bar_count=bar_count) is None
    assert calls == []


@pytest.mark.parametrize("fre_step, period", [("d", "1d"), (" d ", "1d"), ("10d", "10d"), ("3d", "3d")])
def test_day_periods_go_to_the_price_function(study_api, record_calls, fre_step, period):
    calls = record_calls(study_api, "get_price")
    result = study_api.get_candle_stick_future("M2005", "20200110", fre_step, FIELDS, bar_count=4)
    assert calls == [request("M2005", "20200110", period, 4, False)]
    assert result.equals(research.get_price("M2005", None, "20200110", period, FIELDS, False, "pre", bar_count=4))


@pytest.mark.parametrize("fre_step", ["10m", "2m", "5x", "x", " w "])
def test_unsupported_periods_give_none(study_api, record_calls, fre_step):
    calls = record_calls(study_api, "get_price")
    assert study_api.get_candle_stick_future("M2005", "20200103", fre_step, FIELDS) is None
    assert calls == []


@pytest.mark.parametrize("fre_step, error", [("Week", ValueError), ("", ValueError), ("1.5d", ValueError),
                                             (5, AttributeError)])
def test_periods_that_do_not_read(study_api, fre_step, error):
    with pytest.raises(error):
        study_api.get_candle_stick_future("M2005", "20200103", fre_step, FIELDS)


def test_a_lone_m_is_one_minute(study_api, frozen, record_calls):
    frozen(study_api, "2020-01-03 10:40")
    calls = record_calls(study_api, "get_price")
    study_api.get_candle_stick_future("M2005", "20200103 10:37", "m", FIELDS, bar_count=2)
    assert calls[-1] == request("M2005", "20200103 10:37", "1m", 2, False)


def test_an_end_after_now_is_the_current_minute_on_the_minute_path_only(study_api, frozen, record_calls):
    frozen(study_api, "2020-01-03 10:35:42")
    calls = record_calls(study_api, "get_price")
    study_api.get_candle_stick_future("M2005", "20200110", "5m", FIELDS, bar_count=2)
    assert calls[-1] == request("M2005", "20200103 10:35:00", "5m", 2, False)
    study_api.get_candle_stick_future("M2005", "20200110", "1d", FIELDS, bar_count=2)
    assert calls[-1] == request("M2005", "20200110", "1d", 2, False)


def test_on_a_boundary_the_candles_are_complete(study_api, frozen, record_calls):
    frozen(study_api, "2020-01-03 12:00")
    calls = record_calls(study_api, "get_price")
    result = study_api.get_candle_stick_future("M2005", "20200103 10:35", "5m", FIELDS, bar_count=3)
    assert calls[-1] == request("M2005", "20200103 10:35", "5m", 3, False)
    assert list(result.index.strftime("%H:%M")) == ["10:25", "10:30", "10:35"]


def test_an_open_candle_ends_with_the_latest_minute(study_api, frozen, record_calls, tables):
    frozen(study_api, "2020-01-03 12:00")
    calls = record_calls(study_api, "get_price")
    result = study_api.get_candle_stick_future("M2005", "20200103 10:37", "5m", FIELDS, bar_count=3)
    assert calls[-2:] == [request("M2005", "20200103 10:37", "1m", 1, False),
                          request("M2005", "20200103 10:35:00", "5m", 2, False)]
    assert list(result.index.strftime("%H:%M")) == ["10:30", "10:35", "10:37"]
    # the trailing row is the one-minute bar itself
    minute = tables["minute_futures", "M2005"].loc["2020-01-03 10:37", FIELDS]
    assert result.iloc[-1].tolist() == minute.tolist()


def test_an_open_candle_with_one_bar_is_the_latest_minute(study_api, frozen, record_calls):
    frozen(study_api, "2020-01-03 12:00")
    calls = record_calls(study_api, "get_price")
    result = study_api.get_candle_stick_future("M2005", "20200103 10:37", "15m", FIELDS, bar_count=1)
    assert calls[-1] == request("M2005", "20200103 10:37", "1m", 1, False)
    assert list(result.index.strftime("%H:%M")) == ["10:37"]


def test_bar_count_zero_asks_for_minus_one_complete_candles(study_api, frozen, record_calls):
    frozen(study_api, "2020-01-03 12:00")
    calls = record_calls(study_api, "get_price")
    result = study_api.get_candle_stick_future("M2005", "20200103 10:37", "5m", FIELDS)
    assert calls[-1] == request("M2005", "20200103 10:35:00", "5m", -1, False)
    assert list(result.index.strftime("%H:%M")) == ["10:37"]  # no complete candle comes back for -1


def test_a_list_of_codes_joins_per_code_and_can_be_a_panel(study_api, frozen):
    frozen(study_api, "2020-01-03 12:00")
    data = study_api.get_candle_stick_future(["M2005", "IF2002"], "20200103 10:37", "5m", FIELDS, bar_count=3)
    assert list(data) == ["M2005", "IF2002"]
    for code in data:
        assert list(data[code].index.strftime("%H:%M")) == ["10:30", "10:35", "10:37"]
    panel = study_api.get_candle_stick_future(["M2005", "IF2002"], "20200103 10:37", "5m", FIELDS, bar_count=3,
                                              is_panel=True)
    assert isinstance(panel, pd_Panel) and list(panel.minor_axis) == ["M2005", "IF2002"]
    assert panel["close"]["IF2002"].tolist() == data["IF2002"]["close"].tolist()


def test_a_tuple_of_codes_on_an_open_candle_gets_the_complete_candles_only(study_api, frozen, monkeypatch):
    frozen(study_api, "2020-01-03 12:00")
    # the research price function answers a tuple with a dictionary, which has no row labels: the minute list
    # is taken for the tuple's first code
    minutes = study_api.get_trade_minutes
    monkeypatch.setattr(study_api, "get_trade_minutes",
                        lambda symbol, start, end_date, count: minutes(symbol[0], start, end_date, count))
    data = study_api.get_candle_stick_future(("M2005",), "20200103 10:37", "5m", FIELDS, bar_count=3)
    assert list(data["M2005"].index.strftime("%H:%M")) == ["10:30", "10:35"]


@pytest.mark.parametrize("end, complete", [
    ("20200103 10:59", True),    # the hour mark is the 60th minute back
    ("20200103 13:59", True),    # sixty minutes without an hour mark
    ("20200103 14:20", False),   # the hour mark 14:00 lies inside
    ("20191231 09:50", False),   # the first twenty minutes of the store, no hour mark
])
def test_sixty_minute_candles(study_api, frozen, record_calls, end, complete):
    frozen(study_api, "2020-01-03 16:00")
    calls = record_calls(study_api, "get_price")
    study_api.get_candle_stick_future("M2005", end, "60m", FIELDS, bar_count=2)
    if complete:
        assert calls[-1] == request("M2005", end, "60m", 2, False)
    else:
        assert calls[-2] == request("M2005", end, "1m", 1, False)
        assert calls[-1][0][3] == "60m" and calls[-1][1] == {"bar_count": 1, "is_panel": False}


def test_without_minute_bars_up_to_the_end_the_complete_candles_are_asked_for(study_api, frozen, record_calls):
    frozen(study_api, "2020-01-03 16:00")
    calls = record_calls(study_api, "get_price")
    result = study_api.get_candle_stick_future("M2005", "20191230 10:37", "5m", FIELDS, bar_count=3)
    assert calls[-1] == request("M2005", "20191230 10:37", "5m", 3, False)
    assert result.empty


@pytest.mark.parametrize("fre_step, windows", [("week", "get_wek_interval"), ("month", "get_mon_interval"),
                                               ("year", "get_yea_interval")])
def test_calendar_periods_fold_the_reversed_windows(study_api, record_calls, fre_step, windows):
    calls = record_calls(study_api, "day_step_process")
    result = study_api.get_candle_stick_future(["M2005"], "20200207", fre_step, FIELDS, bar_count=3)
    expected_windows = getattr(study_api, windows)("20200207", 3)[::-1]
    assert calls == [(("d", expected_windows, ["M2005"], FIELDS, False, "pre", 3, False), {})]
    assert isinstance(result, dict) and list(result) == ["M2005"]


def test_week_candles_across_the_holiday_week(study_api, tables):
    # the week of 27 January 2020 did not trade: four windows give three candles, each labelled with the
    # last day of its week that has a bar
    result = study_api.get_candle_stick_future("M2005", "20200207", "week", ["open", "high", "low", "close",
                                                                            "volume", "pos_change"], bar_count=4)
    assert list(result.index) == [pd.Timestamp(d) for d in ("2020-01-17", "2020-01-23", "2020-02-07")]
    assert list(result.columns) == ["open", "high", "low", "close", "volume"]
    daily = tables["daily_futures", "M2005"]
    for label, (first, last) in zip(result.index, [("2020-01-13", "2020-01-17"), ("2020-01-20", "2020-01-26"),
                                                   ("2020-02-03", "2020-02-09")]):
        week = daily.loc[first:last]
        assert result.loc[label].tolist() == [week["open"].iloc[0], week["high"].max(), week["low"].min(),
                                              week["close"].iloc[-1], week["volume"].sum()]
