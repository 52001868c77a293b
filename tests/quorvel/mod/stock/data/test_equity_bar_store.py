"""quorvel.mod.stock.data.equity_bar_store: stored bars completed with today's live bars, over real tables on disk.

The store root is fixed per process, so every read runs in a fresh interpreter whose HOME is the test's folder. There
the clock is fixed at 2024-03-06 10:31 (today T = 2024-03-06, yesterday Y = 2024-03-05) and the live quote proxy is
replaced on the module by a recorder that answers with live rows, with nothing, or with None (a failure)."""
import datetime
import json
import textwrap

import numpy as np
import pandas as pd
import pytest

PRELUDE = """
import json, os, types
import numpy as np
import pandas as pd
from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
from quorvel.mod.stock.data import equity_bar_store as ebs
from quorvel.mod.stock.model import Instrument


class Clock(pd.Timestamp):
    @classmethod
    def now(cls, tz=None):
        return pd.Timestamp("2024-03-06 10:31")


class FixedPandas(types.ModuleType):
    Timestamp = Clock

    def __getattr__(self, name):
        return getattr(pd, name)


ebs.pd = FixedPandas("pandas")


def ns(text):
    return pd.Timestamp(text).value


def make_table(kind, code, times):
    width = len(TvBcolz(kind).fields)
    rows = [[float(ns(t))] + [float(10 * i + c) for c in range(1, width)] for i, t in enumerate(times)]
    TvBcolz(kind).create(code, np.array(rows, dtype="f8").reshape(len(times), width))


make_table("minute", "000001.XSHE", ["2024-03-05 14:58", "2024-03-05 14:59", "2024-03-05 15:00"])
make_table("minute", "EMPTY.XSHE", [])
make_table("daily", "000001.XSHE", ["2024-03-04", "2024-03-05"])
make_table("daily", "600000.XSHG", ["2024-03-05", "2024-03-06"])
make_table("minute_futures", "IF2403", ["2024-03-05 14:59", "2024-03-05 15:00"])
make_table("minute_futures", "RB2405", ["2024-03-01 14:59", "2024-03-01 15:00"])
make_table("minute_futures", "T2406", ["2024-03-01 15:00"])
make_table("daily_futures", "IF2403", ["2024-03-01", "2024-03-04"])

INSTRUMENTS = {code: Instrument({"order_book_id": code, "type": kind}) for code, kind in [
    ("000001.XSHE", "stock"), ("EMPTY.XSHE", "stock"), ("600000.XSHG", "stock"), ("IF2403", "futures"),
    ("RB2405", "com_futures"), ("T2406", "bond_futures")]}
LIVE = {"1m": ["2024-03-06 09:31", "2024-03-06 09:32"], "1d": ["2024-03-06"]}
MODE = ["live"]
CALLS = []


def proxy(instrument, start_date, end_date, last_data, fre, fields):
    CALLS.append({"code": instrument.order_book_id, "start": start_date, "end": end_date, "fre": fre,
                  "fields": list(fields), "stored": last_data_kind(last_data),
                  "last_rows": len(last_data)})
    if MODE[0] == "fail":
        return None
    if MODE[0] == "nothing":
        return last_data
    width = len(fields)
    live = np.array([[float(ns(t))] + [1000.0 + c for c in range(1, width)] for t in LIVE[fre]])
    return np.concatenate([np.asarray(last_data[:]).reshape(len(last_data), width), live])


def last_data_kind(value):
    return type(value).__name__


ebs.quotation_get_remote = proxy


def store(kind):
    return ebs.StockBarColumnStore(kind, INSTRUMENTS)


def rows(value):
    return None if value is None else np.asarray(value[:]).tolist()


def emit(**values):
    print(json.dumps(values))
"""


def run(run_python, body):
    out = run_python(PRELUDE + textwrap.dedent(body)).stdout.splitlines()
    return [json.loads(line) for line in out]


def ns(text):
    return float(pd.Timestamp(text).value)


# ---- the live window ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind, code, dt, start, end", [
    # a stock's minutes start at 09:30 today
    ("minute", "000001.XSHE", "2024-03-06 10:31", "20240306 09:30:00", "20240306 10:31:00"),
    # a futures table ending yesterday 15:00: one second after its last bar
    ("minute_futures", "IF2403", "2024-03-06 10:31", "20240305 15:00:01", "20240306 10:31:00"),
    # older futures tables: from yesterday's midnight, so last evening's night session is asked for
    ("minute_futures", "RB2405", "2024-03-06 10:31", "20240305 00:00:00", "20240306 10:31:00"),
    ("minute_futures", "T2406", "2024-03-06 21:05", "20240305 00:00:00", "20240306 21:05:00"),
    # daily stores ask from today's midnight, for futures and stocks alike
    ("daily_futures", "IF2403", "2024-03-06", "20240306 00:00:00", "20240306 00:00:00"),
    ("daily", "000001.XSHE", "2024-03-06", "20240306 00:00:00", "20240306 00:00:00"),
    ("daily", "000001.XSHE", "2024-03-06 10:31", "20240306 00:00:00", "20240306 10:31:00"),
    # an empty table: nothing stored to start after
    ("minute", "EMPTY.XSHE", "2024-03-06 10:31", "20240306 09:30:00", "20240306 10:31:00"),
])
def test_a_read_reaching_today_asks_the_proxy_for_the_window_after_the_stored_bars(run_python, kind, code, dt,
                                                                                    start, end):
    out = run(run_python, f"""
    reader = store("{kind}")
    table = reader.get_bars("{code}", ns("{dt}"))
    emit(calls=CALLS, stored_rows=len(TvBcolz("{kind}").attach("{code}")), answer_rows=len(table),
         opened=type(reader._get_bars_base("{code}")).__name__, fields=TvBcolz("{kind}").fields)
    """)[0]
    fre = "1d" if kind.startswith("daily") else "1m"
    stored = out["stored_rows"]
    assert out["calls"] == [{"code": code, "start": start, "end": end, "fre": fre, "fields": out["fields"],
                             "stored": out["opened"], "last_rows": stored}]
    assert out["opened"] != "ndarray"  # the opened table itself, not rows read out of it
    assert out["answer_rows"] == stored + (1 if fre == "1d" else 2)


def test_a_daily_window_never_ends_before_it_starts(run_python):
    out = run(run_python, """
    for kind, code in (("daily", "000001.XSHE"), ("daily_futures", "IF2403")):
        for dt in ("2024-03-06", "2024-03-06 00:00:00.5", "2024-03-06 23:59:59"):
            store(kind).get_bars(code, ns(dt))
    emit(windows=[(call["start"], call["end"]) for call in CALLS])
    """)[0]
    assert len(out["windows"]) == 6
    for start, end in out["windows"]:
        assert start.startswith("20240306") and start <= end


@pytest.mark.parametrize("kind, code, dt", [
    ("minute", "000001.XSHE", "ns('2024-03-05 23:59')"),          # yesterday: nothing live, whatever is stored
    ("minute", "EMPTY.XSHE", "ns('2024-03-05 23:59')"),
    ("minute", "000001.XSHE", "ns('2024-03-06') - 1"),             # one nanosecond before today, as an integer
    ("minute", "000001.XSHE", "np.int64(ns('2024-03-06') - 1)"),
    ("daily", "600000.XSHG", "ns('2024-03-06 10:31')"),            # today already stored
    ("daily", "600000.XSHG", "ns('2024-03-07')"),
])
def test_no_live_request_before_today_or_when_today_is_stored(run_python, kind, code, dt):
    out = run(run_python, f"""
    reader = store("{kind}")
    table = reader.get_bars("{code}", {dt})
    emit(calls=CALLS, opened=type(table) is type(reader._get_bars_base("{code}")),
         same=rows(table) == rows(TvBcolz("{kind}").attach("{code}")))
    """)[0]
    assert out == {"calls": [], "opened": True, "same": True}


# The clock as this module imported it (pandas, its Timestamp) and replacements made after a first read.
CLOCKS = {
    "real": "",
    "pandas Timestamp replaced": "pd.Timestamp = Clock",
    "module pandas replaced": "ebs.pd = FixedPandas('pandas')",
}


@pytest.mark.parametrize("zone", ["UTC0", "EAST-23", "WEST+23"])  # local dates unlike UTC's at almost any hour
@pytest.mark.parametrize("clock", CLOCKS)
def test_today_follows_the_clock_in_force_at_each_read(run_python, clock, zone):
    # The table ends the day before the clock's today: a read at today's midnight asks for today's bar, one a
    # nanosecond earlier does not. A clock replaced after a read with the real one is seen at the next read.
    out = run(run_python, f"""
    import time
    os.environ["TZ"] = "{zone}"
    time.tzset()
    ebs.pd = pd
    real_today = pd.Timestamp.now().normalize()
    for day, code in ((real_today, "REAL.XSHE"), (pd.Timestamp("2024-03-06"), "FIXED.XSHE")):
        make_table("daily", code, [str(day - pd.Timedelta(days=2)), str(day - pd.Timedelta(days=1))])
        INSTRUMENTS[code] = Instrument({{"order_book_id": code, "type": "stock"}})
    reader = store("daily")
    reader.get_bars("REAL.XSHE", real_today.value - 1)
    before = len(CALLS)
    {CLOCKS[clock]}
    today = ebs.pd.Timestamp.now().normalize()
    code = "REAL.XSHE" if today == real_today else "FIXED.XSHE"
    reader.get_bars(code, today.value - 1)
    reader.get_bars(code, np.int64(today.value - 1))
    quiet = len(CALLS)
    reader.get_bars(code, today.value)
    emit(before=before, quiet=quiet, calls=CALLS, today=today.strftime("%Y%m%d 00:00:00"), code=code)
    """)[0]
    assert out["code"] == ("REAL.XSHE" if clock == "real" else "FIXED.XSHE")
    assert (out["before"], out["quiet"]) == (0, 0)
    assert [(c["code"], c["start"], c["end"]) for c in out["calls"]] == [(out["code"], out["today"], out["today"])]


def test_a_float_time_at_midnight_reaches_today(run_python):
    out = run(run_python, """
    store("minute").get_bars("000001.XSHE", float(ns("2024-03-06")))
    emit(calls=len(CALLS), end=CALLS[0]["end"])
    """)[0]
    assert out == {"calls": 1, "end": "20240306 00:00:00"}


def test_a_code_without_instrument_gets_the_stored_table_and_no_request(run_python):
    out = run(run_python, """
    plain = ebs.StockBarColumnStore("minute", {})
    table = plain.get_bars("000001.XSHE", ns("2024-03-06 10:31"))
    direct = plain.get_real_bars("000001.XSHE", "stored rows", ns("2024-03-06 10:31"), Clock.now().normalize())
    emit(calls=CALLS, opened=type(table) is type(plain._get_bars_base("000001.XSHE")), rows=len(table), direct=direct)
    """)[0]
    assert out == {"calls": [], "opened": True, "rows": 3, "direct": "stored rows"}


def test_the_instrument_dictionary_is_read_at_each_completion(run_python):
    out = run(run_python, """
    known = {}
    later = ebs.StockBarColumnStore("minute", known)
    later.get_bars("000001.XSHE", ns("2024-03-06 10:31"))
    known["000001.XSHE"] = INSTRUMENTS["000001.XSHE"]
    later.get_bars("000001.XSHE", ns("2024-03-06 10:31"))
    emit(calls=len(CALLS), held=later.instrument_dict is known)
    """)[0]
    assert out == {"calls": 1, "held": True}


def test_an_instrument_without_a_kind_raises_attribute_error(run_python):
    out = run(run_python, """
    odd = ebs.StockBarColumnStore("minute", {"000001.XSHE": object()})
    try:
        odd.get_bars("000001.XSHE", ns("2024-03-06 10:31"))
    except AttributeError as error:
        emit(error="enum_type" in str(error), calls=len(CALLS))
    """)
    assert out == [{"error": True, "calls": 0}]


def test_a_daily_window_at_midnight_reaches_the_quote_service_as_that_day(signed_in_tv_api, data_service,
                                                                          make_instrument, recorded_logs):
    """Through the real live quote proxy and the loopback quote service: no table is opened, only the window."""
    from quorvel.mod.stock.data import equity_bar_store as ebs
    from support.data_service import Reply
    from support.quote_answers import futures_answer
    contract = make_instrument("RB2001.XSGE", "com_futures", symbol_hq="rb2001", market_hq="SHFE")
    daily = ebs.StockBarColumnStore("daily_futures", {"RB2001.XSGE": contract})
    bar = {"1": "2019-08-21 15:00", "7": 1.5, "8": 2.5, "9": 1.0, "11": 2.0, "13": 5.0, "19": 6.0, "65": 3.0,
           "72": 7.0, "54": 8.0}
    data_service.answer_quotes("cnfutures.quota", Reply.msgpack(futures_answer([bar])))
    stored = np.array([[ns("2019-08-20")] + [1.0] * (len(daily.fields) - 1)])
    today = pd.Timestamp("2019-08-21")
    answer = daily.get_real_bars("RB2001.XSGE", stored, today.value, today)
    (request,) = data_service.quote_requests()
    assert request["data"]["datetime"] == "16384(20190821-20190821)"
    assert answer[:, 0].tolist() == [ns("2019-08-20"), ns("2019-08-21")] and answer[1, 1] == 1.5
    assert not [r for r in recorded_logs.system_log.records if r.level == "ERROR"]


# ---- answers of a completion -------------------------------------------------------------------------------------

@pytest.mark.parametrize("mode, at, expected", [
    # the live bar in force when the proxy brought some
    ("live", "2024-03-06 09:31:30", "live 09:31"),
    ("live", "2024-03-06 10:31", "live 09:32"),
    # the last stored bar when it brought nothing, and when it failed: stored bars are never hidden
    ("nothing", "2024-03-06 10:31", "stored 15:00"),
    ("fail", "2024-03-06 10:31", "stored 15:00"),
    # no look-ahead: before the first live bar the last stored one is in force
    ("live", "2024-03-06 09:30", "stored 15:00"),
])
def test_get_bar_today_answers_the_bar_in_force(run_python, mode, at, expected):
    out = run(run_python, f"""
    MODE[0] = "{mode}"
    bar = store("minute").get_bar("000001.XSHE", ns("{at}"))
    emit(time=str(pd.Timestamp(int(bar["trade_date"]))), open=float(bar["open"]), keys=list(bar), calls=len(CALLS))
    """)[0]
    assert out["calls"] == 1 and out["keys"][:2] == ["trade_date", "open"] and len(out["keys"]) == 10
    source, clock = expected.split()
    assert out["time"].endswith(clock + ":00")
    assert out["open"] == (1001.0 if source == "live" else 21.0)


@pytest.mark.parametrize("mode", ["nothing", "fail"])
def test_a_completion_without_live_rows_gives_the_stored_rows_with_and_without_fields(run_python, mode):
    out = run(run_python, f"""
    MODE[0] = "{mode}"
    minute = store("minute")
    whole = minute.get_bars("000001.XSHE", ns("2024-03-06 10:31"))
    sliced = minute.get_bars("000001.XSHE", ns("2024-03-06 10:31"), ["close", "trade_date"])
    real = minute.get_real_bars("000001.XSHE", whole, ns("2024-03-06 10:31"), Clock.now().normalize())
    emit(whole=type(whole) is type(minute._get_bars_base("000001.XSHE")), rows=len(whole), sliced=rows(sliced),
         real=real is whole, calls=len(CALLS))
    """)[0]
    assert out["whole"] is True and out["rows"] == 3 and out["real"] is True and out["calls"] == 3
    assert out["sliced"] == [[4.0, ns("2024-03-05 14:58")], [14.0, ns("2024-03-05 14:59")],
                             [24.0, ns("2024-03-05 15:00")]]


def test_live_rows_follow_the_stored_rows_and_pass_through_the_field_slice(run_python):
    out = run(run_python, """
    minute = store("minute")
    whole = minute.get_bars("000001.XSHE", ns("2024-03-06 10:31"))
    sliced = minute.get_bars("000001.XSHE", ns("2024-03-06 10:31"), fields=["open"])
    emit(times=[str(pd.Timestamp(int(t))) for t in np.asarray(whole)[:, 0]], sliced=rows(sliced),
         type=type(whole).__name__)
    """)[0]
    assert out["type"] == "ndarray"
    assert out["times"] == ["2024-03-05 14:58:00", "2024-03-05 14:59:00", "2024-03-05 15:00:00",
                            "2024-03-06 09:31:00", "2024-03-06 09:32:00"]
    assert out["sliced"] == [[1.0], [11.0], [21.0], [1001.0], [1001.0]]


def test_a_failed_completion_on_an_empty_table_gives_no_bar(run_python):
    out = run(run_python, """
    MODE[0] = "fail"
    minute = store("minute")
    emit(bar=minute.get_bar("EMPTY.XSHE", ns("2024-03-06 10:31")),
         rows=len(minute.get_bars("EMPTY.XSHE", ns("2024-03-06 10:31"))), calls=len(CALLS))
    """)[0]
    assert out == {"bar": {}, "rows": 0, "calls": 2}


# ---- stored reads ---------------------------------------------------------------------------------------------------

def test_get_bar_before_the_first_stored_row_and_at_an_incomparable_time_answers_nothing(run_python):
    out = run(run_python, """
    daily = store("daily")
    emit(before=daily.get_bar("000001.XSHE", ns("2024-03-03")), text=daily.get_bar("000001.XSHE", "2024-03-06"),
         first=float(daily.get_bar("000001.XSHE", ns("2024-03-04"))["open"]), calls=len(CALLS))
    """)[0]
    assert out == {"before": {}, "text": {}, "first": 1.0, "calls": 0}


def test_missing_and_corrupt_tables_raise_naming_kind_code_and_path(run_python):
    out = run(run_python, """
    minute = store("minute")
    missing = TvBcolz("minute").shm_path("NONE.XSHE")
    for call in (lambda: minute.get_bars("NONE.XSHE", ns("2024-03-06 10:31")),
                 lambda: minute.get_bar("NONE.XSHE", ns("2024-03-05")),
                 lambda: minute.get_date_range("NONE.XSHE")):
        try:
            call()
        except FileNotFoundError as error:
            emit(missing=str(error) == "no minute table of NONE.XSHE at " + missing)
    path = TvBcolz("minute").shm_path("000001.XSHE")
    os.remove(os.path.join(path, "meta", "sizes"))
    try:
        minute.get_bars("000001.XSHE", ns("2024-03-06 10:31"))
    except OSError as error:
        emit(corrupt="minute table of 000001.XSHE at " + path in str(error))
    emit(calls=len(CALLS))
    """)
    assert out == [{"missing": True}] * 3 + [{"corrupt": True}, {"calls": 0}]


def test_a_last_row_that_cannot_be_read_raises_naming_the_table(run_python):
    out = run(run_python, """
    import bcolz
    path = TvBcolz("minute").shm_path("SMALL.XSHE")
    times = ["2024-03-05 14:58", "2024-03-05 14:59"]
    table = np.array([[float(ns(t))] + [1.0] * 9 for t in times])
    bcolz.carray(table, rootdir=path, chunklen=1, mode="w").flush()
    with open(os.path.join(path, "data", "__1.blp"), "r+b") as chunk:
        chunk.seek(16)
        chunk.write(b"\\xff" * 64)
    INSTRUMENTS["SMALL.XSHE"] = INSTRUMENTS["000001.XSHE"]
    try:
        store("minute").get_bars("SMALL.XSHE", ns("2024-03-06 10:31"))
    except OSError as error:
        emit(error="minute table of SMALL.XSHE at " + path in str(error),
             cause=error.__cause__ is not None, calls=len(CALLS))
    """)
    assert out == [{"error": True, "cause": True, "calls": 0}]


def test_get_date_range_gives_the_stored_first_and_last_times_and_get_bars_keeps_dt_required(run_python):
    out = run(run_python, """
    minute = store("minute")
    first, last = minute.get_date_range("000001.XSHE")
    emit(first=float(first), last=float(last), type=type(first).__name__, calls=len(CALLS))
    try:
        minute.get_date_range("EMPTY.XSHE")
    except IndexError:
        emit(empty="IndexError")
    try:
        minute.get_bars("000001.XSHE")
    except TypeError as error:
        emit(required=str(error))
    """)
    assert out == [{"first": ns("2024-03-05 14:58"), "last": ns("2024-03-05 15:00"), "type": "float64", "calls": 0},
                   {"empty": "IndexError"},
                   {"required": "StockBarColumnStore.get_bars() missing 1 required positional argument: 'dt'"}]


@pytest.mark.parametrize("kind, fre", [
    ("daily", "1d"), ("daily_futures", "1d"), ("daily_fund", "1d"), ("daily_option", "1d"),
    ("minute", "1m"), ("minute_futures", "1m"), ("minute_option", "1m"),
])
def test_the_frequency_word_follows_the_kind_name(run_python, kind, fre):
    out = run(run_python, f"""
    made = ebs.StockBarColumnStore("{kind}", INSTRUMENTS)
    emit(fre=made.fre, fields=made.fields is TvBcolz("{kind}").fields, bz=made.bz is TvBcolz("{kind}"),
         held=made.instrument_dict is INSTRUMENTS)
    """)[0]
    assert out == {"fre": fre, "fields": True, "bz": True, "held": True}


def test_the_class_its_base_and_an_unknown_kind(run_python):
    out = run(run_python, """
    from quorvel.mod.talvo.data.bar_column_store import BarColumnStore
    import quorvel.mod.stock.data.live_quote_proxy as live
    emit(base=issubclass(ebs.StockBarColumnStore, BarColumnStore), doc=ebs.StockBarColumnStore.__doc__,
         module=ebs.StockBarColumnStore.__module__, proxy_loaded=ebs.__dict__.get("np") is np)
    try:
        ebs.StockBarColumnStore("weekly", {})
    except KeyError as error:
        emit(error=error.args[0])
    """)
    assert out == [{"base": True, "doc": "行情数据通用读取方式，缓存方式为硬盘",
                    "module": "quorvel.mod.stock.data.equity_bar_store", "proxy_loaded": True},
                   {"error": "name (weekly) is not support."}]


def test_loading_the_store_loads_the_live_quote_proxy(run_python):
    out = run_python("""
import sys
from quorvel.mod.stock.data import equity_bar_store as ebs
import quorvel.mod.stock.data.live_quote_proxy as live
print(ebs.quotation_get_remote is live.quotation_get_remote, "quorvel.mod.stock.data.live_quotes" in sys.modules)
""").stdout.split()
    assert out == ["True", "True"]


# ---- the last valid bar time --------------------------------------------------------------------------------------

@pytest.mark.parametrize("now, expected", [
    ("2024-01-05 08:00:00", "2024-01-04 15:00:00"),
    ("2024-01-05 09:30:59", "2024-01-04 15:00:59"),  # the seconds of the moment are kept
    ("2024-01-05 09:31:00", "2024-01-05 09:31:00"),
    ("2024-01-05 10:00:00", "2024-01-05 10:00:00"),
    ("2024-01-05 11:30:59", "2024-01-05 11:30:59"),
    ("2024-01-05 11:31:00", "2024-01-05 11:30:00"),
    ("2024-01-05 12:59:30", "2024-01-05 11:30:30"),
    ("2024-01-05 14:00:00", "2024-01-05 14:00:00"),
    ("2024-01-05 16:00:00", "2024-01-05 15:00:00"),
])
@pytest.mark.parametrize("kind", [datetime.datetime, pd.Timestamp])
def test_get_valid_stock_date(now, expected, kind):
    from quorvel.mod.stock.data.equity_bar_store import get_valid_stock_date
    moment = pd.Timestamp(now).to_pydatetime() if kind is datetime.datetime else pd.Timestamp(now)
    answer = get_valid_stock_date(moment)
    assert type(answer) is kind and answer == pd.Timestamp(expected)


@pytest.mark.parametrize("now, expected", [
    # inside last night's session, which runs to 02:00: the moment itself, never a later time
    ("2024-01-05 00:00:00", "2024-01-05 00:00:00"),
    ("2024-01-05 01:00:00", "2024-01-05 01:00:00"),
    ("2024-01-05 02:00:30", "2024-01-05 02:00:30"),
    ("2024-01-05 02:01:00", "2024-01-05 02:00:00"),
    ("2024-01-05 08:00:00", "2024-01-05 02:00:00"),
    ("2024-01-05 09:30:00", "2024-01-05 09:30:00"),
    ("2024-01-05 10:20:00", "2024-01-05 10:14:00"),
    ("2024-01-05 11:00:00", "2024-01-05 11:00:00"),
    ("2024-01-05 12:00:00", "2024-01-05 11:30:00"),
    ("2024-01-05 14:59:00", "2024-01-05 14:59:00"),
    ("2024-01-05 18:00:00", "2024-01-05 15:00:00"),
    ("2024-01-05 21:00:45", "2024-01-05 15:00:45"),
    ("2024-01-05 22:00:00", "2024-01-05 22:00:00"),
    ("2024-01-05 23:59:59", "2024-01-05 23:59:59"),
])
@pytest.mark.parametrize("kind", [datetime.datetime, pd.Timestamp])
def test_get_valid_future_date(now, expected, kind):
    from quorvel.mod.stock.data.equity_bar_store import get_valid_future_date
    moment = pd.Timestamp(now).to_pydatetime() if kind is datetime.datetime else pd.Timestamp(now)
    answer = get_valid_future_date(moment)
    assert type(answer) is kind and answer == pd.Timestamp(expected)
    assert answer <= moment


def test_valid_dates_keep_the_time_zone_and_take_one_argument():
    from quorvel.mod.stock.data.equity_bar_store import get_valid_future_date, get_valid_stock_date
    moment = pd.Timestamp("2024-01-05 12:00", tz="Asia/Shanghai")
    assert get_valid_stock_date(now=moment) == pd.Timestamp("2024-01-05 11:30", tz="Asia/Shanghai")
    assert get_valid_future_date(moment).tz is not None
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'now'"):
        get_valid_stock_date()
