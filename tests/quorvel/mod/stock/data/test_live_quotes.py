"""quorvel.mod.stock.data.live_quotes: time codes, the three quote requests against the loopback double, the driver."""
import datetime
import json

import numpy as np
import pandas as pd
import pytest

from quorvel.mod.stock.data import live_quotes as lq
from support.data_service import Reply
from support.quote_answers import futures_answer, xml_answer


@pytest.fixture
def quotes(signed_in_tv_api, data_service, recorded_logs):
    """The double, with the client signed in and the engine loggers recording."""
    return data_service


def stock(make_instrument, **quote):
    fields = {"symbol_hq": "600000", "market_hq": "SH"}
    fields.update(quote)
    return make_instrument("600000.XSHG", **fields)


# ---- constructors bound as the host binds them ---------------------------------------------------

class PassingOn:
    """`def __init__(self, *args, **kwargs)` as a Python class body writes it."""

    def __init__(self, *args, **kwargs):
        self.passed = (args, kwargs)


@pytest.mark.parametrize("cls", ["StockBaseDataRequest", "OptionBaseDataRequest"])
def test_self_may_come_by_keyword_and_not_twice(make_instrument, cls):
    init = getattr(lq, cls).__init__
    request = object.__new__(getattr(lq, cls))
    init(self=request, instrument=stock(make_instrument))
    assert request.instrument.order_book_id == "600000.XSHG"
    PassingOn.__init__.__qualname__ = f"{cls}.__init__"
    for args, kwargs in [((), {}), ((request,), {"self": request})]:
        with pytest.raises(TypeError) as expected:
            PassingOn.__init__(*args, **kwargs)
        with pytest.raises(TypeError) as raised:
            init(*args, **kwargs)
        assert str(raised.value) == str(expected.value)


# ---- time codes, codes and tables ----------------------------------------------------------------

@pytest.mark.parametrize("value, binary, expected", [
    ("2019-08-21 09:30", 0, 125348446),
    ("2019-08-21 09:30:59", 0, 125348446),
    ("20190821093000", 0, 125348446),
    ("2019-08-21 09:30", 1, 125348446),
    ("2019-08-21 15:00", 0, 125348800),
    (125348446, 1, pd.Timestamp("2019-08-21 09:30")),
    (2908210930, 0, pd.Timestamp("2019-08-21 09:30")),
    (3412312359, 0, pd.Timestamp("2024-12-31 23:59")),
])
def test_time_codes_both_ways(value, binary, expected):
    result = lq._convert_dt(value, binary)
    assert result == expected and type(result) is type(expected)


def test_time_codes_round_trip_every_minute_of_a_day():
    for minute in pd.date_range("2024-02-29 00:00", "2024-02-29 23:59", freq="min"):
        assert lq._convert_dt(lq._convert_dt(minute.strftime("%Y-%m-%d %H:%M")), 1) == minute


@pytest.mark.parametrize("value", [20190821, 12.5])
def test_a_decimal_quote_time_without_a_year_offset_is_a_value_error(value):
    with pytest.raises(ValueError):
        lq._convert_dt(value)


def test_quote_codes(make_instrument):
    full = stock(make_instrument)
    bare = make_instrument("IF1901.CCFX", type="futures")
    assert lq.trans_talvo_code(full, True) == "SH(600000)"
    assert lq.trans_talvo_code(full) == "600000"
    assert lq.trans_talvo_code(bare, True) == "IF1901" and lq.trans_talvo_code(bare) == "IF1901"


class QuoteCodeFails:
    """An instrument whose quote code cannot be read: the read raises `error`."""
    order_book_id = "600000.XSHG"

    def __init__(self, error):
        self.error = error

    @property
    def symbol_hq(self):
        raise self.error


@pytest.mark.parametrize("error, passes", [
    (KeyboardInterrupt(), True), (SystemExit(2), True), (MemoryError(), True),
    (ValueError("the instrument's own"), False), (AttributeError("symbol_hq"), False),
], ids=repr)
def test_a_quote_code_that_cannot_be_read_falls_back_unless_interrupted(error, passes):
    instrument = QuoteCodeFails(error)
    if passes:
        with pytest.raises(BaseException) as raised:
            lq.trans_talvo_code(instrument)
        assert raised.value is error
    else:
        assert lq.trans_talvo_code(instrument) == "600000"


def test_field_tables_are_parallel_and_requests_share_the_default_extra_params(make_instrument):
    pairs = [("STOCK_FIELDS_REMOTE", "STOCK_FIELDS_REMOTE_ID", 8), ("FUTURE_FIELDS_REMOTE", "FUTURE_FIELDS_ID", 11),
             ("FUTURE_DAILY_REMOTE", "FUTURE_DAILY_REMOTE_ID", 10),
             ("OPTION_FIELDS_REMOTE", "OPTION_FIELDS_REMOTE_ID", 9)]
    for names, ids, size in pairs:
        assert len(getattr(lq, names)) == len(getattr(lq, ids)) == size
    a, b = lq.BaseDataRequest(stock(make_instrument)), lq.StockBaseDataRequest(stock(make_instrument))
    assert a.extra_params is b.extra_params == {}
    assert (a.symbol, a.type, a.start_date, a.end_dates) == ("600000.XSHG", "default", None, None)
    with pytest.raises(NotImplementedError):
        a.handle_daily()


# ---- the stock request ---------------------------------------------------------------------------

@pytest.mark.parametrize("freq, quote, key, period", [
    ("m", {}, "codelist", "12289(125348446-125348800)"),
    ("d", {}, "codelist", "16384(20190821-20190821)"),
    ("m", {"symbol_hq": None}, "code", "12289(125348446-125348800)"),
])
def test_stock_parameters_as_the_service_saw_them(quotes, make_instrument, freq, quote, key, period):
    instrument = stock(make_instrument) if not quote else make_instrument("600000.XSHG")
    quotes.answer_quotes("quotation-level2.quota", Reply.msgpack(xml_answer([])))
    request = lq.StockBaseDataRequest(instrument)
    request.set_start("20190821093000")
    request.set_end("20190821150000")
    request.handle_minute(freq)
    (seen,) = quotes.quote_requests()
    code = "SH(600000)" if key == "codelist" else "600000"
    assert seen == {"service": "quotation-level2.quota", "url": "kelbor", "data": {
        "method": "quote", key: code, "datetime": period, "datatype": "5,1,7,8,9,11,13,19"}}
    assert list(seen["data"]) == ["method", key, "datetime", "datatype"]


class Refusing:
    """A symbol that cannot say what it holds."""

    def __contains__(self, item):
        raise LookupError("cannot look inside")


def test_an_error_testing_the_symbol_reaches_the_caller_before_any_request(quotes, make_instrument):
    request = lq.StockBaseDataRequest(stock(make_instrument))
    request.set_start("20190821093000")
    request.set_end("20190821150000")
    request.symbol = Refusing()
    with pytest.raises(LookupError, match="^cannot look inside$"):
        request.handle_minute()
    assert quotes.quote_requests() == []


def test_stock_answer_parsed_across_two_code_groups(quotes, make_instrument, recorded_logs):
    answer = xml_answer([
        ("600000", [[("5", "999999"), ("1", "2908210931"), ("7", "10.5"), ("11", "")],
                    [("1", "2908210932"), ("7", None), ("11", "10.7")]]),
        ("600001", [[("1", "bad"), ("7", "x"), ("11", "11")]]),
    ])
    quotes.answer_quotes("quotation-level2.quota", Reply.msgpack(answer))
    seen = []

    def fix(row, last_symbol_dict):
        seen.append(dict(last_symbol_dict))
        row["n"] = len(seen)
        return row

    request = lq.StockBaseDataRequest(stock(make_instrument), data_fix_fn=fix)
    request.set_start("20190821093000")
    request.set_end("20190821150000")
    frame = request.handle_minute()
    assert list(frame.columns) == ["ticker", "trade_date", "open", "close", "n"]
    assert frame["ticker"].tolist() == ["600000", "600000", "600001"]
    assert frame["trade_date"].iloc[0] == pd.Timestamp("2019-08-21 09:31")
    assert frame["trade_date"].iloc[2] is None or pd.isna(frame["trade_date"].iloc[2])
    assert frame["open"].iloc[0] == 10.5 and pd.isna(frame["open"].iloc[1]) and pd.isna(frame["open"].iloc[2])
    assert pd.isna(frame["close"].iloc[0]) and frame["close"].iloc[2] == 11.0
    # the preceding row runs on from the first group into the second
    assert seen[0] == {} and seen[2]["ticker"] == "600000" and seen[2]["n"] == 2
    (record,) = [r for r in recorded_logs.system_log.records if r.message == "get_live_quotes_end"]
    assert list(record.kwargs["extra"]) == ["usetime", "size", "tradeType"]
    assert record.kwargs["extra"]["tradeType"] == "stock" and record.kwargs["extra"]["size"] >= len(answer)


@pytest.mark.parametrize("answer", [xml_answer([], data_result=False), xml_answer([])])
def test_no_or_an_empty_data_result_is_an_empty_frame_without_calling_the_fix(quotes, make_instrument, answer):
    quotes.answer_quotes("quotation-level2.quota", Reply.msgpack(answer))
    request = lq.StockBaseDataRequest(stock(make_instrument), data_fix_fn=lambda *a, **k: 1 / 0)
    request.set_start("20190821093000")
    request.set_end("20190821150000")
    frame = request.handle_daily()
    assert frame.empty and list(frame.columns) == []


def test_a_dropped_row_leaves_the_preceding_row_and_an_unknown_id_fails_the_answer(quotes, make_instrument):
    rows = [[("1", "20190821"), ("11", str(c))] for c in (1, 2, 3)]
    quotes.answer_quotes("quotation-level2.quota", Reply.msgpack(xml_answer([("600000", rows)])),
                         Reply.msgpack(xml_answer([("600000", [[("1", "20190821"), ("99", "1")]])])))
    passed = []

    def fix(row, last_symbol_dict):
        passed.append(last_symbol_dict.get("close"))
        if row["close"] == 2.0:
            raise Exception("useless value.")
        return row

    request = lq.StockBaseDataRequest(stock(make_instrument), data_fix_fn=fix)
    request.set_start("20190821093000")
    request.set_end("20190821150000")
    frame = request.handle_daily()
    assert frame["close"].tolist() == [1.0, 3.0] and passed == [None, 1.0, 1.0]
    assert frame["trade_date"].iloc[0] == pd.Timestamp("2019-08-21")
    with pytest.raises(ValueError):
        request.handle_daily()


# ---- the futures request -------------------------------------------------------------------------

@pytest.mark.parametrize("market, minute, service, period, datatype", [
    ("SHFE", True, "cnfutures.quota", "12289(125348446-125348800)", "1,7,8,9,11,13,19,14,15,18,65"),
    ("UGFF", True, "vynhq-serv-ugf", "12289(125348446-125348800)", "1,7,8,9,11,13,19,14,15,18,65"),
    ("SHFE", False, "cnfutures.quota", "16384(20190821-20190821)", "1,7,8,9,11,13,19,65,72,54"),
])
def test_futures_parameters_and_service(quotes, make_instrument, market, minute, service, period, datatype):
    quotes.answer_quotes(service, Reply.msgpack(futures_answer([])))
    request = lq.FutureBaseDataRequest(make_instrument("RB2001.XSGE", "com_futures", symbol_hq="rb2001",
                                                       market_hq=market))
    request.set_start("20190821093000")
    request.set_end("20190821150000")
    frame = request.handle_minute() if minute else request.handle_daily()
    assert frame.empty
    (seen,) = quotes.quote_requests()
    assert seen == {"service": service, "url": "quote", "data": {
        "method": "quote", "codelist": market + "(rb2001)", "datetime": period, "datatype": datatype}}


def test_futures_rows_are_the_union_of_record_items(quotes, make_instrument):
    records = [{"1": "2019-08-21 21:01", "11": 3500, "5": "zz", "65": None},
               {"1": "2019-08-21 21:02", "7": "3501.5", "11": "x"},
               {"1": "2019-08-21 21:03", "11": 3502.0}]
    quotes.answer_quotes("cnfutures.quota", Reply.msgpack(futures_answer(records)))

    def fix(row):
        if row["trade_date"].minute == 3:
            raise Exception("useless value.")
        return dict(row, fixed=True)

    request = lq.FutureBaseDataRequest(make_instrument("RB2001.XSGE", "com_futures", symbol_hq="rb2001",
                                                       market_hq="SHFE"), data_fix_fn=fix)
    request.set_start("20190821210000")
    request.set_end("20190821235900")
    frame = request.handle_minute()
    assert list(frame.columns) == ["ticker", "trade_date", "close", "open_interest", "fixed", "open"]
    assert frame["ticker"].tolist() == ["rb2001", "rb2001"]
    assert frame["close"].iloc[0] == 3500.0 and pd.isna(frame["close"].iloc[1])
    assert pd.isna(frame["open"].iloc[0]) and frame["open"].iloc[1] == 3501.5
    assert frame["trade_date"].iloc[1] == pd.Timestamp("2019-08-21 21:02")


def test_futures_minute_times_of_the_ugf_market_are_minute_codes(quotes, make_instrument):
    quotes.answer_quotes("vynhq-serv-ugf", Reply.msgpack(futures_answer([{"1": 125348446, "11": 1.0}])))
    request = lq.FutureBaseDataRequest(make_instrument("X", "com_futures", symbol_hq="x", market_hq="UGFF"))
    request.set_start("20190821093000")
    request.set_end("20190821150000")
    assert request.handle_minute()["trade_date"].tolist() == [pd.Timestamp("2019-08-21 09:30")]


@pytest.mark.parametrize("reply, reason", [
    (Reply.msgpack(futures_answer([{"1": "2019-08-21 09:31", "11": 1.0}], error="signed out")), "signed out"),
    (Reply.msgpack("not json"), "Expecting value: line 1 column 1 (char 0)"),
    (Reply.msgpack(json.dumps({"result": {}})), "'error'"),
    (Reply.error(500, "down"), "down"),
])
def test_a_failed_futures_call_is_an_empty_frame_and_one_warning(quotes, make_instrument, recorded_logs, reply, reason):
    quotes.answer_quotes("cnfutures.quota", reply)
    request = lq.FutureBaseDataRequest(make_instrument("RB2001.XSGE", "com_futures", symbol_hq="rb2001",
                                                       market_hq="SHFE"))
    request.set_start("20190821093000")
    request.set_end("20190821150000")
    frame = request.handle_daily()
    assert frame.empty and list(frame.columns) == []
    warnings = [r for r in recorded_logs.system_log.records if r.level == "WARNING"]
    assert [(w.message, w.args) for w in warnings] == [("get_live_quotes_error", ())]
    assert warnings[0].kwargs["extra"] == {"reason": reason, "tradeType": "futures"}
    assert list(warnings[0].kwargs["extra"]) == ["reason", "tradeType"]


def test_futures_without_market_fail_minute_and_give_an_empty_daily(quotes, make_instrument, recorded_logs):
    request = lq.FutureBaseDataRequest(make_instrument("RB2001.XSGE", "com_futures"))
    request.set_start("20190821093000")
    request.set_end("20190821150000")
    assert request.symbol == "RB2001"
    with pytest.raises(AttributeError):
        request.handle_minute()
    assert request.handle_daily().empty
    assert quotes.quote_requests() == []


# ---- the option request --------------------------------------------------------------------------

@pytest.mark.parametrize("handler, period", [
    ("handle_minute", "12289(125348446-125348800)"), ("handle_daily", "16384(20190821-20190821)")])
def test_option_parameters(quotes, make_instrument, handler, period):
    quotes.answer_quotes("serv-shoptions.quota", Reply.msgpack(xml_answer([])))
    request = lq.OptionBaseDataRequest(make_instrument("10001234.XSHG", "option", symbol_hq="10001234",
                                                       market_hq="SHO"))
    request.set_start("20190821093000")
    request.set_end("20190821150000")
    getattr(request, handler)()
    (seen,) = quotes.quote_requests()
    assert seen == {"service": "serv-shoptions.quota", "url": "kelbor", "data": {
        "method": "quote", "codelist": "SHO(10001234)", "datetime": period, "datatype": "1,7,8,9,11,13,18,19,72"}}
    assert request.symbol == "10001234.XSHG" and request.gen_params("weekly") == {}


def test_option_rows_read_eight_digit_dates_and_decimal_times(quotes, make_instrument, recorded_logs):
    answer = xml_answer([("10001234", [[("1", "20190821"), ("18", "7")], [("1", "2908210931"), ("5", "z")],
                                      [("1", "2019x"), ("11", "0.5")]])])
    quotes.answer_quotes("serv-shoptions.quota", Reply.msgpack(answer))
    request = lq.OptionBaseDataRequest(make_instrument("10001234.XSHG", "option", symbol_hq="10001234",
                                                       market_hq="SHO"))
    request.set_start("20190821093000")
    request.set_end("20190821150000")
    frame = request.handle_minute()
    assert list(frame.columns) == ["ticker", "trade_date", "volume_num", "close"]
    assert frame["trade_date"].iloc[0] == pd.Timestamp("2019-08-21")
    assert frame["trade_date"].iloc[1] == pd.Timestamp("2019-08-21 09:31") and pd.isna(frame["trade_date"].iloc[2])
    assert [r.kwargs["extra"]["tradeType"] for r in recorded_logs.system_log.records
            if r.message == "get_live_quotes_end"] == ["option"]


# ---- the driver ----------------------------------------------------------------------------------

class ScriptedRequest:
    """A request whose handlers answer (or raise) from a script, recording the window given to it."""

    def __init__(self, *outcomes, type="stock"):
        self.outcomes, self.type, self.symbol, self.calls = list(outcomes), type, "SH(600000)", []

    def set_start(self, text):
        self.calls.append(("start", text))

    def set_end(self, text):
        self.calls.append(("end", text))

    def _next(self, name):
        self.calls.append(name)
        outcome = self.outcomes.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    def handle_minute(self):
        return self._next("minute")

    def handle_daily(self):
        return self._next("daily")


@pytest.mark.parametrize("date_type, end, expected_end", [
    ("minute", "2019-08-21 00:00", "20190821235900"),
    ("minute", "2019-08-21 00:01", "20190821000100"),
    ("daily", "2019-08-21 15:00", "20190821000000"),
])
def test_the_window_written_into_the_request(recorded_logs, date_type, end, expected_end):
    frame = pd.DataFrame({"close": [1.0]})
    request = ScriptedRequest(frame)
    result = lq.LiveQuotes(recorded_logs.system_log, request).get_live_quotes(
        pd.Timestamp("2019-08-21 09:30"), pd.Timestamp(end), date_type)
    assert result is frame
    assert request.calls == [("start", "20190821093000"), ("end", expected_end), date_type]
    (record,) = recorded_logs.system_log.records
    assert record.message == "get_data_real_start" and record.kwargs["extra"] == {
        "freType": date_type, "tradeType": "stock", "getDataWay": "http", "symbol": "SH(600000)",
        "start": "20190821093000", "end": expected_end}


@pytest.mark.parametrize("outcomes, warned", [
    ([RuntimeError("a"), ValueError("b"), pd.DataFrame({"x": [1]})], [(1, "a"), (2, "b")]),
    ([None], []),
    ([pd.DataFrame()], []),
])
def test_retries_and_empty_answers(recorded_logs, outcomes, warned):
    request = ScriptedRequest(*outcomes, type="futures")
    result = lq.LiveQuotes(recorded_logs.system_log, request).get_live_quotes(
        pd.Timestamp("2019-08-21 09:30"), pd.Timestamp("2019-08-21 15:00"), "minute")
    records = [r for r in recorded_logs.system_log.records if r.level == "WARNING"]
    assert [(r.kwargs["extra"]["times"], r.kwargs["extra"]["reason"]) for r in records] == warned
    assert all(r.message == "get_live_quotes_retry" and r.kwargs["extra"]["tradeType"] == "futures" for r in records)
    assert isinstance(result, pd.DataFrame) and (result.empty == (warned == []))


def test_the_third_failure_is_raised(recorded_logs):
    third = KeyError("c")
    request = ScriptedRequest(RuntimeError("a"), RuntimeError("b"), third)
    with pytest.raises(KeyError) as raised:
        lq.LiveQuotes(recorded_logs.system_log, request).get_live_quotes(
            pd.Timestamp("2019-08-21 09:30"), pd.Timestamp("2019-08-21 15:00"), "daily")
    assert raised.value is third
    assert [r.kwargs["extra"]["times"] for r in recorded_logs.system_log.records if r.level == "WARNING"] == [1, 2, 3]


def test_an_unknown_date_type_fails_three_times_with_an_empty_reason(recorded_logs):
    quotes = lq.LiveQuotes(recorded_logs.system_log, ScriptedRequest())
    with pytest.raises(NotImplementedError):
        quotes.get_live_quotes(pd.Timestamp("2019-08-21 09:30"), pd.Timestamp("2019-08-21 15:00"), "weekly")
    assert [r.kwargs["extra"]["reason"] for r in recorded_logs.system_log.records if r.level == "WARNING"] == [""] * 3


STOCK_WINDOWS = [("2024-01-01 09:29", False), ("2024-01-01 09:30", True), ("2024-01-01 11:30", True),
                 ("2024-01-01 11:31", False), ("2024-01-01 12:00", False), ("2024-01-01 13:00", True),
                 ("2024-01-01 15:30", True), ("2024-01-01 15:31", False), ("2024-01-06 10:00", True),
                 ("2024-01-07 10:00", False), ("2024-01-07 11:15", True)]
FUTURE_WINDOWS = [("2024-01-01 08:59", False), ("2024-01-01 09:00", True), ("2024-01-01 11:30", True),
                  ("2024-01-01 11:31", False), ("2024-01-01 20:59", False), ("2024-01-01 21:00", True),
                  ("2024-01-01 23:59", True), ("2024-01-02 00:30", False), ("2024-01-06 22:00", True),
                  ("2024-01-07 21:00", False), ("2024-01-07 15:10", True)]


@pytest.mark.parametrize("test, moment, expected", [("is_valid_stock_date", m, e) for m, e in STOCK_WINDOWS]
                         + [("is_valid_future_date", m, e) for m, e in FUTURE_WINDOWS])
def test_trading_windows(test, moment, expected):
    assert getattr(lq, test)(datetime.datetime.strptime(moment, "%Y-%m-%d %H:%M")) is expected


def test_cache_pair_and_transfer(recorded_logs):
    stock_quotes = lq.LiveQuotes(recorded_logs.system_log, ScriptedRequest())
    assert stock_quotes.get_cache_data("k") is None
    assert stock_quotes.set_cache_data("k", None) is None and stock_quotes.set_cache_data("k", pd.DataFrame()) is None
    stored = {}

    class Store:
        def load(self, key):
            return stored.get(key)

        def store(self, key, data):
            stored[key] = data

    futures_quotes = lq.LiveQuotes(recorded_logs.system_log, ScriptedRequest(type="futures"))
    futures_quotes.cache_support = Store()
    futures_quotes.set_cache_data("k", b"ab")
    assert futures_quotes.get_cache_data("k") == b"ab"
    frame = pd.DataFrame({"trade_date": [pd.Timestamp("2019-08-21 09:31"), pd.Timestamp("2019-08-21 09:32")],
                          "close": [1.5, np.float64(2.0)], "name": ["浦发", "x"]}, index=[5, 7])
    raw = futures_quotes.transfer_data(frame)
    assert raw == json.dumps([{"trade_date": "20190821093100", "close": 1.5, "name": "浦发"},
                              {"trade_date": "20190821093200", "close": 2.0, "name": "x"}]).encode("utf-8")
    assert frame["trade_date"].iloc[0] == pd.Timestamp("2019-08-21 09:31")


@pytest.mark.parametrize("text", ["2908210931", "02908210931", " 2908210931", "+2908210931", "29_08210931",
                                  "1010100000", "908210931", "08210931x"])
def test_minute_times_in_an_answer_read_as_the_host_reads_them(quotes, make_instrument, text):
    try:
        expected = lq._convert_dt(int(text))
    except ValueError:
        expected = None
    quotes.answer_quotes("quotation-level2.quota", Reply.msgpack(xml_answer([("600000", [[("1", text)]])])))
    request = lq.StockBaseDataRequest(stock(make_instrument))
    request.set_start("20190821093000")
    request.set_end("20190821150000")
    value = request.handle_minute()["trade_date"].iloc[0]
    assert (value is None or pd.isna(value)) if expected is None else value == expected


FIRST_PARSE_RACE = """
import sys, threading, time
from quorvel.mod.stock.data import live_quotes as lq
from quorvel.mod.stock.model import Instrument

ANSWER = {answer!r}


class Service:
    def vaultra_request(self, service, url, data):
        return ANSWER


class SlowImport:
    # Finds nothing, slowly: the first import of pyexpat lets go of the interpreter lock for a while.
    def find_spec(self, name, path=None, target=None):
        if name == "pyexpat":
            time.sleep(0.3)
        return None


def request():
    made = lq.StockBaseDataRequest(Instrument({{"order_book_id": "600000.XSHG", "symbol": "600000.XSHG",
                                               "type": "stock", "symbol_hq": "600000", "market_hq": "SH"}}))
    made.tv_api = Service()
    made.set_start("20190821093000")
    made.set_end("20190821150000")
    return made


requests = [request() for _ in range(8)]
sys.modules.pop("pyexpat", None)
sys.meta_path.insert(0, SlowImport())
start = threading.Barrier(len(requests))
rows = []


def run(made):
    start.wait()
    rows.append(len(made.handle_minute()))


threads = [threading.Thread(target=run, args=(made,)) for made in requests]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(rows)
"""


def test_threads_parsing_their_first_answers_at_once_all_finish(run_python):
    # The parser's first use imports the host's expat; while that import waits, the other threads reach the same
    # first use. None may wait for it holding the interpreter lock the import needs.
    answer = xml_answer([("600000", [[("1", "2908210931"), ("7", "10.5")]])])
    result = run_python(FIRST_PARSE_RACE.format(answer=answer))
    assert result.stdout.strip() == str([1] * 8)
