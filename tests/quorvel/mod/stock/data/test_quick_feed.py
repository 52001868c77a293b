"""quorvel.mod.stock.data.quick_feed: the one data source of the process, read over the session store (the sample
store of the demo plus the edge-case tables of `support.feed_store`). Construction across processes is in
test_quick_feed_process.py."""
import datetime
import math
import os
import re
import time

import numpy as np
import pandas as pd
import pytest

from support.feed_store import ns

NAN = float("nan")
INT64_MIN = -9223372036854775808


@pytest.fixture
def feed(session_feed):
    return session_feed.feed


def inst(feed, code):
    return feed.instrument_dict[code]


def same(a, b):
    return (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b)) or a == b


# ---- construction --------------------------------------------------------------------------------------------

STORES = [("stock_d", "daily"), ("stock_m", "minute"), ("stock_k", "tick"), ("futures_d", "daily_futures"),
          ("futures_m", "minute_futures"), ("fund_d", "daily_fund"), ("fund_m", "minute"), ("repo_d", "daily_repo"),
          ("repo_m", "minute_repo"), ("option_d", "daily_option"), ("option_m", "minute_option")]


def kind_of(store):
    return (store.bz if hasattr(store, "bz") else store._bz).name


def test_stores_loaders_and_readers_are_built_per_key_in_order(feed):
    from quorvel.mod.stock.data.equity_bar_store import StockBarColumnStore, StockTickColumnStore
    from quorvel.mod.stock.data.history_loader import HistoryLoader
    assert [(key, kind_of(store)) for key, store in feed._frequncy_bars.items()] == STORES
    assert type(feed._frequncy_bars["stock_k"]) is StockTickColumnStore
    assert all(type(s) is StockBarColumnStore for k, s in feed._frequncy_bars.items() if k != "stock_k")
    assert feed._frequncy_bars["stock_m"] is not feed._frequncy_bars["fund_m"]
    assert list(feed._frequncy_loader) == [key for key, _ in STORES]
    for key, loader in feed._frequncy_loader.items():
        assert type(loader) is HistoryLoader
        assert loader.store is feed._frequncy_bars[key] and loader.dividends is feed._dividends
    assert [(name, reader._bz.name) for name, reader in feed._extra_reader.items()] == [
        (n, n) for n in ("index_stocks", "symbol_industry", "concept_stocks", "industry_stocks", "index_weight",
                         "mtss", "money_flow", "fund_net_value")]


@pytest.mark.parametrize("letter, value, expected", [
    ("d", datetime.datetime(2024, 6, 4, 14, 30), ns("2024-06-04")),
    ("m", datetime.datetime(2024, 6, 4, 14, 30), ns("2024-06-04 14:30")),
    ("t", datetime.datetime(2024, 6, 4, 14, 30, 0, 7), ns("2024-06-04 14:30:00.000007")),
    ("d", pd.Timestamp("2024-06-04 14:30:00.000000005"), ns("2024-06-04")),
    ("m", pd.Timestamp("2024-06-04 14:30:00.000000005"), ns("2024-06-04") + 52200 * 10**9 + 5),
    ("d", "2024-06-04 23:59", ns("2024-06-04")),
    ("m", datetime.date(2024, 6, 4), ns("2024-06-04")),
    ("d", datetime.datetime(1969, 12, 31, 23, 0), ns("1969-12-31")),
    ("d", pd.Timestamp("1969-12-31 23:00:00.000000001"), ns("1969-12-31")),
    ("m", pd.Timestamp("1969-12-31 23:00:00.000000001"), ns("1969-12-31 23:00:00.000000001")),
    ("d", pd.Timestamp("2024-06-04 14:30").as_unit("s"), ns("2024-06-04")),
    ("d", pd.Timestamp("2024-06-04 01:30", tz="Asia/Shanghai"), pd.Timestamp("2024-06-04", tz="Asia/Shanghai").value),
    ("m", pd.Timestamp("2024-06-04 01:30", tz="Asia/Shanghai"), ns("2024-06-03 17:30")),
    ("d", pd.NaT, INT64_MIN),
    ("d", None, INT64_MIN), ("m", None, INT64_MIN), ("t", None, INT64_MIN),
])
def test_time_key_converters(feed, letter, value, expected):
    got = feed._frequncy_dt_normal[letter](value)
    assert type(got) is int and got == expected


def test_caches_were_fetched_once_into_the_feed_directory(session_feed):
    feed = session_feed.feed
    assert feed._path == os.path.join(str(session_feed.info_path), "stock")
    assert sorted(os.listdir(feed._path)) == ["instruments.pk", "trading_dates.bcolz"]
    assert session_feed.requests == {"trading_dates": 1, "instruments": 1}
    assert [int(d.strftime("%Y%m%d")) for d in feed.get_trading_calendar()] == session_feed.calendar


# ---- the instrument catalogue --------------------------------------------------------------------------------

def test_instrument_caches_live_eight_hours_and_the_frame_for_ever(feed, monkeypatch):
    first, frame = feed.instrument_dict, feed.instruments_df
    assert feed.instrument_dict is first and feed._instruments is feed._instruments
    assert list(first) == [i.order_book_id for i in feed.get_all_instruments()]
    now = time.time()
    monkeypatch.setattr(time, "time", lambda: now + 28801)
    renewed = feed.instrument_dict
    assert renewed is not first and list(renewed) == list(first)
    # The stores' live view reads the renewed dictionary; the frame stays.
    assert feed._instruments_dict["600000.SH"] is renewed["600000.SH"]
    assert feed._frequncy_bars["stock_d"].instrument_dict.get("600000.SH") is renewed["600000.SH"]
    assert feed.instruments_df is frame


def test_date_instryments_bounds_are_inclusive(feed):
    codes = set(feed.date_instryments(datetime.datetime(2024, 6, 3)).order_book_id)
    assert {"NANCLOSE.SZ", "LATE.SZ", "600000.SH"} <= codes
    assert "ALLNAN.SZ" not in codes


@pytest.mark.parametrize("code, ty, expected", [
    ("600519", None, "600519.SH"),
    ("600519", "FUTURE", "600519.FUT"),
    ("600519", "INDX", "600519.IDX"),
    ("600000.XSHG", None, "600000.SH"),
    ("00000", None, "600000.SH"),    # the first of several matches in frame order
    ("999999", None, "999999"),
    ("SH600000", None, "SH600000"),  # letters belong to the core
    ("abc", None, "abc"),            # no digits: the code itself
    ("", None, ""),
])
def test_normalize_instryment(feed, code, ty, expected):
    assert feed.normalize_instryment(code, ty) == expected


def normalized_by_search(feed, code, ty=None):
    """The code core found by the host's regular-expression search, completed from the catalogue."""
    found = re.search(r"[a-z,A-Z]*\d+", code)
    if found is None:
        return code
    frame = feed.instruments_df
    for candidate, kind in zip(frame["order_book_id"].tolist(), frame["type"].tolist()):
        wanted = kind not in ("FUTURE", "INDX") if ty is None else kind == ty
        if wanted and isinstance(candidate, str) and found.group(0) in candidate:
            return candidate
    return code


@pytest.mark.parametrize("code", [
    "600519", "SH600000", "sh600000", "a,600000", ",600000", "X2406", "5X2406", "RB2410", "rb2410", "RB", "B24",
    "x.2406", "600000.XSHG", "00000", "abc", "", ",,,", "a b 7", "A1B2", "ab,cd", "x²3", "中文600036", "R٠B2410",
    "٦٠٠٥١٩", "６０００００", "RB2410١", "é5", "_204001",
    "a" * 50 + "1", "a" * 50 + ".113050",
])
@pytest.mark.parametrize("ty", [None, "FUTURE", "stock", "futures"])
def test_normalize_instryment_finds_the_core_the_search_finds(feed, code, ty):
    assert feed.normalize_instryment(code, ty) == normalized_by_search(feed, code, ty)


def test_a_code_that_is_not_text_fails_as_the_search_fails(feed):
    with pytest.raises(TypeError):
        feed.normalize_instryment(b"600519")
    with pytest.raises(TypeError):
        feed.normalize_instryment(600519)


# A megabyte-long code took the backtracking search minutes; one pass takes well under the subprocess time-out.
LONG_CODES = """
import pandas as pd
from quorvel.mod.stock.data.quick_feed import QuickFeed


class Catalogue:
    instruments_df = pd.DataFrame({"order_book_id": ["600000.SH", "ab1.SH"], "type": ["stock", "stock"]})


letters = "a" * 1_000_000
for code in (letters, "," * 500_000 + "Z" * 500_000, letters + "1", "x" * 1_000_000 + ".ab1", letters + "." + letters):
    found = QuickFeed.normalize_instryment(Catalogue(), code)
    print(found if len(found) < 100 else "the code itself" if found == code else "another long text")
"""


def test_a_long_code_without_digits_is_answered_in_one_pass(run_python):
    result = run_python(LONG_CODES, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["the code itself"] * 3 + ["ab1.SH", "the code itself"]


def test_de_list_date_and_field_conversions(feed):
    never = pd.Timestamp("2200-01-01")
    assert feed._get_de_list_date(never) is never
    assert feed._get_de_list_date(pd.Timestamp("2024-06-11")) == pd.Timestamp("2024-06-07")
    record = {"a": "12", "b": "x", "c": "5", "d": "y"}
    assert feed._convert_int(record, {"a": 0, "b": 0}) is record
    feed._convert_percentage(record, {"c": (0.0, 100), "d": (0.0, 100)})
    assert record == {"a": 12, "b": 0, "c": 0.05, "d": 0.0}
    with pytest.raises(KeyError):
        feed._convert_int({}, {"a": 0})
    with pytest.raises(ZeroDivisionError):
        feed._convert_percentage({"a": "1"}, {"a": (0.0, 0)})


# ---- bar lookup and instrument kinds -------------------------------------------------------------------------

@pytest.mark.parametrize("code, kind", [
    ("600000.SH", "stock"), ("000300.SH", "stock"), ("113050.SH", "stock"), ("510300.SH", "fund"),
    ("510050.SH", "fund"), ("RB2405", "futures"), ("5X2406", "futures"), ("10004000.SH", "option"),
    ("204001.SH", "repo"),
])
def test_rough_kind(feed, code, kind):
    assert feed.get_symbol_type_rough(code) == kind


def test_kinds_are_compared_by_the_value_their_members_give(feed, monkeypatch):
    # A member whose class gives its own `value` is read through it, as any member is.
    import enum
    from quorvel.mod.stock.data import quick_feed

    class Relabelled(enum.Enum):
        ANY = "not a kind"
        value = enum.property(lambda self: feed.instrument_dict["600000.SH"].type)

    assert feed.get_symbol_type_rough("600000.SH") == "stock"
    monkeypatch.setattr(quick_feed, "INST_TYPE_IN_OPTION_ACCOUNT", frozenset([Relabelled.ANY]))
    assert feed.get_symbol_type_rough("600000.SH") == "option"
    assert feed._convert_to_type_bar_obj("600000.SH", "d") is feed._frequncy_bars["option_d"]


def test_an_unknown_code_is_named(feed):
    with pytest.raises(AttributeError, match="NOSUCH.SZ"):
        feed.get_symbol_type_rough("NOSUCH.SZ")
    with pytest.raises(AttributeError, match="NOSUCH.SZ"):
        feed.get_bar(type("I", (), {"order_book_id": "NOSUCH.SZ"})(), datetime.datetime(2024, 6, 3), "1d")


@pytest.mark.parametrize("code, letter, key", [
    ("600000.SH", "d", "stock_d"), ("600000.SH", "m", "stock_m"), ("600000.SH", "k", "stock_k"),
    ("510300.SH", "m", "fund_m"), ("RB2405", "m", "futures_m"), ("204001.SH", "d", "repo_d"),
    ("10004000.SH", "d", "option_d"), ("RB2405", "k", None), ("510300.SH", "k", None), ("600000.SH", "w", None),
])
def test_store_and_loader_routing(feed, code, letter, key):
    store = feed._convert_to_type_bar_obj(code, letter)
    loader = feed._covert_to_type_loader_obj(code, letter)
    if key is None:
        assert store is None and loader is None
    else:
        assert store is feed._frequncy_bars[key] and loader is feed._frequncy_loader[key]


@pytest.mark.parametrize("code, dt, frequency, field, expected", [
    ("600000.SH", "2024-06-04 15:00", "1d", "trade_date", ns("2024-06-04")),
    ("600000.SH", datetime.datetime(2024, 6, 4, 10, 0), "5m", "trade_date", ns("2024-06-04 10:00")),
    ("600000.SH", datetime.datetime(2024, 6, 4, 10, 0, 30), "1m", "trade_date", ns("2024-06-04 10:00")),
    ("510050.SH", "2024-06-03", "1d", "close", 2.6),  # the fund kind's own daily table
    ("LATE.SZ", "2024-06-01", "1d", None, None),      # before the first bar: nothing in force
])
def test_get_bar_reads_the_bar_in_force(feed, code, dt, frequency, field, expected):
    bar = feed.get_bar(inst(feed, code), dt, frequency)
    if field is None:
        assert bar == {}
    else:
        assert bar[field] == expected


@pytest.mark.parametrize("code, frequency", [("600000.SH", "1w"), ("600000.SH", ""), ("RB2405", "1k")])
def test_bar_reads_without_a_store_are_not_implemented(feed, code, frequency):
    for call in (lambda: feed.get_bar(inst(feed, code), "2024-06-04", frequency),
                 lambda: feed.get_offset_bars(code, ns("2024-06-04"), frequency)):
        with pytest.raises(NotImplementedError) as raised:
            call()
        assert raised.value.args == ()


@pytest.mark.parametrize("index_dt, offset, day", [
    ("2024-06-03", 0, "2024-06-03"), ("2024-06-03", 1, "2024-06-04"), ("2024-06-03 12:00", 0, "2024-06-03"),
    ("2024-06-03 12:00", -1, "2024-06-03"), ("2024-06-04", 1, "2024-06-04"), ("2024-06-04", 5, "2024-06-04"),
    ("2024-06-01", 0, "2024-06-03"), ("2024-06-04", -3, "2024-06-03"),
])
def test_get_offset_bars_clamps_to_the_rows(feed, index_dt, offset, day):
    bar = feed.get_offset_bars("LATE.SZ", ns(index_dt), "1d", offset)
    assert list(bar)[:2] == ["trade_date", "open"] and bar["trade_date"] == ns(day)


def test_get_futures_info_takes_the_first_contract_of_the_variety(feed):
    assert feed.get_futures_info("RB", datetime.date(2024, 1, 2)) == {
        "symbol": "RB", "name": "螺纹钢", "commission": 0.0001, "margin_rate": 0.1, "contract_multiplier": 10,
        "exchange": "SHFE", "unit": 1.0}
    assert feed.get_futures_info("XX", datetime.date(2024, 1, 2)) is None


# ---- history windows -----------------------------------------------------------------------------------------

class RecordingLoader:
    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer or {"index": np.array([ns("2024-06-03"), ns("2024-06-04")]),
                                 "data": {"close": np.array([1.0, 2.0])}}

    def history(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer


@pytest.fixture
def loader(feed, monkeypatch):
    double = RecordingLoader()
    for key in ("stock_d", "stock_m", "stock_k"):
        monkeypatch.setitem(feed._frequncy_loader, key, double)
    return double


def test_history_window_passes_its_values_unchanged(feed, loader):
    frame = feed.history_window("600000.SH", "2024-06-04", 2, "15m", ["close"], True, "pre", "2024-06-01")
    assert loader.calls == [(("600000.SH", "2024-06-04", 2, 15, ["close"], True, "pre", "2024-06-01", None), {})]
    assert list(frame.close) == [1.0, 2.0] and frame.index.dtype == "datetime64[ns]"
    assert list(frame.index) == [pd.Timestamp("2024-06-03"), pd.Timestamp("2024-06-04")]
    assert feed.history_window("600000.SH", 1, 0, "1d", ["close"], False, None, df=False) is loader.answer["data"]
    feed.history_window("600000.SH", 1, 0, "1k", ["close"], False, None, fq_date=7)
    assert loader.calls[-1][0][3] == 1 and loader.calls[-1][0][8] == 7


def test_history_bars_and_date_range_bars_convert_times(feed, loader):
    stock = inst(feed, "600000.SH")
    feed.history_bars(stock, 5, "1d", ["close"], datetime.datetime(2024, 6, 4, 14, 30))
    feed.history_bars(stock, 5, "15m", ["close"], "2024-06-04 14:30", True, True, "post", "2024-01-02 10:00")
    feed.date_range_bars(stock, "2024-06-03 10:00", "2024-06-04 14:30", "1d", ["close"], include_now=True)
    assert loader.calls == [
        (("600000.SH", ns("2024-06-04"), 5, 1, ["close"], False, None), {"fq_date": INT64_MIN, "include_now": False}),
        (("600000.SH", ns("2024-06-04 14:30"), 5, 15, ["close"], True, "post"),
         {"fq_date": ns("2024-01-02 10:00"), "include_now": True}),
        (("600000.SH", ns("2024-06-04"), None, 1, ["close"], False, None, ns("2024-06-03")), {"fq_date": None}),
    ]


@pytest.mark.parametrize("frequency, error", [("1k", NotImplementedError), ("xw", NotImplementedError),
                                              ("xd", ValueError), ("d", ValueError)])
def test_history_reads_refuse_what_they_cannot_route_or_step(feed, loader, frequency, error):
    stock = inst(feed, "600000.SH")
    for call in (lambda: feed.history_bars(stock, 5, frequency, ["close"], "2024-06-04"),
                 lambda: feed.date_range_bars(stock, "2024-06-03", "2024-06-04", frequency, ["close"])):
        with pytest.raises(error):
            call()
    assert loader.calls == []


def test_history_window_over_the_store_adjusts_by_the_factor(feed):
    frame = feed.history_window("600519.SH", ns("2024-03-21"), 3, "1d", ["close", "factor"], False, "pre")
    raw = feed.history_window("600519.SH", ns("2024-03-21"), 3, "1d", ["close", "factor"], False, None)
    assert list(frame.index) == list(pd.DatetimeIndex(["2024-03-19", "2024-03-20", "2024-03-21"]))
    # The split halves the price on its ex-date; the pre-adjusted series carries the earlier close halved.
    assert raw.factor.iloc[1] == 2 * raw.factor.iloc[0]
    assert frame.close.iloc[0] == pytest.approx(raw.close.iloc[0] / 2)
    assert list(frame.close.iloc[1:]) == list(raw.close.iloc[1:])


# ---- extra tables --------------------------------------------------------------------------------------------

def test_extra_tables_read_as_frames_indexed_by_date(feed):
    every = feed.extra_bars("mtss", "600000.SH")
    assert list(every.columns) == feed._extra_reader["mtss"].fields[1:]
    assert every.index.dtype == "datetime64[ns]" and list(every.index) == list(
        pd.DatetimeIndex(["2024-06-03", "2024-06-04", "2024-06-05"]))
    assert feed.extra_bars("mtss", "600000.SH", ("fin_value",)).equals(every)
    fields = ["fin_value"]
    picked = feed.extra_bars("mtss", "600000.SH", fields)
    assert fields == ["fin_value"] and list(picked.columns) == fields and list(picked.fin_value) == [1, 2, 3]
    last = feed.extra_history_bars("mtss", "600000.SH", ["cost"], 2, "2024-06-04 10:00")
    assert list(last.index) == list(pd.DatetimeIndex(["2024-06-03", "2024-06-04"])) and list(last.cost) == [1, 2]
    ranged = feed.extra_date_range_bars("mtss", "600000.SH", ["cost"], "2024-06-04", "2024-06-05")
    assert list(ranged.cost) == [2, 3]
    assert feed.extra_bar("mtss", "600000.SH", "2024-06-04 14:30")["cost"] == 2


class TextDateReader:
    fields = ["date", "value"]

    def __init__(self, dates):
        self.dates, self.calls = dates, []

    def _answer(self):
        return {"date": self.dates.copy(), "value": np.array([1.0, 2.0])}

    def get_bar(self, *args):
        self.calls.append(("get_bar",) + args)
        return {}

    def get_bars(self, *args):
        self.calls.append(("get_bars",) + args)
        return self._answer()

    def history_bars(self, *args):
        self.calls.append(("history_bars",) + args)
        return self._answer()

    def date_range_bars(self, *args):
        self.calls.append(("date_range_bars",) + args)
        return self._answer()


@pytest.mark.parametrize("dates", [np.array([str(ns("2024-06-03")), str(ns("2024-06-04"))]),
                                   np.array([float(ns("2024-06-03")), float(ns("2024-06-04"))]),
                                   np.array([ns("2024-06-03"), ns("2024-06-04")])])
def test_extra_date_columns_of_any_type_give_the_same_index(feed, monkeypatch, dates):
    reader = TextDateReader(dates)
    monkeypatch.setitem(feed._extra_reader, "mtss", reader)
    frames = [feed.extra_bars("mtss", "X"), feed.extra_history_bars("mtss", "X", ["value"], 2, "2024-06-04 14:30"),
              feed.extra_date_range_bars("mtss", "X", ["value"], "2024-06-03 09:00", "2024-06-04 14:30")]
    feed.extra_bar("mtss", "X", "2024-06-04 14:30")
    for frame in frames:
        assert list(frame.index) == list(pd.DatetimeIndex(["2024-06-03", "2024-06-04"]))
        assert list(frame.columns) == ["value"]
    assert reader.calls == [("get_bars", "X", ["date", "value"]),
                            ("history_bars", "X", ["date", "value"], 2, ns("2024-06-04 14:30")),
                            ("date_range_bars", "X", ["date", "value"], ns("2024-06-03 09:00"), ns("2024-06-04 14:30")),
                            ("get_bar", "X", ns("2024-06-04 14:30"))]


def test_extra_reads_refuse_unknown_tables_and_fields_that_are_not_lists(feed):
    for call in (lambda: feed.extra_bar("nope", "600000.SH", "2024-06-04"), lambda: feed.extra_bars("nope", "X")):
        with pytest.raises(NotImplementedError):
            call()
    with pytest.raises(TypeError):
        feed.extra_history_bars("mtss", "600000.SH", ("cost",), 2, "2024-06-04")


# ---- calendar and trading minutes ----------------------------------------------------------------------------

@pytest.mark.parametrize("method, when, expected", [
    ("get_pre_trade_date", "2024-06-17 10:00", "2024-06-14"),   # a Monday
    ("get_pre_trade_date", "2024-06-04 23:59", "2024-06-03"),
    ("get_pre_trade_date", "2024-06-11", "2024-06-07"),         # across a holiday Monday
    ("get_pre_trade_date", "2023-01-03 15:00", None),           # the first calendar date
    ("get_pre_trade_date", "2021-05-01", None),
    ("get_pre_trade_date", "2031-01-01", "2024-12-31"),
    ("get_after_trade_date", "2024-06-07 09:00", "2024-06-11"),
    ("get_after_trade_date", "2024-06-14", "2024-06-17"),
    ("get_after_trade_date", "2024-12-31", None),
    ("get_after_trade_date", "2022-06-01", "2023-01-03"),
])
def test_previous_and_next_trading_dates(feed, method, when, expected):
    got = getattr(feed, method)(pd.Timestamp(when))
    assert got == (None if expected is None else pd.Timestamp(expected))
    assert getattr(feed, method)(pd.Timestamp(when).to_pydatetime()) == got


def test_trading_dates_are_time_stamps_of_the_modules_own_class(feed, monkeypatch):
    import types
    from quorvel.mod.stock.data import quick_feed

    first = feed.get_pre_trade_date(pd.Timestamp("2024-06-05"))
    again = feed.get_pre_trade_date(pd.Timestamp("2024-06-05 10:00"))
    assert type(first) is type(again) is pd.Timestamp and first == again == pd.Timestamp("2024-06-04")
    assert first.unit == "ns" and first.tz is None

    class Stamp:
        def __init__(self, nanoseconds):
            self.nanoseconds = nanoseconds
    monkeypatch.setattr(quick_feed, "pd", types.SimpleNamespace(**{**vars(pd), "Timestamp": Stamp}))
    replaced = feed.get_pre_trade_date(datetime.datetime(2024, 6, 5))
    assert type(replaced) is Stamp and replaced.nanoseconds == first.value
    monkeypatch.undo()
    assert type(feed.get_pre_trade_date(pd.Timestamp("2024-06-05"))) is pd.Timestamp


def test_previous_trading_date_needs_a_date_time(feed):
    with pytest.raises(AttributeError):
        feed.get_pre_trade_date(datetime.date(2024, 6, 4))


@pytest.mark.parametrize("when, expected", [
    ("2024-06-14 20:00:59", "2024-06-14"), ("2024-06-14 20:00:00", "2024-06-14"),
    ("2024-06-14 20:01:00", "2024-06-17"), ("2024-06-15 00:30", "2024-06-17"),  # Friday night after midnight
    ("2024-06-15 10:00", "2024-06-17"), ("2024-06-07 22:00", "2024-06-11"), ("2024-06-04 09:00", "2024-06-04"),
    ("2024-12-31 21:00", None), ("2025-01-02 10:00", None),
])
def test_trading_date_of_a_moment(feed, when, expected):
    got = feed.get_trading_date(pd.Timestamp(when))
    assert got == (None if expected is None else datetime.date.fromisoformat(expected))
    assert got is None or type(got) is datetime.date


def minutes(*texts):
    return {pd.Timestamp(t) for t in texts}


FRIDAY_NIGHT_AND_MONDAY = minutes("2024-03-15 21:01", "2024-03-15 23:00", "2024-03-16 00:30", "2024-03-16 01:59",
                                  "2024-03-18 09:01", "2024-03-18 15:00")


@pytest.mark.parametrize("code, when, fill, expected", [
    ("RB2405", "2024-03-18", False, FRIDAY_NIGHT_AND_MONDAY),
    ("RB2405", datetime.datetime(2024, 3, 18, 10, 15, 30), False, FRIDAY_NIGHT_AND_MONDAY),  # seconds dropped
    ("600036.SH", "2023-01-03", False, minutes("2023-01-03 09:31", "2023-01-03 09:32")),
    ("600036.SH", "2023-01-03", True, minutes("2023-01-03 09:31", "2023-01-03 09:32")),
    ("600036.SH", "2024-06-05", False, set()),
])
def test_trading_minutes_window(feed, code, when, fill, expected):
    assert feed.get_trading_minutes_for(inst(feed, code), when, fill) == expected


def test_trading_minutes_filled_from_the_previous_trading_date(feed):
    stock = inst(feed, "600036.SH")
    day = pd.Timestamp("2024-06-04")
    short = feed.get_trading_minutes_for(stock, day)
    assert len(short) == 30 and max(short) == pd.Timestamp("2024-06-04 10:00")
    filled = feed.get_trading_minutes_for(stock, day, True)
    assert filled == {t + pd.Timedelta(days=1) for t in feed.get_trading_minutes_for(stock, "2024-06-03")}
    assert len(filled) == 240 and short < filled
    # A date without bars takes the previous date's bars moved onto it.
    empty_day = feed.get_trading_minutes_for(stock, "2024-06-05", fill_miss=True)
    assert empty_day == {t + pd.Timedelta(days=1) for t in short}
    full = feed.get_trading_minutes_for(inst(feed, "600000.SH"), "2024-06-04")
    assert len(full) == 240 and min(full) == pd.Timestamp("2024-06-04 09:31") and all(type(t) is pd.Timestamp for t in full)


def test_calendar_values_and_data_range(feed):
    nano = feed.trading_calendar_nano
    assert feed.trading_calendar_nano is nano and nano.dtype == np.int64
    assert list(nano) == [d.value for d in feed.get_trading_calendar()]
    this_year = datetime.date.today().year
    assert feed.available_data_range("1m") == feed.available_data_range("1d") == (
        datetime.date(2005, 1, 1), datetime.date(this_year, 12, 31))


@pytest.mark.parametrize("shift, expected", [(-pd.Timedelta(days=1), True), (-pd.Timedelta(seconds=5), True),
                                             (pd.Timedelta(days=1), False)])
def test_is_live_quotes(feed, shift, expected):
    assert feed.is_live_quotes(pd.Timestamp.now() + shift) is expected


# ---- daily facts and prices ----------------------------------------------------------------------------------

class Split:
    def __init__(self, split_ratio):
        self.split_ratio = split_ratio


class StockDividend:
    def __init__(self, dividend_ratio):
        self.dividend_ratio = dividend_ratio


@pytest.mark.parametrize("split, dividend, expected", [
    (0.5, None, 2.0), (None, 0.3, 1.3), (0.5, 0.3, 2.3), (None, None, None), (0.25, None, 4.0),
])
def test_split_ratio_of_a_day(feed, monkeypatch, split, dividend, expected):
    store = feed._dividends
    monkeypatch.setattr(store, "get_splits_with_ex_date", lambda code, dt: split and Split(split))
    monkeypatch.setattr(store, "get_stock_dividends_with_ex_date", lambda code, dt: dividend and StockDividend(dividend))
    got = feed.get_split("600000.SH", "2024-06-04")
    assert got == (None if expected is None else pytest.approx(expected))


def test_split_ratios_from_the_store(feed):
    assert feed.get_split("600519.SH", pd.Timestamp("2024-03-20")) == 2.0
    assert feed.get_split("000858.SZ", "2024-05-22") == 1.3
    assert feed.get_split("600519.SH", "2024-03-21") is None


def test_a_zero_split_ratio_is_skipped_with_a_warning(feed, monkeypatch, recorded_logs):
    store = feed._dividends
    monkeypatch.setattr(store, "get_splits_with_ex_date", lambda code, dt: Split(0))
    monkeypatch.setattr(store, "get_stock_dividends_with_ex_date", lambda code, dt: None)
    assert feed.get_split("600000.SH", "2024-06-04") is None
    monkeypatch.setattr(store, "get_stock_dividends_with_ex_date", lambda code, dt: StockDividend(0.3))
    assert feed.get_split("600000.SH", "2024-06-04") == 1.3
    warnings = recorded_logs.system_log.messages("WARNING")
    assert len(warnings) == 2 and "600000.SH" in warnings[0] and "split_ratio 0" in warnings[0]


def test_cash_dividends_by_ex_date(feed):
    [record] = feed.get_dividend("600000.SH", "2023-07-20")
    assert record.amount == 0.32 and record.book_closure_date == pd.Timestamp("2023-07-19")
    assert feed.get_dividend("600000.SH", "2023-07-21") == []


def test_suspension_flags_per_date(feed):
    days = ["2023-11-10", "2023-11-13", "2023-11-15", "2023-11-16"]
    assert feed.is_suspended("601318.SH", days) == (0.0, 1.0, 1.0, 0.0)
    assert feed.is_suspended("601318.SH", []) == ()
    assert feed.is_suspended("LATE.SZ", ["2024-06-01", "2024-06-03"]) == (None, 0.0)


@pytest.mark.parametrize("code, day, expected", [
    ("000001.SZ", 20230901, 1.0),          # the bar view passes YYYYMMDD digits
    ("000001.SZ", np.int64(20230901), 1.0),
    ("000001.SZ", datetime.datetime(2023, 9, 1, 14, 0), 1.0),
    ("000001.SZ", "2023-07-31", 0.0),
    ("000001.SZ", 20231101, 0.0),
    ("LATE.SZ", 20240604, 1.0),
    ("LATE.SZ", 20240531, None),           # before the first stored bar
])
def test_st_flag_of_a_day(feed, code, day, expected):
    assert feed.is_st(code, day) == expected


@pytest.mark.parametrize("code, day, expected", [
    ("RB2405", "2024-03-15", "settle"), ("600000.SH", "2024-06-04", NAN), ("LATE.SZ", "2024-06-01", NAN),
])
def test_settle_price(feed, code, day, expected):
    got = feed.get_settle_price(inst(feed, code), day)
    want = feed.get_bar(inst(feed, code), day, "1d")["settle"] if expected == "settle" else expected
    assert same(float(got), float(want))


class CountingBars:
    def __init__(self, feed, monkeypatch):
        self.days = []
        original = type(feed).get_bar

        def get_bar(this, instrument, dt, frequency):
            self.days.append(pd.Timestamp(dt))
            return original(this, instrument, dt, frequency)
        monkeypatch.setattr(type(feed), "get_bar", get_bar)


@pytest.mark.parametrize("method, code, day, expected, looked_up", [
    ("get_close_price", "NANCLOSE.SZ", "2024-01-04", 10.0, ["2024-01-04", "2024-01-03", "2024-01-02"]),
    ("get_close_price", "ALLNAN.SZ", "2024-01-03", NAN, ["2024-01-03", "2024-01-02", "2023-12-29"]),
    ("get_close_price", "600000.SH", "2024-06-04", "close", ["2024-06-04"]),
    ("get_pre_close_price", "600000.SH", "2024-06-04", "close-1", ["2024-06-03"]),
    ("get_pre_close_price", "600000.SH", "2023-01-03", NAN, []),
    ("get_pre_close_price", "LATE.SZ", "2024-06-03", NAN, ["2024-05-31"]),
])
def test_close_prices_walk_back_until_a_number_or_no_bar(feed, monkeypatch, method, code, day, expected,
                                                        looked_up):
    stock = inst(feed, code)
    if expected == "close":
        expected = feed.get_bar(stock, day, "1d")["close"]
    elif expected == "close-1":
        expected = feed.get_bar(stock, "2024-06-03", "1d")["close"]
    counted = CountingBars(feed, monkeypatch)
    got = getattr(feed, method)(stock, pd.Timestamp(day))
    assert same(float(got), float(expected))
    assert counted.days == [pd.Timestamp(d) for d in looked_up]


def test_previous_settle_price(feed):
    future = inst(feed, "RB2405")
    bar = feed.get_bar(future, "2024-03-15", "1d")
    assert feed.get_pre_settle_price(future, pd.Timestamp("2024-03-15")) == bar["prev_settle"]
    # A kind without "prev_settle" falls back to the previous date's settle (NaN for a stock).
    assert math.isnan(feed.get_pre_settle_price(inst(feed, "600000.SH"), pd.Timestamp("2024-06-04")))
    assert math.isnan(feed.get_pre_settle_price(inst(feed, "LATE.SZ"), pd.Timestamp("2023-01-03")))


def test_margin_info(feed):
    info = feed.get_margin_info(inst(feed, "RB2405"))
    assert list(info.items()) == [("margin_type", "FUTURE"), ("long_margin_ratio", 0.1), ("short_margin_ratio", 0.1)]


# ---- ticks ---------------------------------------------------------------------------------------------------

def tick_rows(frame):
    return [(str(t), code) for t, code in zip(frame.trade_date, frame.order_book_id)]


@pytest.mark.parametrize("codes", [["600000.SH", "000001.SZ"], ["000001.SZ", "600000.SH"]])
def test_merged_ticks_are_ordered_by_time_then_code(feed, codes):
    merged = feed.get_merge_ticks(codes, "2024-06-04")
    assert tick_rows(merged) == [("2024-06-04 09:30:01", "000001.SZ"), ("2024-06-04 09:30:03", "600000.SH"),
                                 ("2024-06-04 10:30:00", "000001.SZ"), ("2024-06-04 10:30:00", "600000.SH"),
                                 ("2024-06-04 14:00:00", "600000.SH")]
    assert list(merged.index) == list(range(5)) and list(merged.columns)[-1] == "order_book_id"


@pytest.mark.parametrize("last_dt, count", [("2024-06-04 10:30", 3), (None, 5), (0, 5), ("", 5)])
def test_merged_ticks_start_at_the_given_moment(feed, last_dt, count):
    assert len(feed.get_merge_ticks(["600000.SH", "000001.SZ"], "2024-06-04", last_dt)) == count


@pytest.mark.parametrize("codes", [[], ["600000.SH", "000001.SZ"]])
def test_merged_ticks_without_rows_are_an_empty_frame(feed, codes):
    merged = feed.get_merge_ticks(codes, "2024-06-06")
    assert merged.empty and list(merged.columns) == []


def test_ticks_of_one_security(feed):
    stock = inst(feed, "600000.SH")
    ranged = feed.get_ticks(stock, "2024-06-04 10:00", "2024-06-04 15:00", ["current"])
    assert list(ranged.columns) == ["trade_date", "current"] and list(ranged.current) == [10.05, 10.10]
    last_two = feed.history_ticks(stock, 2, ["current"], "2024-06-04 15:00")
    assert list(last_two.current) == [10.05, 10.10]
    everything = feed.history_ticks(stock, 0, ["current"], "2024-06-04 15:00")
    assert list(everything.current) == [10.01, 10.05, 10.10]


@pytest.mark.parametrize("code", ["RB2405", "510300.SH", "10004000.SH"])
def test_ticks_of_a_kind_without_a_tick_store_are_not_implemented(feed, code):
    for call in (lambda: feed.get_ticks(inst(feed, code), "2024-06-04", "2024-06-05", None),
                 lambda: feed.history_ticks(inst(feed, code), 2, None, "2024-06-04"),
                 lambda: feed.get_merge_ticks(["600000.SH", code], "2024-06-04")):
        with pytest.raises(NotImplementedError):
            call()
