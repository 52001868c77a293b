"""quorvel.mod.talvo.utils.normalize: symbols, records, arrays, literal SQL and calendar windows."""
import collections
import datetime
import decimal
import itertools
import types

import numpy as np
import pandas as pd
import pytest
import sqlalchemy as sa
from sqlalchemy.ext.declarative import declarative_base
from sqlalchemy.orm import Session

from quorvel.mod.talvo.utils import normalize
from quorvel.mod.talvo.utils.normalize import (
    dict_to_nametuple, dt_replace_compile, get_mon_interval, get_symbol_type_rough, get_wek_interval,
    get_yea_interval, nd2_fromiter, normalize_symbol, pad_nd2, pd_to_namedtuple)


def test_module_names_in_order():
    names = [n for n in vars(normalize) if not n.startswith("__")]
    assert names == ["pd", "np", "datetime", "itertools", "namedtuple", "compiler", "mysql_dialetct",
                     "normalize_symbol", "pd_to_namedtuple", "dict_to_nametuple", "pad_nd2", "nd2_fromiter",
                     "dt_replace_compile", "get_symbol_type_rough", "get_wek_interval", "get_mon_interval",
                     "get_yea_interval"]
    assert normalize.pd is pd and normalize.np is np and normalize.datetime is datetime
    assert normalize.itertools is itertools and normalize.namedtuple is collections.namedtuple
    assert normalize.mysql_dialetct is sa.dialects.mysql and normalize.compiler is sa.sql.compiler



# The same signatures written in Python: a call that does not fit must fail with the host's own text.
def _signatures():
    def normalize_symbol(symbol): pass
    def pd_to_namedtuple(frame, tuple_name): pass
    def nd2_fromiter(iterator, dtype, width=None): pass
    def dt_replace_compile(query, fields, str_mat="%Y-%m-%d"): pass
    def get_mon_interval(dtstr, n): pass
    signatures = {}
    for f in [normalize_symbol, pd_to_namedtuple, nd2_fromiter, dt_replace_compile, get_mon_interval]:
        f.__qualname__ = f.__name__  # the host names a module function by its qualified name
        signatures[f.__name__] = f
    return signatures


PYTHON_SIGNATURES = _signatures()


@pytest.mark.parametrize("name, args, kwargs", [
    ("normalize_symbol", (), {}),
    ("normalize_symbol", ("a.b", 2), {}),
    ("normalize_symbol", (), {"sym": "a.b"}),
    ("normalize_symbol", ("a.b",), {"symbol": "a.b"}),
    ("pd_to_namedtuple", (), {}),
    ("pd_to_namedtuple", (1,), {}),
    ("pd_to_namedtuple", (1, 2, 3), {}),
    ("nd2_fromiter", (1, 2, 3, 4), {}),
    ("nd2_fromiter", (1,), {"width": 2}),
    ("dt_replace_compile", (), {"str_mat": "%Y"}),
    ("get_mon_interval", ("20200101",), {}),
    ("get_mon_interval", (), {"n": 2, "day": "20200101"}),
])
def test_calls_that_do_not_fit_fail_with_the_hosts_wording(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        PYTHON_SIGNATURES[name](*args, **kwargs)
    with pytest.raises(TypeError) as raised:
        getattr(normalize, name)(*args, **kwargs)
    assert str(raised.value) == str(expected.value)


# ---- symbols ------------------------------------------------------------------------------------

class Dotted(object):
    """Not a text, but with the text methods the steps use."""
    def strip(self):
        return "C.EX"


@pytest.mark.parametrize("symbol, expected", [
    ("000001.XSHE", "XSHE_000001"),
    (" 600000.XSHG ", "XSHG_600000"),
    ("\u3000600000.XSHG\t", "XSHG_600000"),   # every kind of white space the host strips
    ("AB-1.CCFX", "CCFX_AB_1"),
    ("A.X-Y", "X_Y_A"),
    ("a.b.c", "b_a"),
    (".XSHE", "XSHE_"),
    ("上证.指数", "指数_上证"),
    ("000001", "000001"),
    (" 000001 ", " 000001 "),
    ("", ""),
    (None, None),
    (5, 5),
    (b"000001.XSHE", b"000001.XSHE"),
])
def test_normalize_symbol(symbol, expected):
    assert normalize_symbol(symbol) == expected
    assert normalize_symbol(symbol=symbol) == expected


class Stripping(object):
    """A code whose `strip` raises `error`."""
    def __init__(self, error):
        self.error = error

    def strip(self):
        raise self.error


@pytest.mark.parametrize("error", [ValueError("bad code"), TypeError("no text"), LookupError("x")])
def test_a_failure_of_the_codes_own_methods_gives_the_code_back(error):
    symbol = Stripping(error)
    assert normalize_symbol(symbol) is symbol


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2), MemoryError()])
def test_an_interrupt_exit_or_lack_of_memory_reaches_the_caller(error):
    with pytest.raises(type(error)) as raised:
        normalize_symbol(Stripping(error))
    assert raised.value is error


def test_normalize_symbol_gives_back_the_very_argument_on_failure():
    text = " 000001 "
    assert normalize_symbol(text) is text
    assert normalize_symbol(Dotted()) == "EX_C"


@pytest.mark.parametrize("symbol, kind", [
    ("IF1906.CCFX", "futures"), ("I", "futures"), ("if1906.CCFX", "stock"), ("RB1910.XSGE", "stock"),
    ("510050.XSHG", "fund"), ("159915.XSHE", "fund"), ("160706.XSHE", "fund"), ("184688.XSHE", "fund"),
    ("5", "fund"), ("1", "stock"),
    ("204001.XSHG", "repo"), ("131810.XSHE", "repo"), ("20", "stock"),
    ("000001.XSHE", "stock"), ("", "stock"), ("Ｉ", "stock"),
])
def test_get_symbol_type_rough(symbol, kind):
    assert get_symbol_type_rough(symbol) == kind


def test_get_symbol_type_rough_needs_startswith():
    with pytest.raises(AttributeError):
        get_symbol_type_rough(None)


# ---- records --------------------------------------------------------------------------------------

def test_pd_to_namedtuple_builds_one_record_per_row():
    frame = pd.DataFrame({"code": ["a", "b"], "close": [1.5, 2.5]}, index=["x", "y"])
    records = pd_to_namedtuple(frame, "Bar")
    assert [tuple(r) for r in records] == [("a", 1.5), ("b", 2.5)]
    assert type(records[0]).__name__ == "Bar" and records[0]._fields == ("code", "close")
    assert records[1].close == 2.5
    assert type(pd_to_namedtuple(frame, "Bar")[0]) is not type(records[0])  # a new type at every call


def test_pd_to_namedtuple_on_empty_frames():
    assert pd_to_namedtuple(pd.DataFrame(columns=["a", "b"]), "Row") == []
    with pytest.raises(ValueError):
        pd_to_namedtuple(pd.DataFrame(columns=["not valid", "b"]), "Row")


def test_dict_to_nametuple():
    record = dict_to_nametuple({"a": 1, "b": 2}, "Pt")
    assert type(record).__name__ == "Pt" and record == (1, 2) and record._fields == ("a", "b")
    empty = dict_to_nametuple(dic={}, tuple_name="E")
    assert type(empty).__name__ == "E" and empty == ()
    assert dict_to_nametuple(types.MappingProxyType({"x": 3}), "M").x == 3
    with pytest.raises(ValueError):
        dict_to_nametuple({"class": 1}, "Bad")


# ---- arrays --------------------------------------------------------------------------------------

def test_pad_nd2_widens_with_nan_columns():
    a = np.array([[1, 2, 3], [4, 5, 6]])
    padded = pad_nd2(a, 5)
    assert padded.shape == (2, 5) and padded.dtype == np.float64
    np.testing.assert_array_equal(padded[:, :3], a)
    assert np.isnan(padded[:, 3:]).all()
    same = pad_nd2(a, 3)
    assert same.dtype == np.float64 and same.tolist() == a.tolist() and same is not a
    assert a.dtype.kind == "i"  # the input is untouched


@pytest.mark.parametrize("a, count", [(np.zeros(3), 4), (np.zeros((1, 2, 3)), 4), (np.zeros((2, 3)), 2)])
def test_pad_nd2_refuses_other_shapes(a, count):
    with pytest.raises(ValueError):
        pad_nd2(a, count)


def test_nd2_fromiter_with_width_reshapes_a_stream_of_values():
    rows = iter([(1, 2), (3, 4), (5, 6)])
    result = nd2_fromiter(rows, "int64", 2)
    assert result.dtype == np.int64 and result.tolist() == [[1, 2], [3, 4], [5, 6]]
    with pytest.raises(ValueError):
        nd2_fromiter([(1, 2), (3,)], "int64", 2)


def test_nd2_fromiter_without_width_builds_records():
    dtype = np.dtype([("code", "U8"), ("close", "f8")])
    rows = (row for row in [["a", 1.5], ("b", 2.5)])  # lists are turned into tuples on the way
    result = nd2_fromiter(rows, dtype)
    assert result.dtype == dtype and result["close"].tolist() == [1.5, 2.5]
    assert nd2_fromiter([(1,), (2,)], np.dtype([("v", "i8")]), width=0)["v"].tolist() == [1, 2]


# ---- literal SQL ----------------------------------------------------------------------------------

Base = declarative_base()


class Quote(Base):
    __tablename__ = "quote"
    id = sa.Column(sa.Integer, primary_key=True)
    code = sa.Column(sa.String(16))
    trade_date = sa.Column(sa.String(8))
    day = sa.Column(sa.Date)
    price = sa.Column(sa.Numeric(10, 2))


def where(query, fields="trade_date", str_mat="%Y-%m-%d"):
    text = dt_replace_compile(query, fields, str_mat)
    return text.split("WHERE ", 1)[1]


def quotes(*criteria):
    return Session().query(Quote.code).filter(*criteria)


def test_statement_is_rendered_with_labels_and_values():
    query = quotes(Quote.trade_date >= "20180101", Quote.code == "000001.XSHE").limit(10)
    assert dt_replace_compile(query, "trade_date") == (
        "SELECT quote.code AS quote_code \nFROM quote \n"
        "WHERE quote.trade_date >= '2018-01-01' AND quote.code = '000001.XSHE'\n LIMIT 10")


VALUE_CASES = [
    # criterion, fields, str_mat, rendered condition
    (Quote.trade_date == "20180101", "trade_date", "%Y%m%d", "quote.trade_date = '20180101'"),
    (Quote.trade_date == "2018/01/02", ("code", "trade_"), "%Y-%m-%d", "quote.trade_date = '2018-01-02'"),
    (Quote.code == "20180101", "trade_date", "%Y-%m-%d", "quote.code = '20180101'"),
    (Quote.id == 100, "id", "%Y-%m-%d", "quote.id = 100"),
    (Quote.id == np.int64(7), "id", "%Y-%m-%d", "quote.id = 7"),
    (Quote.price == decimal.Decimal("1.25"), "x", "%Y-%m-%d", "quote.price = 1.25"),
    (Quote.price == 2.5, "x", "%Y-%m-%d", "quote.price = 2.5"),
    (Quote.day == datetime.date(2018, 1, 1), "day", "%Y%m%d", "quote.day = '2018-01-01'"),
    (Quote.day == datetime.datetime(2018, 1, 1, 9, 30), "x", "%Y", "quote.day = '2018-01-01 09:30:00'"),
    (Quote.code != sa.bindparam("missing", None), "x", "%Y", "quote.code != NULL"),
    (Quote.code.like("50%"), "x", "%Y", "quote.code LIKE '50%'"),
]


@pytest.mark.parametrize("criterion, fields, str_mat, rendered", VALUE_CASES)
def test_values_become_mysql_literals(criterion, fields, str_mat, rendered):
    assert where(quotes(criterion), fields, str_mat) == rendered


INJECTIONS = [
    ("x' OR '1'='1", "'x'' OR ''1''=''1'"),
    ("a\\' OR 1=1 -- ", "'a\\\\'' OR 1=1 -- '"),
    ("end\\", "'end\\\\'"),
    ("nul\x00byte", "'nul\\0byte'"),
    ("它's", "'它''s'"),
]


def mysql_literal_end(text, start):
    """Where the single-quoted MySQL literal opening at `start` ends (index of its closing quote)."""
    i = start + 1
    while True:
        if text[i] == "\\":
            i += 2
        elif text[i] == "'" and i + 1 < len(text) and text[i + 1] == "'":
            i += 2
        elif text[i] == "'":
            return i
        else:
            i += 1


@pytest.mark.parametrize("value, literal", INJECTIONS)
def test_text_values_cannot_end_their_literal(value, literal):
    rendered = where(quotes(Quote.code == value))
    assert rendered == "quote.code = " + literal
    start = rendered.index("'")
    assert mysql_literal_end(rendered, start) == len(rendered) - 1


def test_other_objects_are_quoted_as_text():
    class Odd(object):
        def __str__(self):
            return "1 OR 1=1"
    rendered = where(quotes(Quote.code == sa.bindparam("odd", Odd())))
    assert rendered == "quote.code = '1 OR 1=1'"


def test_unreadable_time_under_a_matching_name_fails():
    with pytest.raises(ValueError):
        dt_replace_compile(quotes(Quote.trade_date == "not a day"), "trade_date")


def test_fields_must_be_text_only_when_a_text_value_is_met():
    assert where(quotes(Quote.id == 1), fields=5) == "quote.id = 1"
    with pytest.raises(TypeError):
        dt_replace_compile(quotes(Quote.code == "a"), 5)


# ---- calendar windows ------------------------------------------------------------------------------

def win(start, end, days):
    return (start + " 00:00:00", end + " 23:59:59", days)


WINDOW_CASES = [
    (get_wek_interval, "20200115", 3, [win("2019-12-30", "2020-01-05", 6), win("2020-01-06", "2020-01-12", 6),
                                       win("2020-01-13", "2020-01-15", 2)]),
    (get_wek_interval, "20200120", 0, [win("2020-01-20", "2020-01-20", 0)]),
    (get_wek_interval, "20200119", 2, [win("2020-01-06", "2020-01-12", 6), win("2020-01-13", "2020-01-19", 6)]),
    (get_mon_interval, "20200315", 4, [win("2019-12-01", "2019-12-31", 30), win("2020-01-01", "2020-01-31", 30),
                                       win("2020-02-01", "2020-02-29", 28), win("2020-03-01", "2020-03-15", 14)]),
    (get_mon_interval, "20200131", 2, [win("2019-12-01", "2019-12-31", 30), win("2020-01-01", "2020-01-31", 30)]),
    (get_mon_interval, "20200301", 2, [win("2020-02-01", "2020-02-29", 28), win("2020-03-01", "2020-03-01", 0)]),
    (get_mon_interval, "20190315", 2, [win("2019-02-01", "2019-02-28", 27), win("2019-03-01", "2019-03-15", 14)]),
    (get_mon_interval, "21000310", 2, [win("2100-02-01", "2100-02-28", 27), win("2100-03-01", "2100-03-10", 9)]),
    (get_mon_interval, "20200505", 2, [win("2020-04-01", "2020-04-30", 29), win("2020-05-01", "2020-05-05", 4)]),
    (get_yea_interval, "20200315", 2, [win("2019-01-01", "2019-12-31", 364), win("2020-01-01", "2020-03-15", 74)]),
    (get_yea_interval, "20210101", 2, [win("2020-01-01", "2020-12-31", 365), win("2021-01-01", "2021-01-01", 0)]),
    (get_yea_interval, "20200315093000", -5, [win("2020-01-01", "2020-03-15", 74)]),
]


@pytest.mark.parametrize("function, dtstr, n, expected", WINDOW_CASES)
def test_calendar_windows(function, dtstr, n, expected):
    assert function(dtstr, n) == expected
    assert function(dtstr=dtstr, n=n) == expected


def test_fifteen_months_across_two_year_ends():
    windows = get_mon_interval("20210115093000", 15)
    assert len(windows) == 15
    assert windows[0] == win("2019-11-01", "2019-11-30", 29)
    assert windows[1] == win("2019-12-01", "2019-12-31", 30)
    assert [w[0][:7] for w in windows[2:14]] == ["2020-{:02d}".format(m) for m in range(1, 13)]
    assert windows[-1] == win("2021-01-01", "2021-01-15", 14)
    assert get_mon_interval("20210115", 14)[0] == win("2019-12-01", "2019-12-31", 30)


def reference_windows(kind, day, n):
    """The windows built by stepping back one period at a time with the host's dates."""
    if kind == "week":
        first = day - datetime.timedelta(days=day.isoweekday() - 1)
    elif kind == "month":
        first = day.replace(day=1)
    else:
        first = day.replace(month=1, day=1)
    windows = [(first, day)]
    for _ in range(max(n, 1) - 1):
        last = first - datetime.timedelta(days=1)
        if kind == "week":
            first = last - datetime.timedelta(days=6)
        elif kind == "month":
            first = last.replace(day=1)
        else:
            first = last.replace(month=1, day=1)
        windows.insert(0, (first, last))
    return [(a.strftime("%Y-%m-%d 00:00:00"), b.strftime("%Y-%m-%d 23:59:59"), (b - a).days) for a, b in windows]


@pytest.mark.parametrize("kind, function", [("week", get_wek_interval), ("month", get_mon_interval),
                                            ("year", get_yea_interval)])
def test_windows_agree_with_stepping_back_period_by_period(kind, function):
    day = datetime.date(2019, 11, 20)
    while day <= datetime.date(2021, 3, 10):
        for n in (1, 2, 5, 14, 30):
            assert function(day.strftime("%Y%m%d"), n) == reference_windows(kind, day, n), (day, n)
        day += datetime.timedelta(days=3)


def test_windows_near_the_first_year_of_the_calendar():
    assert get_yea_interval("00020601", 2)[0] == ("1-01-01 00:00:00", "1-12-31 23:59:59", 364)
    with pytest.raises(ValueError):
        get_yea_interval("00020601", 3)
    with pytest.raises(ValueError):
        get_mon_interval("00010301", 4)
    with pytest.raises(OverflowError):
        get_wek_interval("00010103", 3)
    for n in (10 ** 7, 2 ** 62):  # far beyond the calendar: an error, never a wrapped-around date
        with pytest.raises(OverflowError):
            get_wek_interval("20200101", n)
        with pytest.raises(ValueError):
            get_mon_interval("20200101", n)
        with pytest.raises(ValueError):
            get_yea_interval("20200101", n)


@pytest.mark.parametrize("dtstr, n, error", [
    (20200115, 2, TypeError),          # no length
    (b"20200115", 2, TypeError),       # not a text
    ("2020-01-15", 2, ValueError),     # dashes
    ("20200230", 2, ValueError),       # impossible day
    ("20200115", 2.0, TypeError),      # n not an int
    ("20200115", "2", TypeError),
])
def test_calendar_window_errors(dtstr, n, error):
    for function in (get_wek_interval, get_mon_interval, get_yea_interval):
        with pytest.raises(error):
            function(dtstr, n)
