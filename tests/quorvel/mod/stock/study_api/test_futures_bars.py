"""get_price_future over the research store: frequency, code and field checks, the volume correction of three
commodity exchanges before 2020-01-02, trading dates of night bars and the shapes of the result."""
import numpy as np
import pandas as pd
import pytest

from quorvel.mod.stock.utils.const import FUTURES_DAILY_FIELDS, FUTURES_MINUTE_FIELDS
from quorvel.mod.talvo.utils.compat import pd_Panel
from quorvel.mod.talvo.utils.pyvalid import ArgumentValidationError
from tvquant.utils.exception import TVInvalidArgument


def refused(message):
    return pytest.raises(TVInvalidArgument, match="^{}$".format(__import__("re").escape(message)))


@pytest.mark.parametrize("fre_step", ["1d", "10d", "1m", "60m", " 2d"])
def test_frequencies_that_pass(study_api, fre_step):
    frame = study_api.get_price_future("M2005", "20200102", "20200103", fre_step, ["close"])
    assert list(frame.columns) == ["close"]


@pytest.mark.parametrize("fre_step", ["1D", "d", "0d", "-5m", "1.5d", "5w", "1M", "m"])
def test_frequencies_refused_with_the_whole_text(study_api, fre_step):
    with refused("Unsupported fre_step: {}".format(fre_step)):
        study_api.get_price_future("M2005", "20200102", "20200103", fre_step)


def test_an_empty_frequency_has_no_unit(study_api):
    with pytest.raises(IndexError):
        study_api.get_price_future("M2005", "20200102", "20200103", "")


def test_a_number_as_frequency_is_refused_before_the_body(study_api, monkeypatch):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError("the body ran")

    monkeypatch.setattr(study_api, "data_proxy", Untouchable())
    with pytest.raises(ArgumentValidationError, match="fre_step"):
        study_api.get_price_future("M2005", "20200102", "20200103", 5)


def test_codes_that_are_neither_text_nor_list(study_api):
    with pytest.raises(ArgumentValidationError):
        study_api.get_price_future(("M2005",), "20200102", "20200103", "1d")
    with refused("Unknown symbol_list type: None"):  # None passes the argument check
        study_api.get_price_future(None, "20200102", "20200103", "1d")


def test_an_unknown_code_is_refused_after_the_codes_before_it(study_api, store, record_calls):
    calls = record_calls(store[1], "history_window")
    with refused("Unknown symbol_list: XX9999"):
        study_api.get_price_future(["M2005", "XX9999", "M2009"], "20200102", "20200103", "1d")
    assert [call[0][0] for call in calls] == ["M2005"]


@pytest.mark.parametrize("fre_step, fields, message", [
    ("1d", ["close", "out_size"], "Unknown fields: ['out_size']"),
    ("1m", ["close", "settle"], "Unknown fields: ['settle']"),
    ("1d", [], "fields can not be empty"),
    ("1d", ["calendar_date"], "fields can not be empty"),
])
def test_field_checks(study_api, fre_step, fields, message):
    with refused(message):
        study_api.get_price_future("M2005", "20200102", "20200103", fre_step, fields)


@pytest.mark.parametrize("fre_step, standard", [("1d", FUTURES_DAILY_FIELDS), ("1m", FUTURES_MINUTE_FIELDS)])
def test_no_fields_reads_every_standard_field_but_the_trade_date(study_api, fre_step, standard):
    frame = study_api.get_price_future("M2005", "20200102", "20200103", fre_step)
    assert list(frame.columns) == standard[1:]
    assert len(standard) == (31 if fre_step == "1d" else 11)


def test_the_trade_date_is_read_first_and_dropped(study_api, store, record_calls):
    calls = record_calls(store[1], "history_window")
    frame = study_api.get_price_future("M2005", "20200102", "20200103", "1d", ["close", "trade_date"])
    assert list(frame.columns) == ["close"]
    assert calls[0][0][4] == ["trade_date", "close"]


def test_the_history_window_is_asked_with_eight_positional_arguments(study_api, store, record_calls):
    calls = record_calls(store[1], "history_window")
    study_api.get_price_future("M2005", "20191231", "2020-01-03 15:00", "5m", ["close"], True, "pre", 7)
    study_api.get_price_future("M2005", "", None, "1d", ["close"], bar_count=3)
    assert calls[0] == (("M2005", pd.Timestamp("2020-01-03 15:00").value, 7, "5m", ["trade_date", "close"], True,
                         "pre", pd.Timestamp("2019-12-31").value), {})
    assert calls[1] == (("M2005", None, 3, "1d", ["trade_date", "close"], False, None, None), {})


def test_calendar_dates_follow_the_trade_time(study_api):
    frame = study_api.get_price_future("M2005", "2019-12-31 14:58", "2019-12-31 21:02", "1m",
                                       ["close", "calendar_date"])
    assert list(frame.columns) == ["close", "calendar_date"]
    dates = dict(zip(frame.index.strftime("%H:%M"), frame["calendar_date"]))
    # 14:59 is its own day; 21:01 belongs to the next trading date, past the New Year holiday
    assert dates["14:59"] == pd.Timestamp("2019-12-31").date()
    assert dates["21:01"] == pd.Timestamp("2020-01-02").date()
    assert dates["21:02"] == pd.Timestamp("2020-01-02").date()


VOLUME_CASES = [
    # code, fq, volume on 2019-12-31, volume on 2020-01-02
    ("M2005", "pre", 50.5, 101.0),     # Dalian: halved before 2020-01-02
    ("M2005", None, 101.0, 101.0),
    ("M2005", "post", 101.0, 101.0),
    ("IF2002", "pre", 101.0, None),    # another exchange: never
]


@pytest.mark.parametrize("code, fq, before, after", VOLUME_CASES)
def test_volume_correction_at_the_2020_boundary(study_api, code, fq, before, after):
    frame = study_api.get_price_future(code, "20191231", "20200102", "1d", ["volume"], fq=fq)
    assert frame.loc["2019-12-31", "volume"] == before
    if after is not None:
        assert frame.loc["2020-01-02", "volume"] == after


def test_the_volume_like_fields_halve_and_the_others_do_not(study_api, tables):
    fields = ["volume", "turnover", "open_interest", "pos_change", "close", "settle"]
    frame = study_api.get_price_future("M2005", "20191225", "20200106", "1d", fields, fq="pre")
    stored = tables["daily_futures", "M2005"].loc["2019-12-25":"2020-01-06", fields]
    early = frame.index < "2020-01-02"
    assert early.any() and (~early).any()
    for field in fields:
        expected = stored[field].where(~early | (field in ("close", "settle")), stored[field] / 2)
        assert frame[field].tolist() == expected.tolist(), field


def test_asking_for_close_alone_halves_nothing(study_api):
    assert (study_api.get_price_future("M2005", "20191231", "20191231", "1d", ["close"], fq="pre").equals(
        study_api.get_price_future("M2005", "20191231", "20191231", "1d", ["close"])))


def test_minute_bars_halve_up_to_the_boundary(study_api, tables):
    frame = study_api.get_price_future("M2005", "2019-12-31 14:55", "2020-01-02 09:35", "1m", ["volume"], fq="pre")
    stored = tables["minute_futures", "M2005"].loc["2019-12-31 14:55":"2020-01-02 09:35", "volume"]
    early = stored.index < pd.Timestamp("2020-01-02")
    assert frame["volume"].tolist() == list(np.where(early, stored / 2, stored))
    assert early.sum() == 11 and (~early).sum() == 5  # 14:55-15:00 and the night 21:01-21:05; 09:31-09:35


def test_shapes_of_the_result(study_api):
    one = study_api.get_price_future("M2005", "20200102", "20200103", "1d", ["close"], is_panel=True)
    assert isinstance(one, pd.DataFrame)
    listed = study_api.get_price_future(["M2005"], "20200102", "20200103", "1d", ["close"])
    assert list(listed) == ["M2005"] and listed["M2005"].equals(one)
    panel = study_api.get_price_future(["M2005", "M2009"], "20200102", "20200103", "1d", ["close", "volume"],
                                       is_panel=1)
    assert isinstance(panel, pd_Panel)
    assert list(panel.items) == ["close", "volume"] and list(panel.minor_axis) == ["M2005", "M2009"]
    assert panel["close"]["M2009"].equals(
        study_api.get_price_future("M2009", "20200102", "20200103", "1d", ["close"])["close"].rename("M2009"))


def test_an_empty_list_reads_nothing_and_checks_no_fields(study_api, store, record_calls):
    calls = record_calls(store[1], "history_window")
    assert study_api.get_price_future([], "20200102", "20200103", "1d", ["bogus"]) == {}
    panel = study_api.get_price_future([], "20200102", "20200103", "1d", ["bogus"], is_panel=True)
    assert isinstance(panel, pd_Panel) and panel.shape == (0, 0, 0)
    assert calls == []


def test_keys_are_the_codes_as_written_and_empty_windows_are_kept(study_api):
    data = study_api.get_price_future(["M2009", "M2005", "M2009"], "20180102", "20180105", "1d", ["close"])
    assert list(data) == ["M2009", "M2005"]
    assert all(frame.empty and list(frame.columns) == ["close"] for frame in data.values())


def test_errors_of_the_data_source_reach_the_caller(study_api):
    # an option's daily table is keyed by "date": the history loader cannot find "trade_date"
    with pytest.raises(ValueError, match="'trade_date' is not in list"):
        study_api.get_price_future("10002001", "20200102", "20200103", "1d", ["close"])
