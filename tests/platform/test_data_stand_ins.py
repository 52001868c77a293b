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
    loader = HistoryLoader(store, "dividends", record_calls=True)
    answer = loader.history(*args, include_now=True)
    assert list(answer["index"]) == [ns(d) for d in index] and answer["index"].dtype == np.int64
    assert list(answer["data"]["close"]) == closes
    assert loader.calls == [(tuple(args) + (None,) * (9 - len(args)), {"include_now": True})]
    assert store.asked == [("X", args[1])]


def test_history_without_fields_answers_every_field_but_the_time():
    answer = HistoryLoader(Store(), None).history("X", ns("2024-01-08"), 1, 1, None, False, None)
    assert list(answer["data"]) == ["close", "is_paused", "factor"]


def test_history_keeps_no_record_of_calls_unless_asked():
    loader = HistoryLoader(Store(), None)
    for _ in range(3):
        loader.history("X", ns("2024-01-08"), 2, 1, ["close"], False, None)
    assert loader.calls is None


FIELDS = ["trade_date", "open", "close", "is_paused", "factor"]
DAY = 86400 * 10**9


def bars(rows, seed):
    """`rows` daily bars: a price walk, a factor that steps up now and then, runs of paused bars."""
    rng = np.random.default_rng(seed)
    data = np.zeros((rows, len(FIELDS)))
    data[:, 0] = ns("2020-01-02") + DAY * np.arange(rows)
    data[:, 1] = np.round(10 + np.cumsum(rng.normal(0, 0.1, rows)), 2)
    data[:, 2] = data[:, 1] + 0.01
    data[:, 3] = (np.convolve(rng.random(rows) < 0.08, np.ones(4), "same") > 0).astype(float)
    data[:, 4] = np.cumprod(np.where(rng.random(rows) < 0.02, 1.25, 1.0))
    return data


def whole_table_window(data, end, bar_count, step, fields, skip_paused, fq, start=None):
    """The window as the whole table gives it (times as integer nanoseconds): every row up to the end (from the start when no count is given),
    the paused ones left out when asked, every step-th counted back from the last, then the last count."""
    times = data[:, 0].astype("int64")  # compared as the integers they are
    rows = data[times <= end] if end is not None else data
    if start is not None and not bar_count:
        rows = rows[rows[:, 0].astype("int64") >= start]
    if skip_paused:
        rows = rows[rows[:, 3] != 1]
    rows = rows[::-1][::max(step, 1)][::-1]
    if bar_count:
        rows = rows[-bar_count:]
    rows = rows.copy()
    if fq in ("pre", "post") and len(rows):
        scale = rows[:, 4] / rows[-1, 4] if fq == "pre" else rows[:, 4]
        rows[:, 1] *= scale
        rows[:, 2] *= scale
    return rows[:, 0].astype("int64"), {name: rows[:, FIELDS.index(name)] for name in fields}


class OpenedStore:
    """A bar store over opened read-only tables on disk, by code (as the system's store hands them out)."""
    fields = FIELDS

    def __init__(self, tables):
        self.tables = tables

    def get_bars(self, order_book_id, dt):
        return self.tables[order_book_id]


@pytest.fixture
def on_disk(tmp_path):
    """Two tables of 500 rows in chunks of 64 (the last rows held in memory by the library), opened read-only."""
    import bcolz
    data = {}
    for code, seed in (("A", 1), ("B", 2)):
        data[code] = bars(500, seed)
        bcolz.carray(data[code], rootdir=str(tmp_path / code), chunklen=64).flush()
    opened = {code: bcolz.open(str(tmp_path / code), mode="r") for code in data}
    assert all(table.chunklen == 64 and len(table.chunks) == 7 for table in opened.values())
    return data, OpenedStore(opened)


def day(data, row):
    return int(data[row, 0])


@pytest.mark.parametrize("case", [
    # (end row or None, bar count, step, skip paused, adjustment, start row)
    (100, 20, 1, False, None, None), (63, 20, 1, False, "pre", None), (70, 20, 1, True, "post", None),
    (64, 1, 1, False, None, None), (499, 20, 1, False, "pre", None), (460, 90, 1, True, None, None),
    (300, 250, 1, False, None, None), (200, 500, 1, True, "pre", None), (10, 30, 1, False, None, None),
    (499, 12, 5, True, None, None), (130, 7, 15, False, "pre", None), (250, None, 1, False, None, 100),
    (250, 0, 3, True, "post", 40), (None, 20, 1, False, None, None), (None, None, 1, True, None, None),
    (300, None, 1, False, None, None), (127, None, 1, False, None, 127), (127, None, 1, False, None, 128),
    (300, 20, 1, False, None, 290),
])
def test_history_windows_read_from_chunks_match_the_whole_table(on_disk, case):
    data, store = on_disk
    end_row, count, step, skip, fq, start_row = case
    loader = HistoryLoader(store, None)
    for code in ("A", "B", "A"):  # the same chunk numbers of another table are never taken for this one's
        table = data[code]
        end = None if end_row is None else day(table, end_row)
        start = None if start_row is None else day(table, start_row)
        answer = loader.history(code, end, count, step, ["close", "open"], skip, fq, start)
        index, expected = whole_table_window(table, end, count, step, ["close", "open"], skip, fq, start)
        np.testing.assert_array_equal(answer["index"], index)
        for name in ("close", "open"):
            np.testing.assert_allclose(answer["data"][name], expected[name], rtol=1e-12)


@pytest.mark.parametrize("end_offset, count", [(0, 20), (-1, 20), (DAY // 2, 3), (-10 * DAY, 5)])
def test_history_ends_between_and_before_rows(on_disk, end_offset, count):
    data, store = on_disk
    table = data["A"]
    end = day(table, 200) + end_offset
    answer = HistoryLoader(store, None).history("A", end, count, 1, ["close"], False, None)
    index, expected = whole_table_window(table, end, count, 1, ["close"], False, None)
    assert list(answer["index"]) == list(index) and list(answer["data"]["close"]) == list(expected["close"])
    before = HistoryLoader(store, None).history("A", day(table, 0) - 1, count, 1, ["close"], False, None)
    assert len(before["index"]) == 0 and before["data"]["close"].shape == (0,)


@pytest.mark.parametrize("row", [100, 480])  # in a kept chunk, in the rows the library holds
@pytest.mark.parametrize("fq", [None, "pre"])
def test_history_answers_are_copies_the_caller_may_change(on_disk, row, fq):
    data, store = on_disk
    loader = HistoryLoader(store, None)
    first = loader.history("A", day(data["A"], row), 5, 1, ["close"], False, fq)
    first["data"]["close"][:] = -1.0
    again = loader.history("A", day(data["A"], row), 5, 1, ["close"], False, fq)
    assert (again["data"]["close"] > 0).all()
    assert (store.tables["A"][:][:, 2] > 0).all()


class CountedTable:
    """A 2-D table that records the rows read from it and refuses to be read whole (as a whole-table
    conversion would), so a window shows how much of the table it read."""

    def __init__(self, data):
        self.data = data
        self.ndim, self.shape = 2, data.shape
        self.rows_read = 0

    def __len__(self):
        return len(self.data)

    def __getitem__(self, key):
        if isinstance(key, tuple):  # a cell the search compares
            return self.data[key]
        rows = self.data[key]
        self.rows_read += len(rows)
        return rows

    def __array__(self, *args, **kwargs):
        raise AssertionError("the whole table was read")


@pytest.mark.parametrize("count, skip, most", [(20, False, 20), (20, True, 80), (1, False, 1)])
def test_history_reads_only_the_window(count, skip, most):
    data = bars(5000, 3)
    table = CountedTable(data)
    store = OpenedStore({"A": table})
    answer = HistoryLoader(store, None).history("A", day(data, 4000), count, 1, ["close"], skip, "pre")
    assert len(answer["index"]) == count
    assert count <= table.rows_read <= most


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


# ---- corporate actions by day, against a walk over the records -------------------------------------------------

ACTION_DAYS = [
    ("600000.SH", "2023-07-19"),  # book closure of the cash dividend
    ("600000.SH", "2023-07-20"),  # its ex-date
    ("000001.SZ", "2024-06-13"), ("000001.SZ", "2024-06-14"),
    ("600519.SH", "2024-03-20"),  # a split's ex-date
    ("600519.SH", "2024-03-19"),
    ("000858.SZ", "2024-05-22"),  # a stock dividend's ex-date
    ("601318.SH", "2023-11-14"),  # suspended
    ("LATE.SZ", "2024-06-03"),  # its first listing day
    ("600000.SH", "2023-01-03"),  # the calendar's first day
    ("NOSUCH.SZ", "2024-06-14"),  # no tables
]


def day_forms(text):
    day = pd.Timestamp(text)
    return [day.date(), day.to_pydatetime().replace(hour=15), day + pd.Timedelta("14h59min30s"), text,
            day.tz_localize("Asia/Shanghai") + pd.Timedelta("1h")]


def walked_on_ex_date(store, kind, code, dt):
    day = pd.Timestamp(dt).normalize().value
    return [record for record in store._table(kind, code) if record.ex_date.value == day]


def walked_dividend(store, code, date):
    day = pd.Timestamp(date).normalize()
    for record in store.dividends(code):
        if record.book_closure_date == day:
            return record.amount, record.ex_date.date()
    return None


class SplitCalls:
    """A data source that notes the days the proxy asks splits for."""

    def __init__(self, feed):
        self._dividends, self.feed, self.days = feed._dividends, feed, []

    def get_split(self, code, dt):
        self.days.append(dt)
        return self.feed.get_split(code, dt)


@pytest.mark.parametrize("code, text", ACTION_DAYS)
def test_actions_by_day_agree_with_a_walk_over_the_records(session_feed, code, text):
    feed = session_feed.feed
    store = DividendStore(data_path=session_feed.data_path)
    source = SplitCalls(feed)
    proxy = DataProxy(source)
    for when in day_forms(text) * 2:  # the second round reads what the first kept
        for kind, ask in [("dividends", store.get_dividends_with_ex_date), ("splits", store.get_splits_with_ex_date),
                          ("stock_dividends", store.get_stock_dividends_with_ex_date)]:
            walked = walked_on_ex_date(store, kind, code, when)
            assert ask(code, when) == (walked if kind == "dividends" else walked[0] if walked else None)
        record = proxy.get_dividend_by_book_date(code, when)
        assert (None if record is None else (record.amount, record.ex_date)) == walked_dividend(store, code, when)
        assert proxy.get_split_by_ex_date(code, when) == feed.get_split(code, pd.Timestamp(when).normalize())
        assert source.days[-1] == pd.Timestamp(when).normalize() and type(source.days[-1]) is pd.Timestamp
        assert source.days[-1].tz == pd.Timestamp(when).tz


def test_the_days_asked_hold_each_kind_of_action(session_feed):
    store = DividendStore(data_path=session_feed.data_path)
    found = {kind for code, text in ACTION_DAYS for kind in ("dividends", "splits", "stock_dividends")
             if walked_on_ex_date(store, kind, code, text)}
    assert found == {"dividends", "splits", "stock_dividends"}
    assert [code for code, text in ACTION_DAYS if walked_dividend(store, code, text)] == ["600000.SH", "000001.SZ"]


def test_day_lookups_follow_a_table_replaced_or_grown():
    store = DividendStore(records={}, data_path="/nonexistent")
    first = DividendRecord(pd.Timestamp("2024-01-03"), pd.Timestamp("2024-01-04"), pd.Timestamp("2024-01-05"), 0.5)
    later = DividendRecord(pd.Timestamp("2024-01-08"), pd.Timestamp("2024-01-09"), pd.Timestamp("2024-01-10"), 0.7)
    store._tables[("dividends", "A")] = [first]
    assert store.get_dividends_with_ex_date("A", datetime.date(2024, 1, 4)) == [first]
    assert store.get_dividends_with_ex_date("A", datetime.date(2024, 1, 9)) == []
    store._tables[("dividends", "A")].append(later)
    assert store.get_dividends_with_ex_date("A", datetime.date(2024, 1, 9)) == [later]
    store._tables[("dividends", "A")] = [later]
    assert store.get_dividends_with_ex_date("A", datetime.date(2024, 1, 4)) == []
    found = store.get_dividends_with_ex_date("A", datetime.date(2024, 1, 9))
    found.append(first)  # the answer is the caller's own list
    assert store.get_dividends_with_ex_date("A", datetime.date(2024, 1, 9)) == [later]
