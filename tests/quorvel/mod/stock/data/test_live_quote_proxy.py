"""quorvel.mod.stock.data.live_quote_proxy: the completions, today's factors and previous closes, and the dispatch
against the loopback double."""
import math
import sys
import types

import cachetools
import numpy as np
import pandas as pd
import pytest

from quorvel.mod.stock.data import live_quote_proxy as proxy
from quorvel.mod.stock.data.dividend_store import DividendStore
from support.data_service import Reply

NAN = object()  # expected NaN


def check(row, expected):
    for key, value in expected.items():
        if value is NAN:
            assert math.isnan(row[key]), key
        else:
            assert row[key] == pytest.approx(value), key


def live(time="2019-08-21 10:31", **values):
    return dict({"ticker": "600000", "trade_date": pd.Timestamp(time)}, **values)


# ---- errors of the caller's objects -------------------------------------------------------------

class Incomparable:
    def __eq__(self, other):
        raise LookupError("cannot compare")

    __hash__ = object.__hash__


class Untruthful:
    def __bool__(self):
        raise LookupError("no truth")


class EqualsUntruthful:
    def __eq__(self, other):
        return Untruthful()

    __hash__ = object.__hash__


class Refusing:
    """A container that cannot say what it holds."""

    def __contains__(self, item):
        raise LookupError("cannot look inside")

    def __len__(self):
        return 1


class Unhashable:
    def __hash__(self):
        raise LookupError("cannot hash")


# ---- the stock completion ------------------------------------------------------------------------

STORED = {"close": 10.0, "high_limit": 11.0, "order_book_id": "600000.XSHG", "is_paused": 0.0}


@pytest.mark.parametrize("stored, row, expected", [
    ({"order_book_id": "430001.BJ", "is_st": 1}, {"ticker": "300001"}, {"high_limit": 13.0, "low_limit": 7.0}),
    ({}, {"ticker": "300001"}, {"high_limit": 12.0, "low_limit": 8.0}),
    ({}, {"ticker": "688001"}, {"high_limit": 12.0, "low_limit": 8.0}),
    ({"is_st": 1}, {"ticker": "680001"}, {"high_limit": 10.5, "low_limit": 9.5}),
    ({"is_st": 1}, {"ticker": "300001"}, {"high_limit": 12.0, "low_limit": 8.0}),
    ({}, {}, {"high_limit": 11.0, "low_limit": 9.0}),
    ({"close": 9.99}, {}, {"high_limit": 10.99, "low_limit": 8.99}),
    ({"high_limit": 0}, {}, {"high_limit": NAN, "low_limit": NAN}),
    ({}, {"close": 15.0}, {"quote_rate": 50.0}),
    ({}, {"high": 12.0, "low": 9.0}, {"amp_rate": 30.0}),
    ({}, {"turnover": 900.0, "volume": 9.0}, {"avg_price": 100.0, "is_paused": 0.0}),
    ({"avg_price": 7.0, "is_paused": 1.0}, {"volume": 0.0}, {"avg_price": 7.0, "is_paused": 1.0}),
    ({"volume": 10.0, "turnover_rate": 0.5}, {"volume": 20.0}, {"turnover_rate": 1.0}),
    ({"factor": 1.25}, {}, {"factor": 1.25, "prev_close": 10.0}),
    # a zero reference price: the rates are NaN and the bar stays, plain floats and numpy scalars alike
    ({"close": 0.0}, {"close": 5.0, "high": 6.0, "low": 4.0}, {"quote_rate": NAN, "amp_rate": NAN}),
    ({"close": np.float64(0.0)}, {"close": 5.0, "high": 6.0, "low": 4.0}, {"quote_rate": NAN, "amp_rate": NAN}),
])
def test_stock_completion_table(stored, row, expected):
    stored_row = dict(STORED, **stored)
    symbol_dict = live(**row)
    answered = proxy._data_fix(symbol_dict, last_data=stored_row, last_symbol_dict={})
    assert answered is symbol_dict and answered["ticker"] == symbol_dict["ticker"]
    check(answered, expected)


def test_stock_minute_completion_follows_the_preceding_row_and_rejects_0930():
    with pytest.raises(Exception, match="useless value."):
        proxy._data_fix(live("2019-08-21 09:30"), STORED, {}, ["0930"])
    first = proxy._data_fix(live("2019-08-21 09:31", close=12.0, volume=10.0, turnover_rate=None), STORED, {},
                            rm_mins=["0930"])
    assert first["prev_close"] == 10.0
    second = proxy._data_fix(live("2019-08-21 09:32", high=12.0, low=9.0, volume=0.0), STORED,
                             last_symbol_dict=dict(first, turnover_rate=0.5), rm_mins=["0930"])
    check(second, {"prev_close": 12.0, "amp_rate": 25.0, "turnover_rate": 0.5, "is_paused": 0.0})
    # a zero preceding close with a later bar: NaN, not a dropped bar
    third = proxy._data_fix(live(high=1.0, low=0.5), STORED, {"close": 0.0}, ["0930"])
    check(third, {"amp_rate": NAN})


@pytest.mark.parametrize("rm_mins, text", [
    ([Incomparable()], "cannot compare"),
    ([EqualsUntruthful()], "no truth"),
    (Refusing(), "cannot look inside"),
])
def test_an_error_looking_up_the_rejected_minutes_reaches_the_caller(rm_mins, text):
    with pytest.raises(LookupError, match=f"^{text}$"):
        proxy._data_fix(live("2019-08-21 10:31"), STORED, {}, rm_mins)


def test_daily_previous_close_goes_through_the_adjustment():
    stored = dict(STORED, pre_field_fn=lambda x: x - 0.5)
    assert proxy._data_fix(live(), stored, {})["prev_close"] == 9.5


# ---- the futures and option completions ----------------------------------------------------------

FUT = {"close": 395.0, "settle": 400.0, "open_interest": 100.0}


@pytest.mark.parametrize("stored, row, expected", [
    ({}, {"close": 500.0}, {"change": 100.0, "change1": 100.0, "settle": 500.0, "quote_rate": 25.0,
                            "prev_close": 395.0, "prev_settle": 400.0, "high_limit": NAN, "low_limit": NAN}),
    ({}, {"close": 500.0, "settle": 410.0}, {"change": 100.0, "change1": 10.0, "settle": 410.0}),
    ({}, {"high": 520.0, "low": 480.0}, {"amp_rate": 10.0}),
    ({}, {"open_interest": 120.0}, {"pos_change": 20.0}),
    ({"buy_margin": 0.12}, {}, {"buy_margin": 0.12, "sell_margin": 0, "main_contract": 0}),
    ({"settle": 0.0}, {"close": 500.0, "high": 1.0, "low": 0.0}, {"quote_rate": NAN, "amp_rate": NAN}),
    ({"settle": np.float64(0.0)}, {"close": 500.0, "high": 1.0, "low": 0.0}, {"quote_rate": NAN, "amp_rate": NAN}),
])
def test_futures_completion_table(stored, row, expected):
    symbol_dict = live("2019-08-21 10:31", **row)
    assert proxy._data_future_fix(symbol_dict, last_data=dict(FUT, **stored)) is symbol_dict
    check(symbol_dict, expected)


def test_futures_completion_without_stored_settle_and_the_first_opening_bar():
    row = proxy._data_future_fix(live(close=500.0, high=2.0, low=1.0), {"close": 395.0})
    check(row, {"change": 500.0, "amp_rate": 100.0, "quote_rate": 49900.0})
    stored = dict(FUT)
    with pytest.raises(Exception, match="useless value."):
        proxy._data_future_fix(live("2019-08-21 21:00", close=1.0), stored)
    assert stored["rm_before_dt"] is True
    for time in ("2019-08-21 21:01", "2019-08-22 09:00"):
        assert proxy._data_future_fix(live(time, close=1.0), stored)["settle"] == 1.0


OPT = {"settle": 0.5, "close": 0.48}


@pytest.mark.parametrize("stored, row, preceding, expected", [
    ({}, {"close": 0.75}, {}, {"change": 0.25, "change1": 0.25, "settle": 0.75, "quote": 0.25, "quote_rate": 50.0,
                               "prev_close": 0.48, "prev_settle": 0.5, "volume_num": 0, "delta": 0}),
    ({}, {"close": 0.75, "settle": 0.625}, {}, {"change1": 0.125, "settle": 0.625, "change": 0.25, "quote": 0.25}),
    ({"settle": None, "close": 0.5}, {"close": 0.75}, {}, {}),
    ({}, {"turnover": 200.0, "volume": 2.0, "volume_num": 7.0}, {}, {"avg_price": 0.01, "volume_num": 7.0}),
    ({"avg_price": 0.3}, {"volume": 0.0}, {"avg_price": 0.2}, {"avg_price": 0.2}),
    ({"avg_price": 0.3}, {"volume": 0.0}, {}, {"avg_price": 0.3}),
    ({"settle": 0.0}, {"close": 0.75}, {}, {"quote_rate": NAN, "quote": 0.75}),
    ({"settle": np.float64(0.0)}, {"close": 0.75}, {}, {"quote_rate": NAN}),
])
def test_option_completion_table(stored, row, preceding, expected):
    stored_row = {k: v for k, v in dict(OPT, **stored).items() if v is not None}
    symbol_dict = live("2019-08-21 09:31", **row)
    assert proxy._data_option_fix(symbol_dict, last_data=stored_row, last_symbol_dict=preceding) is symbol_dict
    check(symbol_dict, expected)
    assert symbol_dict["date"] == pd.Timestamp("2019-08-21 09:31")


def test_option_completion_without_stored_settle_and_the_0930_bar():
    row = proxy._data_option_fix(live(close=0.75), {"close": 0.5}, {})
    check(row, {"change": 0.75, "prev_settle": 0, "quote": 0.25, "quote_rate": 50.0})
    with pytest.raises(Exception, match="useless value."):
        proxy._data_option_fix(live("2019-08-21 09:30"), OPT, {})
    assert proxy._data_option_fix(live("2019-08-21 00:00", close=1.0), OPT, {})["settle"] == 1.0


# ---- previous closes -----------------------------------------------------------------------------

@pytest.fixture
def dividends(monkeypatch):
    store = DividendStore()
    feed = types.ModuleType("quorvel.mod.stock.data.quick_feed")
    feed.QuickFeed = type("QuickFeed", (), {"_dividends": store})
    monkeypatch.setitem(sys.modules, "quorvel.mod.stock.data.quick_feed", feed)
    return store


def today_ns():
    return pd.Timestamp.now().normalize().value


NEUTRAL = dict(amount=0, dividend_ratio=0, split_ratio=1, allotment_price=0, allotment_num=0,
               consideration_cash=0, consideration_num=0, share_split_num=1)


@pytest.mark.parametrize("changes, price, expected", [
    ({"amount": 0.5}, 10.0, 9.5),
    ({"amount": 0.2, "dividend_ratio": 0.3}, 12.0, 9.08),
    ({"allotment_price": 5.0, "allotment_num": 0.3}, 10.0, 8.85),
    ({"split_ratio": 2}, 10.0, 20.0),
    ({"split_ratio": 0}, 10.0, NAN),
    ({"share_split_num": 0}, 10.0, NAN),
    ({"dividend_ratio": -1}, 10.0, NAN),
])
def test_previous_close_adjustment(dividends, changes, price, expected):
    record = dict(NEUTRAL, **changes)
    dividends.records["600000.XSHG"] = [(today_ns(),) + tuple(record.values())]
    adjusted = proxy._real_pre_field("600000.XSHG")(price)
    if expected is NAN:
        assert math.isnan(adjusted)
    else:
        assert adjusted == expected and type(adjusted) is float


def test_previous_close_without_an_event_is_the_value_itself(dividends):
    dividends.records["600000.XSHG"] = [(today_ns() - 86400 * 10**9,) + tuple(NEUTRAL.values())]
    price = 12.34
    assert proxy._real_pre_field(symbol="600000.XSHG")(price) is price
    dividends.records["600000.XSHG"] = [(today_ns(), 0.5)]
    with pytest.raises(ValueError):
        proxy._real_pre_field("600000.XSHG")


# ---- today's factors -----------------------------------------------------------------------------

class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.fixture
def factors(signed_in_tv_api, data_service, recorded_logs, monkeypatch):
    """A fresh factor cache on a clock the test moves, today fixed to 2025-08-19."""
    clock = Clock()
    monkeypatch.setattr(proxy, "real_factor_cache", cachetools.TTLCache(maxsize=10240, ttl=72000, timer=clock))
    fake_pd = types.SimpleNamespace(Timestamp=types.SimpleNamespace(now=lambda: pd.Timestamp("2025-08-19 00:10")))
    monkeypatch.setattr(proxy, "pd", fake_pd)
    data_service.clock = clock
    return data_service


FACTORS = pd.DataFrame({"symbol": ["A", "B"], "factor": [1.25, 2.0]})
QUERY = "select symbol, factor from last_stock_factor where trade_date = '2025-08-19';"


def factor_queries(service):
    import base64
    return [base64.b64decode(r.body["sql"]).decode() for r in service.operation_requests("extra_h5_store")]


def test_one_factor_query_a_day_and_a_reload_after_expiry(factors):
    factors.answer("extra_h5_store", Reply.pickle(FACTORS))
    assert proxy._real_factor("A") == 1.25 and proxy._real_factor(symbol="B") == 2.0
    assert proxy._real_factor("C") is None
    assert factor_queries(factors) == [QUERY]
    assert proxy.real_factor_cache.date == "2025-08-19" and "2025-08-19-A" in proxy.real_factor_cache
    factors.clock.now += 20 * 3600  # 20:10 of the same day: the entries expired and are loaded again
    assert proxy._real_factor("A") == 1.25
    assert len(factor_queries(factors)) == 1  # the second load is answered by the query cache on disk
    assert proxy._real_factor("B") == 2.0


@pytest.mark.parametrize("reply", [Reply.error(500, "down"), Reply.payload(b"not a packed frame")])
def test_a_failed_load_is_logged_and_retried_after_the_back_off(factors, recorded_logs, reply):
    factors.answer("extra_h5_store", reply, Reply.pickle(FACTORS))
    assert proxy._real_factor("A") is None
    (record,) = [r for r in recorded_logs.system_log.records if r.message == "real_factor_load_fail"]
    assert list(record.kwargs["extra"]) == ["date", "reason"] and record.kwargs["extra"]["date"] == "2025-08-19"
    assert proxy._real_factor("A") is None and len(factors.operation_requests("extra_h5_store")) == 1
    factors.clock.now += 300
    assert proxy._real_factor("A") == 1.25


def test_an_empty_answer_is_dropped_from_the_query_cache_and_asked_again_after_the_back_off(factors, client_folders):
    factors.answer("extra_h5_store", Reply.pickle(pd.DataFrame({"symbol": [], "factor": []})), Reply.pickle(FACTORS))
    assert proxy._real_factor("A") is None
    assert not hasattr(proxy.real_factor_cache, "date")
    store = client_folders.info / "extra_store.h5"
    assert list(store.iterdir()) == []
    assert proxy._real_factor("A") is None and len(factor_queries(factors)) == 1
    factors.clock.now += 300
    assert proxy._real_factor("A") == 1.25 and len(factor_queries(factors)) == 2


class QueryCache:
    """A query cache whose `__enter__` answers a reader of its own and whose `__exit__` records what it is told."""

    def __init__(self, read, swallow):
        self.reader = types.SimpleNamespace(read=read)
        self.swallow = swallow
        self.exits = []

    def __enter__(self):
        return self.reader

    def __exit__(self, kind, value, trace):
        self.exits.append((kind, value, trace))
        return self.swallow


def broken_read(query):
    raise LookupError("cache broken")


UNBOUND = "cannot access local variable 'frame' where it is not associated with a value"


@pytest.mark.parametrize("read, swallow, factor, reason", [
    (lambda query: FACTORS if query == QUERY else None, False, 1.25, None),
    (broken_read, False, None, "cache broken"),
    # a swallowed error leaves no frame to read the factors from
    (broken_read, True, None, UNBOUND),
])
def test_the_query_cache_is_read_inside_its_with_block(factors, recorded_logs, monkeypatch, read, swallow, factor,
                                                       reason):
    cache = QueryCache(read, swallow)
    monkeypatch.setattr(proxy, "ExtraH5Store", lambda: cache)
    assert proxy._real_factor("A") == factor
    ((kind, value, trace),) = cache.exits
    failures = [r.kwargs["extra"]["reason"] for r in recorded_logs.system_log.records
                if r.message == "real_factor_load_fail"]
    if reason is None:
        assert (kind, value, trace) == (None, None, None) and failures == []
    else:
        assert kind is LookupError and str(value) == "cache broken" and trace is not None
        assert failures == [reason]


# ---- the dispatch --------------------------------------------------------------------------------

from support.data_service import Reply as _Reply  # noqa: E402
from support.quote_answers import futures_answer, xml_answer  # noqa: E402

DAY_BEFORE = 1566259200000000000  # 2019-08-20 00:00
STOCK_FIELDS = ["trade_date", "close", "high_limit", "is_paused", "volume"]
FUTURE_FIELDS = ["trade_date", "close", "settle", "open_interest"]
OPTION_FIELDS = {"1d": ["date", "close", "settle"], "1m": ["trade_date", "close", "settle"]}


def stored(fields):
    return np.array([[DAY_BEFORE] + [1.0] * (len(fields) - 1)], dtype=object)


def instruments(make_instrument):
    return {
        "stock": make_instrument("600000.XSHG", symbol_hq="600000", market_hq="SH"),
        "futures": make_instrument("RB2001.XSGE", "com_futures", symbol_hq="rb2001", market_hq="SHFE"),
        "option": make_instrument("10001234.XSHG", "option", symbol_hq="10001234", market_hq="SHO"),
    }


def script(service, kind, fre):
    """Two live bars of the kind: 10:31 and 15:00 of 2019-08-21 (one date bar for daily answers)."""
    if kind == "futures":
        times = ["2019-08-21 15:00"] if fre == "1d" else ["2019-08-21 10:31", "2019-08-21 15:00"]
        service.answer_quotes("cnfutures.quota", _Reply.msgpack(futures_answer(
            [{"1": t, "11": 2.0, "65": 3.0} for t in times])))
        return
    if fre == "1d":
        times = ["2019-08-21 15:00"] if kind == "stock" else ["20190821"]
    else:
        times = ["2908211031", "2908211500"]
    records = [[("1", t), ("11", "2.0"), ("13", "5.0")] for t in times]
    service.answer_quotes("quotation-level2.quota" if kind == "stock" else "serv-shoptions.quota",
                          _Reply.msgpack(xml_answer([("x", records)])))


EXPECTED_TIMES = {"1d": [1566345600000000000],
                  "1m": [int(pd.Timestamp("2019-08-21 10:31").value), int(pd.Timestamp("2019-08-21 15:00").value)]}


@pytest.mark.parametrize("kind, fields", [("stock", STOCK_FIELDS), ("futures", FUTURE_FIELDS), ("option", None)])
@pytest.mark.parametrize("fre", ["1d", "1m"])
def test_each_kind_and_frequency_appends_todays_bars(quotes_ready, make_instrument, recorded_logs, kind, fields, fre):
    fields = fields or OPTION_FIELDS[fre]
    script(quotes_ready, kind, fre)
    caller_fields, last_data = list(fields), stored(fields)
    before = last_data.copy()
    answer = proxy.quotation_get_remote(instruments(make_instrument)[kind], "20190821 09:30:00",
                                        "20190821 15:00:00", last_data, fre, caller_fields)
    assert answer.shape == (1 + len(EXPECTED_TIMES[fre]), len(fields))
    assert list(answer[:, 0]) == [DAY_BEFORE] + EXPECTED_TIMES[fre]
    assert list(answer[1:, 1]) == [2.0] * len(EXPECTED_TIMES[fre])
    assert caller_fields == fields and (last_data == before).all()
    assert not [r for r in recorded_logs.system_log.records if r.level == "ERROR"]
    (seen,) = quotes_ready.quote_requests()
    assert seen["data"]["datetime"].startswith("16384(" if fre == "1d" else "12289(")


@pytest.fixture
def quotes_ready(signed_in_tv_api, data_service):
    return data_service


@pytest.mark.parametrize("case", ["request_fails", "unknown_item", "empty_stored", "missing_column",
                                  "bad_concatenate"])
def test_every_failure_answers_the_same_stored_bars_with_one_record(quotes_ready, make_instrument, recorded_logs,
                                                                    monkeypatch, case):
    fields = ["trade_date"] if case != "missing_column" else ["trade_date", "amount"]
    last_data = stored(fields) if case != "empty_stored" else np.empty((0, 1), dtype=object)
    script(quotes_ready, "futures", "1d")
    if case == "request_fails":
        monkeypatch.setattr(proxy, "FutureBaseDataRequest", _raising_request)
    if case == "unknown_item":
        quotes_ready.answer_quotes("cnfutures.quota", _Reply.msgpack(futures_answer([{"1": "2019-08-21", "99": 1}])))
    if case == "bad_concatenate":
        monkeypatch.setattr(proxy, "np", types.SimpleNamespace(concatenate=lambda arrays: 1 / 0))
    caller_fields = list(fields)
    answer = proxy.quotation_get_remote(instruments(make_instrument)["futures"], "20190821 09:30:00",
                                        "20190821 15:00:00", last_data, "1d", caller_fields)
    assert answer is last_data and caller_fields == fields
    errors = [r for r in recorded_logs.system_log.records if r.level == "ERROR"]
    assert [r.message for r in errors] == ["quotation_get_remote_fail"]
    extra = errors[0].kwargs["extra"]
    assert list(extra) == ["symbol", "start_date", "end_date", "reason"]
    assert extra["symbol"] == "RB2001.XSGE" and extra["start_date"] == "20190821 09:30:00"
    retries = [r for r in recorded_logs.system_log.records if r.message == "get_live_quotes_retry"]
    assert len(retries) == (3 if case in ("request_fails", "unknown_item") else 0)
    if case == "request_fails":
        assert extra["reason"] == "quote service down"


def _raising_request(instrument, data_fix_fn):
    class Failing:
        type, symbol = "futures", "x"

        def set_start(self, s):
            pass

        set_end = set_start

        def handle_daily(self):
            raise RuntimeError("quote service down")

    return Failing()


def test_date_only_fields_empty_answers_and_other_kinds(quotes_ready, make_instrument, recorded_logs):
    quotes_ready.answer_quotes("cnfutures.quota", _Reply.msgpack(futures_answer([{"1": "2019-08-21 15:00",
                                                                                 "7": 1.0}])))
    fields = ["trade_date"]
    last_data = stored(fields)
    answer = proxy.quotation_get_remote(instruments(make_instrument)["futures"], "20190821 09:30:00",
                                        "20190821 15:00:00", last_data, "1d", fields)
    assert answer.tolist() == [[DAY_BEFORE], [1566345600000000000]] and fields == ["trade_date"]
    quotes_ready.answer_quotes("cnfutures.quota", _Reply.msgpack(futures_answer([])))
    assert proxy.quotation_get_remote(instruments(make_instrument)["futures"], "20190821 09:30:00",
                                      "20190821 15:00:00", last_data, "1m", fields) is last_data
    index = make_instrument("000300.XSHG", "unknown")
    assert proxy.quotation_get_remote(index, "a", "b", last_data, "1d", fields) is last_data
    assert not [r for r in recorded_logs.system_log.records if r.level == "ERROR"]


def test_an_error_testing_the_instruments_kind_is_the_logged_failure(recorded_logs):
    instrument = types.SimpleNamespace(order_book_id="RB2001.XSGE", enum_type=Unhashable())
    last_data = stored(["trade_date"])
    assert proxy.quotation_get_remote(instrument, "a", "b", last_data, "1d", ["trade_date"]) is last_data
    (record,) = [r for r in recorded_logs.system_log.records if r.level == "ERROR"]
    assert record.message == "quotation_get_remote_fail" and record.kwargs["extra"]["reason"] == "cannot hash"


def test_stock_getters_bind_their_completion(monkeypatch, make_instrument, dividends):
    seen = []
    monkeypatch.setattr(proxy, "stock_base", lambda *args, **kwargs: seen.append((args, kwargs)))
    monkeypatch.setattr(proxy, "_real_factor", lambda symbol: None)
    fields = ["trade_date", "close", "factor", "prev_close"]
    last_data = np.array([[DAY_BEFORE, 10.0, 1.5, 9.0]], dtype=object)
    stock = instruments(make_instrument)["stock"]
    assert proxy.stock_minute_quotation_get(stock, "s", "e", fields, last_data) is last_data
    assert proxy.stock_daily_quotation_get(stock, "s", "e", fields, last_data=last_data) is last_data
    (minute_args, minute_kwargs), (daily_args, daily_kwargs) = seen
    assert minute_args == (stock, "s", "e") and daily_args == (stock, "s", "e", "daily")
    minute_fix, daily_fix = minute_kwargs["data_fix_fn"], daily_kwargs["data_fix_fn"]
    assert minute_fix.keywords["rm_mins"] == ["0930"] and "rm_mins" not in daily_fix.keywords
    assert minute_fix.keywords["last_data"]["factor"] == 1.5 and "pre_field_fn" not in minute_fix.keywords["last_data"]
    assert daily_fix.keywords["last_data"]["pre_field_fn"](10.0) == 10.0
    assert daily_fix.keywords["last_data"]["order_book_id"] == "600000.XSHG"


def test_the_rejected_opening_bar_stays_rejected_across_attempts(quotes_ready, make_instrument, recorded_logs):
    bars = [{"1": "2019-08-20 21:00", "11": 1.0}, {"1": "2019-08-20 21:01", "11": 2.0}]
    quotes_ready.answer_quotes("cnfutures.quota", _Reply.msgpack(futures_answer(bars + [{"99": 0}])),
                               _Reply.msgpack(futures_answer(bars)))
    fields = ["trade_date", "close"]
    answer = proxy.quotation_get_remote(instruments(make_instrument)["futures"], "20190820 21:00:00",
                                        "20190821 15:00:00", stored(fields), "1m", fields)
    # the first attempt dropped 21:00 and failed on the unknown item; the retry keeps 21:00
    assert list(answer[1:, 1]) == [1.0, 2.0]
    assert [r.kwargs["extra"]["times"] for r in recorded_logs.system_log.records
            if r.message == "get_live_quotes_retry"] == [1]
