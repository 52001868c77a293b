"""The stand-ins of the package's data modules outside the system: the history loader, the dividend store and the
data proxy."""
import datetime
import math

import numpy as np
import pandas as pd
import pytest

from quorvel.mod.stock.data.data_proxy import DataProxy, time_digits
from quorvel.mod.stock.data.dividend_store import DividendRecord, DividendStore, write_table
from quorvel.mod.stock.data.history_loader import HistoryLoader


def ns(text):
    return pd.Timestamp(text).value


# ---- history loader ------------------------------------------------------------------------------------------

class Store:
    fields = ["trade_date", "close", "is_paused", "factor"]

    def __init__(self):
        days = ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"]
        self.rows = np.array([[float(ns(d)), c, p, f] for d, c, p, f in zip(
            days, [10.0, 11.0, 12.0, 6.5, 7.0], [0, 0, 1, 0, 0], [1.0, 1.0, 1.0, 2.0, 2.0])])
        self.asked = []

    def get_bars(self, order_book_id, dt):
        self.asked.append((order_book_id, dt))
        return self.rows


@pytest.mark.parametrize("args, index, closes", [
    (("X", ns("2024-01-05"), 2, 1, ["close"], False, None), ["2024-01-04", "2024-01-05"], [12.0, 6.5]),
    (("X", ns("2024-01-08"), 2, 1, ["close"], True, None), ["2024-01-05", "2024-01-08"], [6.5, 7.0]),
    (("X", ns("2024-01-08"), 3, 1, ["close"], True, None), ["2024-01-03", "2024-01-05", "2024-01-08"],
     [11.0, 6.5, 7.0]),
    (("X", ns("2024-01-08"), None, 2, ["close"], False, None, ns("2024-01-03")), ["2024-01-04", "2024-01-08"],
     [12.0, 7.0]),
    (("X", ns("2024-01-08"), 2, 1, ["close"], False, "pre"), ["2024-01-05", "2024-01-08"], [6.5, 7.0]),
    (("X", ns("2024-01-05"), 3, 1, ["close"], False, "pre"), ["2024-01-03", "2024-01-04", "2024-01-05"],
     [5.5, 6.0, 6.5]),
    (("X", ns("2024-01-05"), 2, 1, ["close"], False, "post"), ["2024-01-04", "2024-01-05"], [12.0, 13.0]),
    (("X", ns("2024-01-01"), 2, 1, ["close"], False, "pre"), [], []),
])
def test_history_windows(args, index, closes):
    store = Store()
    loader = HistoryLoader(store, "dividends")
    answer = loader.history(*args, include_now=True)
    assert list(answer["index"]) == [ns(d) for d in index] and answer["index"].dtype == np.int64
    assert list(answer["data"]["close"]) == closes
    assert loader.calls == [(tuple(args) + (None,) * (9 - len(args)), {"include_now": True})]
    assert store.asked == [("X", args[1])]


def test_history_without_fields_answers_every_field_but_the_time():
    answer = HistoryLoader(Store(), None).history("X", ns("2024-01-08"), 1, 1, None, False, None)
    assert list(answer["data"]) == ["close", "is_paused", "factor"]


# ---- dividend store ------------------------------------------------------------------------------------------

def test_dividend_tables_round_trip(tmp_path):
    write_table(str(tmp_path), "dividends", "A", [("2024-01-03", "2024-01-04 10:00", "2024-01-05", 0.5)])
    write_table(str(tmp_path), "splits", "A", [("2024-01-08", 0.5)])
    write_table(str(tmp_path), "stock_dividends", "B", [("2024-01-08", 0.3)])
    store = DividendStore(data_path=str(tmp_path))
    [dividend] = store.get_dividends_with_ex_date("A", datetime.datetime(2024, 1, 4, 15))
    assert dividend == (pd.Timestamp("2024-01-03"), pd.Timestamp("2024-01-04"), pd.Timestamp("2024-01-05"), 0.5)
    assert store.get_dividends_with_ex_date("A", "2024-01-05") == []
    assert store.get_splits_with_ex_date("A", "2024-01-08").split_ratio == 0.5
    assert store.get_splits_with_ex_date("B", "2024-01-08") is None
    assert store.get_stock_dividends_with_ex_date("B", "2024-01-08").dividend_ratio == 0.3
    assert store.dividends("C") == [] and store.get_pre_with_symbol("A", 0, 1) == []


# ---- data proxy ----------------------------------------------------------------------------------------------

class Source:
    def __init__(self):
        from quorvel.mod.stock.model import Instrument
        self.instrument_dict = {"A": Instrument({"order_book_id": "A", "type": "stock"})}
        self.calendar = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04"])
        self._dividends = DividendStore(records={}, data_path="/nonexistent")
        self._dividends._tables[("dividends", "A")] = [
            DividendRecord(pd.Timestamp("2024-01-03"), pd.Timestamp("2024-01-04"), pd.Timestamp("2024-01-05"), 0.5)]
        self.bars = []

    def get_bar(self, instrument, dt, frequency):
        self.bars.append((instrument.order_book_id, dt, frequency))
        if pd.Timestamp(dt) < pd.Timestamp("2024-01-02"):
            return {}
        return {"trade_date": float(ns("2024-01-03 14:59:30")), "close": 10.0}

    def get_trading_calendar(self):
        return self.calendar

    def get_pre_trade_date(self, dt):
        earlier = self.calendar[self.calendar < pd.Timestamp(dt).normalize()]
        return earlier[-1] if len(earlier) else None

    def get_pre_close_price(self, instrument, dt):
        return 9.5

    def get_split(self, code, dt):
        return 2.0 if pd.Timestamp(dt) == pd.Timestamp("2024-01-04") else None


def test_data_proxy_bars_carry_time_digits():
    source = Source()
    proxy = DataProxy(source)
    bar = proxy.get_bar("A", datetime.datetime(2024, 1, 3, 15), "1d")
    assert bar._data["trade_date"] == 20240103145930 and bar.close == 10.0
    assert proxy.get_bar("A", datetime.datetime(2024, 1, 1), "1d") is None
    assert proxy.get_bar("A", None) is None and proxy.get_bar("Z", datetime.datetime(2024, 1, 3)) is None
    assert source.bars == [("A", datetime.datetime(2024, 1, 3, 15), "1d"), ("A", datetime.datetime(2024, 1, 1), "1d")]
    assert time_digits(ns("1999-12-31 23:59:59")) == 19991231235959


def test_data_proxy_dates_and_corporate_actions():
    proxy = DataProxy(Source())
    assert list(proxy.get_trading_dates("2024-01-03", "2024-01-10")) == list(pd.DatetimeIndex(["2024-01-03", "2024-01-04"]))
    assert proxy.get_previous_trading_date(datetime.date(2024, 1, 4)) == pd.Timestamp("2024-01-03")
    assert proxy.get_previous_trading_date(datetime.date(2024, 1, 2)) == pd.Timestamp("2024-01-01")
    record = proxy.get_dividend_by_book_date("A", datetime.date(2024, 1, 3))
    assert record.amount == 0.5 and record.ex_date == datetime.date(2024, 1, 4)
    assert proxy.get_dividend_by_book_date("A", datetime.date(2024, 1, 4)) is None
    assert proxy.get_split_by_ex_date("A", datetime.date(2024, 1, 4)) == 2.0
    assert proxy.get_prev_close("A", datetime.datetime(2024, 1, 4), "1d") == 9.5
    assert math.isnan(proxy.get_prev_close("Z", datetime.datetime(2024, 1, 4), "1d"))
