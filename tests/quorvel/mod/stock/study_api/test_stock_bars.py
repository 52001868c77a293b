"""get_price_stock: one frame per code as the data source's history window gives it, everything handed on."""
import pandas as pd
import pytest

from tvquant.utils.exception import TVInvalidArgument


def test_a_text_code_gives_a_one_entry_dictionary_of_the_window(study_api, store, record_calls):
    calls = record_calls(store[1], "history_window")
    data = study_api.get_price_stock("600036.SH", "20200102", "20200110", fields=["close"])
    assert list(data) == ["600036.SH"]
    assert calls == [(("600036.SH", pd.Timestamp("2020-01-10").value, 0, "1d", ["close"], False, "pre",
                       pd.Timestamp("2020-01-02").value), {})]
    assert data["600036.SH"].equals(store[1].history_window(*calls[0][0]))
    assert list(data["600036.SH"].index) == list(pd.bdate_range("2020-01-02", "2020-01-10"))


def test_every_argument_is_handed_on_unchanged(study_api, store, record_calls):
    calls = record_calls(store[1], "history_window")
    data = study_api.get_price_stock(["000002.SZ", "600036.SH", "000002.SZ"], None, "2020-01-10", "1d",
                                     ["close", "volume"], 4, "post")
    assert list(data) == ["000002.SZ", "600036.SH"]
    assert [call[0] for call in calls] == [
        (code, pd.Timestamp("2020-01-10").value, 4, "1d", ["close", "volume"], False, "post", None)
        for code in ("000002.SZ", "600036.SH", "000002.SZ")]
    assert all(len(frame) == 4 for frame in data.values())


def test_fields_are_required(study_api):
    with pytest.raises(TVInvalidArgument, match=r"^Unknown fields: None$"):
        study_api.get_price_stock("600036.SH", "notadate", "20200110")
    assert study_api.get_price_stock([], "20200102", "20200110", fields=[]) == {}


def test_codes_that_are_neither_text_nor_list(study_api):
    with pytest.raises(TVInvalidArgument, match=r"^Unknown inst_id_list type: \('600036.SH',\)$"):
        study_api.get_price_stock(("600036.SH",), "20200102", "20200110", fields=["close"])


@pytest.mark.parametrize("fre_step", ["1D", "5w"])
def test_a_unit_without_loader_is_the_data_source_error(study_api, fre_step):
    with pytest.raises(NotImplementedError):
        study_api.get_price_stock("600036.SH", "20200102", "20200110", fre_step, ["close"])


def test_an_empty_field_list_reaches_the_data_source(study_api, store, record_calls):
    calls = record_calls(store[1], "history_window")
    study_api.get_price_stock("600036.SH", "20200102", "20200103", fields=[])
    assert calls[0][0][4] == []
