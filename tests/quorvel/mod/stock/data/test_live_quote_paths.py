"""The stock minute answer read three ways must give the same frame (or the same error): the module's own
completion over columns, the same completion called row by row (a replaced completion function), and the
element tree the module imported replaced by a stand-in (the document read through the tree)."""
import functools
import types
import xml.etree.ElementTree as ET

import numpy as np
import pandas as pd
import pytest

from quorvel.mod.stock.data import live_quote_proxy as proxy
from quorvel.mod.stock.data import live_quotes as lq
from support.data_service import Reply
from support.quote_answers import xml_answer

SERVICE = "quotation-level2.quota"


def bar(minute, close="10.2", volume="1000", **extra):
    items = {"5": "600000", "1": minute, "7": "10.1", "8": "10.3", "9": "10.0", "11": close, "13": volume,
             "19": "10200000.0"}
    items.update(extra)
    return [(i, v) for i, v in items.items() if v != "drop"]


DAY = [bar("29082109%02d" % m) for m in range(29, 35)]

ANSWERS = {
    "plain day": [("600000", DAY)],
    "missing and empty values": [("600000", [bar("2908210931", close=None), bar("2908210932", volume=""),
                                             bar("2908210933", **{"19": None}), bar("2908210934")])],
    "texts the host reads": [("600000", [bar("2908210931", close=" 10.5"), bar("2908210932", close="1_0.5"),
                                         bar("2908210933", close="x"), bar("2908210934", close="inf"),
                                         bar("2908210935", volume="nan"), bar("2908210936", close="1e999"),
                                         bar("2908210937", close="-0.0"), bar("2908210938", close="+.5e1")])],
    "absent items": [("600000", [bar("2908210931", **{"8": "drop", "9": "drop"}), bar("2908210932", **{"13": "drop"}),
                                 bar("2908210933", **{"11": "drop"}), bar("2908210934")])],
    "zero volumes": [("600000", [bar("2908210931", volume="0"), bar("2908210932", volume="0"),
                                 bar("2908210933")])],
    "times": [("600000", [bar("2908210931"), bar("bad"), bar(None), bar("02908210932"), bar("+2908210933"),
                          bar("2902300934"), bar("2912312359"), bar("2402290000"), bar("2302290000"),
                          [("7", "1.0")]])],
    "two groups and no code": [("600000", DAY[:3]), (None, DAY[3:]), ("300750", DAY)],
    "a code in Chinese": [("浦发银行", DAY), ("600000", DAY[:2])],
    "every bar rejected": [("600000", [bar("2908210930")])],
    "repeated item": [("600000", [bar("2908210931") + [("11", "11.5")]])],
}

STORED = {
    "floats": {"close": 10.0, "volume": 1000.0, "turnover_rate": 0.01},
    "numpy values": {"close": np.float64(10.0), "volume": np.float64(1000.0), "turnover_rate": np.float64(0.01),
                     "high_limit": np.float64(11.0), "is_paused": np.float64(0.0), "avg_price": np.float64(10.2)},
    "limits and flags": {"close": 9.99, "volume": 1000, "high_limit": 11.0, "is_st": 1, "factor": 1.25,
                         "is_paused": 1.0},
    "a Beijing code": {"close": 10.0, "high_limit": 11.0, "order_book_id": "830001.BJ"},
    "zero close": {"close": 0.0, "volume": 0, "turnover_rate": 0},
    "no close and no pause flag": {"high_limit": 1},
    "ints": {"close": 10, "volume": 1000, "turnover_rate": 1, "avg_price": 2, "is_paused": 0, "high_limit": 0},
    "a close of None": {"close": None, "volume": 1000.0},
}


@pytest.fixture
def quotes(signed_in_tv_api, data_service, recorded_logs):
    return data_service


def handled(quotes, instrument, answer, fix):
    quotes.answer_quotes(SERVICE, Reply.msgpack(answer))
    request = lq.StockBaseDataRequest(instrument, data_fix_fn=fix)
    request.set_start("20190821093000")
    request.set_end("20190821150000")
    try:
        return request.handle_minute()
    except Exception as error:  # compared between the paths
        return type(error), str(error), getattr(error, "code", None), getattr(error, "position", None)


def each_path(quotes, monkeypatch, instrument, answer, stored):
    """The frames (or errors) of the own completion, a replaced one and the tree read."""
    def bound(function):
        return functools.partial(function, last_data=dict(stored, order_book_id=stored.get(
            "order_book_id", "600000.XSHG")), rm_mins=["0930"])

    def replaced(*args, **kwargs):
        return proxy._data_fix(*args, **kwargs)

    results = [handled(quotes, instrument, answer, bound(proxy._data_fix)),
               handled(quotes, instrument, answer, bound(replaced))]
    with monkeypatch.context() as patch:
        patch.setattr(lq, "ET", types.SimpleNamespace(fromstring=ET.fromstring))
        results.append(handled(quotes, instrument, answer, bound(proxy._data_fix)))
    return results


def assert_same(results):
    first = results[0]
    for other in results[1:]:
        if isinstance(first, pd.DataFrame):
            assert isinstance(other, pd.DataFrame), other
            pd.testing.assert_frame_equal(first, other, check_exact=True)
            assert list(first.columns) == list(other.columns)
        else:
            assert first == other


@pytest.fixture
def stock(make_instrument):
    return make_instrument("600000.XSHG", symbol_hq="600000", market_hq="SH")


@pytest.mark.parametrize("stored", list(STORED))
@pytest.mark.parametrize("answer", list(ANSWERS))
def test_the_own_completion_over_columns_matches_the_row_by_row_call(quotes, monkeypatch, stock, answer, stored):
    results = each_path(quotes, monkeypatch, stock, xml_answer(ANSWERS[answer]), STORED[stored])
    assert_same(results)
    assert isinstance(results[0], pd.DataFrame)


@pytest.mark.parametrize("answer", [
    b"<Root><DataResult><CodeIndex Code='1'><Record></CodeIndex></DataResult></Root>",
    b"<Root><DataResult>&nope;</DataResult></Root>",
    b"<!DOCTYPE Root [<!ENTITY % p 'x'> %p;]><Root>&nope;</Root>",
    b"",
    b"<Root/><Other/>",
    b"<Root xmlns:q='u'><q:DataResult><CodeIndex/></q:DataResult><x:y/></Root>",
    xml_answer([("600000", [[("1", "2908210931"), ("99", "1")]])]),
    b"\xff\xfe<Root/>",
    xml_answer([("600000", [[("1", "2908210931")]])]).replace(b'Id="1"', b""),
])
def test_refused_answers_raise_the_same_error_on_every_path(quotes, monkeypatch, stock, answer):
    results = each_path(quotes, monkeypatch, stock, answer, STORED["floats"])
    assert_same(results)
    assert isinstance(results[0], tuple)


@pytest.mark.parametrize("document", [
    "<!DOCTYPE R [<!ENTITY e '<DataResult><CodeIndex Code=\"7\"><Record><Item Id=\"1\"><Value>2908210931</Value>"
    "</Item></Record></CodeIndex></DataResult>'>]><R>&e;</R>",
    "<R><Other/><DataResult><CodeIndex Code='7'><Record><Item Id='11'><Value>1<!-- c -->2<b/>3</Value>"
    "<Value>9</Value></Item><Item Id='1'><Value><![CDATA[2908210931]]></Value></Item></Record></CodeIndex>"
    "<Skip/></DataResult><DataResult><CodeIndex Code='8'/></DataResult></R>",
    "<R xmlns='u'><DataResult><CodeIndex Code='1'/></DataResult></R>",
])
def test_documents_read_as_the_element_tree_reads_them(quotes, monkeypatch, stock, document):
    answer = ('<?xml version="1.0" encoding="gb2312"?>' + document).encode("gb2312")
    results = each_path(quotes, monkeypatch, stock, answer, STORED["floats"])
    assert_same(results)


def test_every_minute_of_a_day_and_every_day_of_a_leap_year(quotes, monkeypatch, stock):
    day = [[("1", "30%02d%02d%02d%02d" % (2, 29, m // 60, m % 60)), ("11", "1.5")] for m in range(1440)]
    year = [[("1", "30%02d%02d1031" % (d.month, d.day)), ("11", "2.5")]
            for d in pd.date_range("2020-01-01", "2020-12-31")]
    answer = xml_answer([("600000", day + year)])
    results = each_path(quotes, monkeypatch, stock, answer, dict(STORED["floats"], is_paused=0.0))
    assert_same(results)
    assert len(results[0]) == 1440 + 366 - 1  # the 09:30 bar is rejected


def test_the_getter_answers_the_same_bars_with_a_replaced_completion(quotes, monkeypatch, stock):
    fields = ["trade_date", "open", "close", "volume", "prev_close", "quote_rate", "turnover_rate", "amp_rate"]
    stored = np.array([[0, 1.0, 10.0, 1000.0, 10.0, 0.0, 0.01, 0.0]], dtype=object)
    answer = xml_answer(ANSWERS["plain day"])

    def fetch():
        quotes.answer_quotes(SERVICE, Reply.msgpack(answer))
        return proxy.quotation_get_remote(stock, "20190821 09:30:00", "20190821 15:00:00", stored, "1m", fields)

    own = fetch()
    original = proxy._data_fix
    monkeypatch.setattr(proxy, "_data_fix", lambda *a, **k: original(*a, **k))
    replaced = fetch()
    assert own.shape == replaced.shape == (6, len(fields))
    assert own.dtype == replaced.dtype and (own == replaced).all()


STAMP = pd.Timestamp("2019-08-21 09:31")
ADDED = {
    "floats and None": [1.5, None, float("nan")],
    "numpy floats": [np.float64(1.5), 2.0, None],
    "ints": [1, 2, 3],
    "ints and None": [1, None, 3],
    "ints and floats": [1, 2.5, 3],
    "big ints": [2 ** 60, 1, 2],
    "bools": [True, False, True],
    "bools and None": [True, None, False],
    "texts": ["a", "b", "c"],
    "texts and None": ["a", None, "c"],
    "texts and floats": ["a", 1.0, "c"],
    "only None": [None, None, None],
    "stamps": [STAMP, STAMP, STAMP],
    "stamps and None": [STAMP, None, STAMP],
    "stamps and NaN": [STAMP, float("nan"), STAMP],
    "zoned stamps": [STAMP.tz_localize("UTC")] * 3,
    "not a time": [pd.NaT, STAMP, STAMP],
    "objects": [object(), 1.0, 2.0],
    "missing in some rows": [1.0, "missing", 2.0],
    "missing and None": [None, "missing", None],
}


@pytest.mark.parametrize("case", list(ADDED))
def test_the_frame_of_completed_rows_is_the_frame_pandas_makes_of_them(quotes, stock, case):
    kept = []

    def fix(row, last_symbol_dict):
        value = ADDED[case][len(kept)]
        if not (isinstance(value, str) and value == "missing"):
            row["added"] = value
        kept.append(row)
        return row

    answer = xml_answer([("600000", [bar("29082109%02d" % m) for m in (31, 32, 33)])])
    frame = handled(quotes, stock, answer, fix)
    expected = pd.DataFrame(kept)
    pd.testing.assert_frame_equal(frame, expected, check_exact=True)
    assert list(frame.columns) == list(expected.columns)


@pytest.mark.parametrize("completed", [lambda row, n: dict(row, **{str(n): 1.0}) if n else {**row, n: 1.0},
                                       lambda row, n: {}])
def test_rows_with_a_key_that_is_no_text_or_no_keys_give_the_frame_pandas_makes_of_them(quotes, stock, completed):
    kept = []

    def fix(row, last_symbol_dict):
        row = completed(row, len(kept))
        kept.append(row)
        return row

    frame = handled(quotes, stock, xml_answer([("600000", [bar("2908210931"), bar("2908210932")])]), fix)
    pd.testing.assert_frame_equal(frame, pd.DataFrame(kept), check_exact=True)


def future_bar(time, **values):
    record = {"1": time, "7": 3500.0, "8": 3510.0, "9": 3490.0, "11": 3505.0, "13": 10.0, "19": 35050.0,
              "65": 1000.0}
    record.update(values)
    return {k: v for k, v in record.items() if v != "drop"}


FUTURES_ANSWERS = {
    "day and night": [future_bar("2019-08-20 21:00:00"), future_bar("2019-08-20 21:01:00"),
                      future_bar("2019-08-21 09:00:00"), future_bar("2019-08-21 09:01")],
    "odd values": [future_bar("2019-08-21 09:01", **{"11": None}), future_bar("2019-08-21 09:02", **{"7": "3500"}),
                   future_bar("2019-08-21 09:03", **{"8": "x"}), future_bar("2019-08-21 09:04", **{"65": 7}),
                   future_bar("2019-08-21 09:05", **{"9": "drop", "5": "zz"}), future_bar("2019-08-21 09:06", **{"13": True})],
    "times the host reads": [future_bar("20190821 0931"), future_bar("2019-02-30 10:00"), future_bar(None),
                             future_bar("2019-08-21 09:32"), future_bar(20190821)],
    "an unknown id": [future_bar("2019-08-21 09:31"), future_bar("2019-08-21 09:32", **{"99": 1.0})],
    "no bars left": [future_bar("2019-08-21 09:30")],
}

FUTURES_STORED = {
    "floats": {"close": 3400.0, "settle": 3450.0, "open_interest": 900.0},
    "numpy values": {"close": np.float64(3400.0), "settle": np.float64(3450.0), "buy_margin": np.float64(0.12),
                     "main_contract": 1},
    "zero settlement": {"close": 3400.0, "settle": 0.0},
    "already marked": {"close": 3400.0, "rm_before_dt": True},
    "nothing stored": {},
}


def handled_futures(quotes, instrument, records, fix):
    from support.quote_answers import futures_answer
    quotes.answer_quotes("cnfutures.quota", Reply.msgpack(futures_answer(records)))
    request = lq.FutureBaseDataRequest(instrument, data_fix_fn=fix)
    request.set_start("20190820210000")
    request.set_end("20190821150000")
    try:
        return request.handle_minute()
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("stored", list(FUTURES_STORED))
@pytest.mark.parametrize("answer", list(FUTURES_ANSWERS))
def test_the_own_futures_completion_over_columns_matches_the_row_by_row_call(quotes, make_instrument, answer,
                                                                              stored):
    future = make_instrument("RB2001.XSGE", "com_futures", symbol_hq="rb2001", market_hq="SHFE")

    def replaced(*args, **kwargs):
        return proxy._data_future_fix(*args, **kwargs)

    results, marks = [], []
    for function in (proxy._data_future_fix, replaced):
        last_data = dict(FUTURES_STORED[stored])
        results.append(handled_futures(quotes, future, FUTURES_ANSWERS[answer],
                                       functools.partial(function, last_data=last_data)))
        marks.append(last_data)
    assert_same(results)
    assert marks[0] == marks[1]


def option_bar(time, **values):
    items = {"1": time, "7": "0.5", "8": "0.6", "9": "0.4", "11": "0.55", "13": "20", "18": "7", "19": "2000",
             "72": "0.52"}
    items.update(values)
    return [(i, v) for i, v in items.items() if v != "drop"]


OPTION_ANSWERS = {
    "minutes": [("10001234", [option_bar("29082109%02d" % m) for m in range(29, 34)])],
    "dates and odd values": [("10001234", [option_bar("20190821"), option_bar("20190822", **{"72": "0"}),
                                           option_bar("2019x821"), option_bar("20190230"), option_bar("2908210931",
                                           **{"13": "0", "18": "drop"}), option_bar("2908210932", **{"11": "x"}),
                                           option_bar("08210931")])],
    "no settlement": [("10001234", [option_bar("2908210931", **{"72": "drop"}), option_bar("2908210932", **{"72": ""})])],
}

OPTION_STORED = {
    "floats": {"close": 0.48, "settle": 0.5, "avg_price": 0.01},
    "numpy values": {"close": np.float64(0.48), "settle": np.float64(0.5)},
    "no settlement": {"close": 0.5},
    "zero close": {"close": 0},
}


@pytest.mark.parametrize("stored", list(OPTION_STORED))
@pytest.mark.parametrize("answer", list(OPTION_ANSWERS))
def test_the_own_option_completion_over_columns_matches_the_row_by_row_call(quotes, monkeypatch, make_instrument,
                                                                             answer, stored):
    option = make_instrument("10001234.XSHG", "option", symbol_hq="10001234", market_hq="SHO")

    def replaced(*args, **kwargs):
        return proxy._data_option_fix(*args, **kwargs)

    def handle(function):
        quotes.answer_quotes("serv-shoptions.quota", Reply.msgpack(xml_answer(OPTION_ANSWERS[answer])))
        request = lq.OptionBaseDataRequest(option, data_fix_fn=functools.partial(
            function, last_data=dict(OPTION_STORED[stored])))
        request.set_start("20190821093000")
        request.set_end("20190821150000")
        return request.handle_minute()

    results = [handle(proxy._data_option_fix), handle(replaced)]
    with monkeypatch.context() as patch:
        patch.setattr(lq, "ET", types.SimpleNamespace(fromstring=ET.fromstring))
        results.append(handle(proxy._data_option_fix))
    assert_same(results)
    assert len(results[0]) > 0
