"""Listed securities, dividend records, option codes and ticks over the research store."""
import math

import numpy as np
import pandas as pd
import pytest

ALL_CODES = {"M2003", "M2005", "M2009", "IF2001", "IF2002", "IF2003", "600036.SH", "000002.SZ", "601398.SH",
             "10002001", "10002002", "10002003", "10002004", "10002005", "10002006"}


# ---- securities ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("ty", [None, ""])
def test_every_type_without_a_type(study_api, ty):
    frame = study_api.get_all_securities(ty, "20200110")
    assert set(frame.index) == ALL_CODES
    assert frame.index.name == "symbol"
    assert {"start_date", "end_date", "type", "order_book_id"} <= set(frame.columns)
    assert study_api.get_all_securities(date="20200110").equals(frame)


def test_one_type(study_api):
    frame = study_api.get_all_securities("com_futures", "20200110")
    assert list(frame.index) == ["M2003", "M2005", "M2009"] and set(frame["type"]) == {"com_futures"}


@pytest.mark.parametrize("date, listed", [
    ("20200313", True),              # M2003's last day
    ("2020-03-13 14:30", True),      # a time of day: that day's midnight
    ("20200316", False),             # the day after it
    ("20190315", True),              # its first day
    ("20190314", False),
])
def test_both_listing_bounds_count(study_api, date, listed):
    assert ("M2003" in study_api.get_all_securities("com_futures", date).index) is listed


def test_a_left_out_date_is_the_trading_day_before_now_or_the_run_date(study_api, frozen, make_env):
    frozen(study_api, "2020-03-16 10:00")   # the trading day before is 13 March, M2003's last
    assert "M2003" in study_api.get_all_securities("com_futures").index
    make_env(current_dt="2020-03-17 09:31")  # the day before is 16 March
    assert "M2003" not in study_api.get_all_securities("com_futures").index


def test_no_instrument_of_the_type_gives_an_empty_frame_keyed_by_symbol(study_api):
    frame = study_api.get_all_securities("bond_futures", "20200110")
    assert frame.empty and frame.index.name == "symbol"


# ---- dividends -------------------------------------------------------------------------------------------------

def test_dividend_records_by_code(study_api):
    frame = study_api.get_dividend_information(["600036.SH", "601398.SH", "000002.SZ"], "20190101", "20201231")
    assert frame.index.name == "ex_date"
    assert list(frame.columns) == ["symbol", "cash_dividends", "give_stock", "transfer_stock"]
    rows = [(day.strftime("%Y-%m-%d"),) + tuple(values) for day, values in zip(frame.index, frame.values.tolist())]
    assert rows[:3] == [("2019-07-11", "600036.SH", 0.94, 0.0, 1.0),   # split ratio 0.5: one share more
                        ("2020-03-02", "600036.SH", 0.0, 0.2, 0.0),    # no split: ratio 1 gives 0
                        ("2019-07-11", "000002.SZ", 1.045, 0.0, 0.0)]
    # a stored ratio of 0 gives an infinite transfer; the row is kept
    assert rows[3][:4] == ("2019-08-15", "000002.SZ", 0.0, 0.0) and math.isinf(rows[3][4])
    assert len(rows) == 4


def test_the_bounds_and_the_field_order(study_api):
    frame = study_api.get_dividend_information("600036.SH", "2019-07-11", "2020-03-01",
                                               ["transfer_stock", "allotment_price", "cash_dividends"])
    assert list(frame.columns) == ["symbol", "transfer_stock", "allotment_price", "cash_dividends"]
    assert frame.values.tolist() == [["600036.SH", 1.0, 0.0, 0.94]]
    assert frame.equals(study_api.get_dividend_information(["600036.SH"], "2019-07-11", "2020-03-01",
                                                           ["transfer_stock", "allotment_price", "cash_dividends"]))


def test_two_codes_on_one_ex_date(study_api):
    frame = study_api.get_dividend_information(["000002.SZ", "600036.SH"], "20190711", "20190711")
    assert list(frame.index) == [pd.Timestamp("2019-07-11")] * 2
    assert frame["symbol"].tolist() == ["000002.SZ", "600036.SH"]


@pytest.mark.parametrize("codes", [[], ["601398.SH"]])
def test_no_records(study_api, codes):
    frame = study_api.get_dividend_information(codes, "20190101", "20201231", ["give_stock", "cash_dividends"])
    assert frame.empty and list(frame.columns) == ["symbol", "give_stock", "cash_dividends"]
    assert frame.index.name == "ex_date"


def test_an_unknown_field_is_the_frame_library_error(study_api):
    with pytest.raises(KeyError):
        study_api.get_dividend_information("600036.SH", "20190101", "20201231", ["bonus"])


# ---- options ---------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("date, rows", [
    # the day before 3 January is the 2nd: no trade for 10002004, no bar of that day for 10002005, no record
    # at all for 10002006; a name without the pattern keeps its code with no month
    ("20200103", [("10002001", "12"), ("10002002", "2012"), ("10002003", None)]),
    # a Monday reads the Friday before
    ("2020-01-06 09:00", [("10002001", "12"), ("10002002", "2012"), ("10002003", None), ("10002004", "3"),
                          ("10002005", "6")]),
    # nothing traded before the calendar's first day
    ("20191101", []),
])
def test_option_codes(study_api, date, rows):
    frame = study_api.get_option_code(date)
    assert list(frame.columns) == ["symbol", "month"]
    assert [tuple(row) for row in frame.itertuples(index=False)] == rows


def test_option_codes_for_the_run_or_now(study_api, frozen, make_env):
    frozen(study_api, "2020-01-03 10:00")
    assert study_api.get_option_code()["symbol"].tolist() == ["10002001", "10002002", "10002003"]
    make_env(current_dt="2020-01-06 09:31")
    assert len(study_api.get_option_code()) == 5


# ---- ticks ------------------------------------------------------------------------------------------------------

def test_ticks_as_one_long_table(study_api, tables):
    frame = study_api.get_tick(["000002.SZ", "600036.SH"], "2020-01-02 09:30", "2020-01-02 09:30:09",
                               ["current", "volume"])
    assert list(frame.columns) == ["id_stock", "trade_date", "current", "volume"]
    assert isinstance(frame.index, pd.RangeIndex)
    assert frame["id_stock"].tolist() == ["000002.SZ"] * 4 + ["600036.SH"] * 4
    stored = tables["tick", "600036.SH"].loc["2020-01-02 09:30":"2020-01-02 09:30:09"]
    assert frame["current"].tolist()[4:] == stored["current"].tolist()
    assert list(frame["trade_date"][4:]) == list(stored.index)


def test_one_code_and_no_code(study_api):
    frame = study_api.get_tick("600036.SH", "20200102", "20200103", ["current"])
    assert set(frame["id_stock"]) == {"600036.SH"} and len(frame) == 12
    assert study_api.get_tick([], "20200102", "20200103", ["current"]) is None


def test_dates_are_converted_only_when_both_are_given(study_api, monkeypatch):
    asked = []
    proxy = study_api.data_proxy
    real = proxy.get_ticks
    monkeypatch.setattr(proxy, "get_ticks", lambda *args: asked.append(args) or real(*args))
    study_api.get_tick("600036.SH", "20200102", "20200103", ["current"])
    study_api.get_tick("600036.SH", "20200102", None, ["current"])
    assert asked[0] == ("600036.SH", pd.Timestamp("2020-01-02"), pd.Timestamp("2020-01-03"), ["current"])
    assert asked[1] == ("600036.SH", "20200102", None, ["current"])
