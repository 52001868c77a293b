"""get_trade_minutes and minute_step_process over the research store's minute bars."""
import pandas as pd
import pytest

from quorvel.mod.talvo.utils.compat import pd_Panel

FIELDS = ["open", "close", "volume"]


def times(values):
    return [pd.Timestamp(v).strftime("%m-%d %H:%M") for v in values]


@pytest.mark.parametrize("symbol, start, count, expected", [
    ("M2005", None, 5, ["01-03 10:33", "01-03 10:34", "01-03 10:35", "01-03 10:36", "01-03 10:37"]),
    ("M2005", "", 2, ["01-03 10:36", "01-03 10:37"]),
    (["M2005", "IF2002"], None, 1, ["01-03 10:37"]),          # a list: its first code
    ("M2005", "20200103 10:35", 1, ["01-03 10:35", "01-03 10:36", "01-03 10:37"]),  # a start: count ignored
])
def test_trade_minutes(study_api, symbol, start, count, expected):
    minutes = study_api.get_trade_minutes(symbol, start, "20200103 10:37", count)
    assert isinstance(minutes, list) and all(isinstance(m, pd.Timestamp) for m in minutes)
    assert times(minutes) == expected


def test_trade_minutes_ask_for_the_open_of_one_minute_bars(study_api, record_calls):
    calls = record_calls(study_api, "get_price")
    study_api.get_trade_minutes("M2005", None, "20200103 10:37", 5)
    study_api.get_trade_minutes("M2005", "20200103 10:30", "20200103 10:37", 5)
    assert calls == [(("M2005", None, "20200103 10:37", "1m", ["open"]),
                      {"skip_paused": False, "fq": "pre", "bar_count": 5}),
                     (("M2005", "20200103 10:30", "20200103 10:37", "1m", ["open"]),
                      {"skip_paused": False, "fq": "pre"})]


def test_no_minutes_is_none_and_no_codes_an_index_error(study_api):
    assert study_api.get_trade_minutes("M2005", None, "20191230 15:00", 5) is None
    with pytest.raises(IndexError):
        study_api.get_trade_minutes([], None, "20200103 10:37", 5)


def test_an_open_five_minute_candle_is_completed_by_a_shorter_period(study_api, record_calls):
    calls = record_calls(study_api, "get_price")
    result = study_api.minute_step_process("M2005", "5m", FIELDS, False, "pre", "20200103 10:37", 5, 3, "m", False)
    periods = [(call[0][1:4], call[1]) for call in calls if call[0][4] != ["open"]]
    # the boundary 10:35 is met after three minutes: a three-minute period over the last five minutes, then two
    # complete candles ending a minute before the boundary
    assert periods == [((pd.Timestamp("2020-01-03 10:33").to_pydatetime(), pd.Timestamp("2020-01-03 10:37"), "3m"),
                        {"bar_count": 0}),
                       ((None, pd.Timestamp("2020-01-03 10:34").to_pydatetime(), "5m"), {"bar_count": 2})]
    assert list(result.index.strftime("%H:%M")) == ["10:30", "10:35", "10:37"]


def test_a_newest_minute_on_a_boundary_leaves_no_partial_candle(study_api, record_calls):
    calls = record_calls(study_api, "get_price")
    result = study_api.minute_step_process("M2005", "5m", FIELDS, False, "pre", "20200103 10:40", 5, 3, "m", False)
    assert [call[0][3] for call in calls if call[0][4] != ["open"]] == ["5m"]
    assert calls[-1][0][2] == "20200103 10:40" and calls[-1][1] == {"bar_count": 2}
    assert list(result.index.strftime("%H:%M")) == ["10:35", "10:40"]


def test_a_list_of_codes_joins_every_partial_row_per_code(study_api, monkeypatch):
    relabelled = []

    def relabel(frame, end_dt):
        relabelled.append((list(frame.index.strftime("%H:%M")), end_dt))
        return frame.iloc[-1:]

    monkeypatch.setattr(study_api, "operate_index", relabel)
    data = study_api.minute_step_process(["M2005", "IF2002"], "5m", FIELDS, False, "pre", "20200103 10:37", 5, 3,
                                         "m", False)
    assert list(data) == ["M2005", "IF2002"]
    # the complete candles up to 10:34, then the rows of the three-minute request (every third minute back
    # from 10:37 in the research store's reading)
    assert relabelled == [(["10:29", "10:34", "10:34", "10:37"], "20200103 10:37")] * 2
    assert all(list(frame.index.strftime("%H:%M")) == ["10:37"] for frame in data.values())
    panel = study_api.minute_step_process(["M2005", "IF2002"], "5m", FIELDS, False, "pre", "20200103 10:37", 5, 3,
                                          "m", True)
    assert isinstance(panel, pd_Panel) and list(panel.items) == FIELDS and list(panel.minor_axis) == list(data)


def test_a_tuple_gives_none(study_api, monkeypatch):
    minutes = study_api.get_trade_minutes
    monkeypatch.setattr(study_api, "get_trade_minutes",
                        lambda symbol, start_date, end_date, count: minutes(symbol[0], start_date, end_date, count))
    assert study_api.minute_step_process(("M2005",), "5m", FIELDS, False, "pre", "20200103 10:37", 5, 3, "m",
                                         False) is None


def test_without_minute_bars_only_the_complete_candles_come_back(study_api, record_calls):
    calls = record_calls(study_api, "get_price")
    result = study_api.minute_step_process("M2005", "5m", FIELDS, False, "pre", "20191230 15:00", 5, 3, "m", False)
    assert calls[-1] == (("M2005", None, "20191230 15:00", "5m", FIELDS, False, "pre"), {"bar_count": 2})
    assert result.empty
