"""quorvel.mod.talvo.research.normal_query.table_builder: query texts over the financial tables."""
import ast
import collections.abc
import copy
import datetime
import decimal
import enum
import fractions
import numbers
import pickle

import numpy as np
import pytest

from quorvel.mod.talvo.research.normal_query import table_builder
from quorvel.mod.talvo.research.normal_query.table_builder import (
    StrModel, StrModelAttr, StrQuery, balance, profit_forecast, valuation)

TABLES = ["bonus", "valuation", "balance", "cashflow", "income", "profit_report", "profit_forecast", "operating",
          "debtrepay", "profit", "growth", "cashflow_sq", "income_sq", "profit_sq", "growth_sq", "asharevalue",
          "ashareoperate", "asharedebt", "ashareprofit"]

v = valuation


# ---- conditions and orderings ---------------------------------------------------------------------------

@pytest.mark.parametrize("expression, text", [
    (lambda: v.x > 10, "valuation.x>10"),
    (lambda: 10 < v.x, "valuation.x>10"),  # reflected onto the term's >
    (lambda: v.x == "abc", "valuation.x=='abc'"),
    # A quote inside a text is written as the host writes the text: in double quotes.
    (lambda: v.x == "O'Neil", "valuation.x==\"O'Neil\""),
    (lambda: v.x.is_(None), "valuation.x.is_(None)"),
    (lambda: v.x == True, "valuation.x==True"),  # noqa: E712
    (lambda: v.x == 1.5, "valuation.x==1.5"),
    (lambda: v.x != 2, "valuation.x!=2"),
    (lambda: v.x < 2, "valuation.x<2"),
    (lambda: v.x <= 2, "valuation.x<=2"),
    (lambda: v.x >= 2, "valuation.x>=2"),
    (lambda: v.x.in_(["a", "b"]), "valuation.x.in_(['a', 'b'])"),
    (lambda: v.x.in_(("a", "b")), "valuation.x.in_(['a', 'b'])"),
    (lambda: v.x.in_((1, 2)), "valuation.x.in_([1, 2])"),
    (lambda: v.x.in_("ab"), "valuation.x.in_('ab')"),  # a text is not taken apart
    (lambda: v.x.in_([["a", 1], ("b",)]), "valuation.x.in_([['a', 1], ['b']])"),
    (lambda: v.x.in_(b"ab"), "valuation.x.in_([97, 98])"),
    (lambda: v.x.in_({"k": 1, "j": 2}), "valuation.x.in_(['k', 'j'])"),
    (lambda: v.x.in_([datetime.date(2024, 1, 2)]), "valuation.x.in_(['2024-01-02'])"),
    (lambda: v.x > v.y, "valuation.x>'valuation.y'"),
    (lambda: v.x > datetime.date(2024, 1, 2), "valuation.x>'2024-01-02'"),
    (lambda: v.x.any_([1]), "valuation.x.any_([1])"),
    (lambda: v.x.all_([1]), "valuation.x.all_([1])"),
    (lambda: v.x.label("pe"), "valuation.x.label('pe')"),
    (lambda: v.x.asc(), "valuation.x.asc()"),
    (lambda: v.x.desc(), "valuation.x.desc()"),
    (lambda: 1 < v.x < 5, "valuation.x<5"),  # a chain keeps its last result
])
def test_expression_texts(expression, text):
    assert expression() == text


# Values a caller might pass to break out of their literal; each must read back as itself.
HOSTILE_TEXTS = ["O'Neil", 'say "hi"', "both ' and \"", "a\\", "a\\'", "line\nbreak", "tab\there", "nul\x00",
                 "') or 1==1 or ('", "宁德时代", ""]


@pytest.mark.parametrize("value", HOSTILE_TEXTS)
def test_a_text_value_cannot_change_the_query(value):
    written = (v.x == value)[len("valuation.x=="):]
    assert ast.literal_eval(written) == value
    label = v.x.label(value)
    assert label.startswith("valuation.x.label(") and ast.literal_eval(label[len("valuation.x.label("):-1]) == value


@pytest.mark.parametrize("value", HOSTILE_TEXTS)
def test_a_value_without_a_literal_is_quoted_the_same_way(value):
    class Opaque:
        def __str__(self):
            return value

    written = (v.x == Opaque())[len("valuation.x=="):]
    assert ast.literal_eval(written) == value


def test_list_items_read_back_as_themselves():
    written = v.x.in_(HOSTILE_TEXTS)[len("valuation.x.in_("):-1]
    assert ast.literal_eval(written) == HOSTILE_TEXTS


class Text(str):
    def __str__(self):
        return "shown"


@pytest.mark.parametrize("o, top, encoded", [
    ("abc", 1, "'abc'"),
    ("abc", 0, "abc"),
    ("abc", None, "abc"),
    (Text("abc"), 1, "'shown'"),  # the text form of a text subclass
    (3, 1, 3),
    (None, 1, None),
    ((1, ("a", None)), 1, [1, ["a", None]]),
    (datetime.date(2024, 1, 2), 0, "2024-01-02"),
])
def test_encode(o, top, encoded):
    result = v.x._encode(o, top)
    assert result == encoded and type(result) is type(encoded)
    if top == 1:
        assert v.x._encode(o) == encoded  # top defaults to 1


def test_numbers_are_kept_as_they_are():
    value = 10 ** 30
    assert v.x._encode(value) is value and v.x._encode(True) is True


def test_a_subclass_encoding_changes_every_operation_and_level():
    class Upper(StrModelAttr):
        def _encode(self, o, top=1):
            return o.upper() if isinstance(o, str) else super()._encode(o, top)

    term = Upper("valuation", "x")
    assert term == "ab" and (term == "ab") == "valuation.x==AB"
    assert term.in_(["ab", "cd"]) == "valuation.x.in_(['AB', 'CD'])"
    assert term.label("pe") == "valuation.x.label(PE)"


def test_the_encoding_reads_the_module_names_when_it_runs(monkeypatch):
    monkeypatch.setattr(table_builder, "Iterable", type("Nothing", (), {}))
    assert v.x.in_([1, 2]) == "valuation.x.in_('[1, 2]')"
    monkeypatch.undo()
    monkeypatch.setattr(table_builder, "numbers", type("numbers", (), {"Number": float}))
    assert (v.x == 2) == "valuation.x=='2'"
    assert (v.x == 2.5) == "valuation.x==2.5"


# ---- numbers that are not the host's plain ones -------------------------------------------------------------

class Level(enum.IntEnum):
    HIGH = 1


@pytest.mark.parametrize("value, text", [
    (np.float64(2.5), "2.5"), (np.int64(-7), "-7"), (np.uint8(200), "200"), (np.float16(0.5), "0.5"),
    # A float32 is written as the double it holds, not as the shorter text numpy shows for it.
    (np.float32(0.1), repr(float(np.float32(0.1)))), (np.float64("nan"), "nan"), (np.float64("-inf"), "-inf"),
    (np.int64(2 ** 62), str(2 ** 62)), (np.complex128(1 + 2j), "(1+2j)"), (np.complex64(0.5j), "0.5j"),
    (Level.HIGH, "1"), (fractions.Fraction(3, 2), "1.5"),
])
def test_a_number_is_written_as_the_plain_number_it_equals(value, text):
    assert v.x.in_([value, (value,)]) == "valuation.x.in_([%s, [%s]])" % (text, text)
    assert (v.x == value) == "valuation.x==" + text
    assert type(v.x._encode(value)) in (int, float, complex)
    written = v.x.in_([value])[len("valuation.x.in_("):-1]
    if text not in ("nan", "-inf"):
        assert ast.literal_eval(written) == [value]


@pytest.mark.parametrize("value, top, listed", [
    # Numbers that equal no plain int, float or complex are written as before.
    (fractions.Fraction(1, 3), "1/3", "Fraction(1, 3)"),
    (decimal.Decimal("2.5"), "2.5", "Decimal('2.5')"),
    (fractions.Fraction(10 ** 400, 3), str(fractions.Fraction(10 ** 400, 3)), repr(fractions.Fraction(10 ** 400, 3))),
    # numpy's truth values are no numbers of the host: a text, as before.
    (np.True_, "'True'", "'True'"),
])
def test_other_values_are_written_as_before(value, top, listed):
    assert (v.x == value) == "valuation.x==" + top
    assert v.x.in_([value]) == "valuation.x.in_([%s])" % listed
    assert v.x._encode(value) is value or not isinstance(value, numbers.Number)


# ---- values nested without end ------------------------------------------------------------------------------

def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def test_a_value_nested_within_the_hosts_limit_is_written_whole():
    assert v.x.in_(nested(200)) == "valuation.x.in_(" + "[" * 201 + "]" * 201 + ")"


DEEP_VALUES = """
import json
from quorvel.mod.talvo.research.normal_query.table_builder import valuation

def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value

itself = [1, "a"]
itself.append(itself)
cycle = ([], [])
cycle[0].append(cycle[1])
cycle[1].append(cycle[0])
for value in (itself, cycle, nested(30000), tuple(nested(30000))):
    try:
        valuation.pe.in_(value)
    except RecursionError as error:
        # Every level counts against the host's limit, so the host call that crosses it names itself.
        print("RecursionError:", str(error).startswith("maximum recursion depth exceeded"))
# The host's recursion count is whole again: ordinary values still encode.
print(valuation.pe.in_(nested(3)))
"""


def test_a_value_holding_itself_or_nested_past_the_limit_raises_recursion_error(run_python):
    result = run_python(DEEP_VALUES, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == (
        ["RecursionError: True"] * 4
        + ["valuation.pe.in_([[[[]]]])"])


# ---- terms and tables -----------------------------------------------------------------------------------

def test_terms_keep_their_parts_are_true_and_unhashable():
    term = StrModelAttr(name="valuation", key="x")
    assert (term.name, term.key, str(term)) == ("valuation", "x", "valuation.x")
    assert StrModelAttr.__hash__ is None
    with pytest.raises(TypeError, match="unhashable"):
        {term}
    assert bool(term) and term in [1, 2]  # equality yields a non-empty text
    assert isinstance(term, StrModelAttr) and type(term).__mro__ == (StrModelAttr, object)


@pytest.mark.parametrize("name", ["x", "_x", "__x", "x__", "name_", "Number", "__", "___"])
def test_any_column_name_read_on_a_table_is_a_term(name):
    term = getattr(v, name)
    assert type(term) is StrModelAttr and (term.name, term.key) == ("valuation", name)
    assert getattr(v, name) is not term  # a new term per read
    assert "x" not in vars(v) and vars(v) == {"name": "valuation"}


@pytest.mark.parametrize("name", ["__deepcopy__", "__getstate__x__", "__len__", "__x__"])
def test_protocol_names_are_refused_with_the_hosts_attribute_error(name):
    with pytest.raises(AttributeError) as raised:
        getattr(v, name)
    assert str(raised.value) == "'StrModel' object has no attribute '{}'".format(name)
    assert not hasattr(v, name)


def test_existing_attributes_are_not_terms():
    assert v.name == "valuation" and str(v) == "valuation"
    assert v.__class__ is StrModel and callable(v.__str__)
    table = StrModel(5)
    with pytest.raises(TypeError):
        str(table)


@pytest.mark.parametrize("make", [
    lambda: v,
    lambda: v.x,
    lambda: StrQuery(v, balance.y).filter(v.x > 1).order_by(v.x.desc()).limit(5).offset(2),
])
def test_tables_terms_and_queries_copy_and_pickle(make):
    original = make()
    for copied in (copy.copy(original), copy.deepcopy(original), pickle.loads(pickle.dumps(original))):
        assert type(copied) is type(original) and copied is not original
        assert str(copied) == str(original)
        assert vars(copied).keys() == vars(original).keys()


# ---- queries --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("build, text", [
    (lambda: StrQuery(), "query().filter()"),
    (lambda: StrQuery(v, v.x).filter(v.x > 1, v.y < 2).order_by(v.x.desc(), v.y.asc()).limit(10).offset(20),
     "query(valuation, valuation.x).filter(valuation.x>1, valuation.y<2)"
     ".order_by(valuation.x.desc(),valuation.y.asc()).limit(10).offset(20)"),
    (lambda: StrQuery(valuation, balance.x).filter(valuation.y > 10).order_by(valuation.y.desc()).limit(5),
     "query(valuation, balance.x).filter(valuation.y>10).order_by(valuation.y.desc()).limit(5)"),
    (lambda: StrQuery(v, "count(1)").offset(20), "query(valuation, count(1)).filter().offset(20)"),
    (lambda: StrQuery().order_by(v.x.asc()).offset(limit=3), "query().filter().order_by(valuation.x.asc()).offset(3)"),
    (lambda: StrQuery().limit(0).offset(0), "query().filter().limit(0).offset(0)"),
    (lambda: StrQuery().order_by(), "query().filter().order_by()"),
    (lambda: StrQuery().filter(v.x > 1).filter(v.y < 2, v.z == 3),
     "query().filter(valuation.x>1, valuation.y<2, valuation.z==3)"),
    (lambda: StrQuery().order_by(v.x.asc()).order_by(v.y.desc()).limit(1).limit(2).offset(3).offset(4),
     "query().filter().order_by(valuation.y.desc()).limit(2).offset(4)"),
    (lambda: StrQuery().limit((7,)), "query().filter().limit(7)"),
    (lambda: StrQuery(profit_forecast.x), "query(profit_forecast.x).filter()"),
])
def test_query_texts(build, text):
    query = build()
    assert str(query) == text
    assert str(query) == text  # rendering leaves the query as it was


def test_builder_methods_change_and_return_the_same_query():
    query = StrQuery(v, 1)
    assert (query.fields, query.filters, query._order, query._limit, query._offset) == ((v, 1), [], None, None, None)
    assert query.filter("a") is query and query.order_by("b", "c") is query
    assert query.limit(3) is query and query.offset(4) is query
    assert (query.filters, query._order, query._limit, query._offset) == (["a"], ("b", "c"), 3, 4)
    assert StrQuery().filters is not StrQuery().filters


@pytest.mark.parametrize("build, message", [
    (lambda: StrQuery().filter(v.x), "sequence item 0: expected str instance, StrModelAttr found"),
    (lambda: StrQuery().order_by("a", v.x.desc, "b"), "sequence item 1: expected str instance, method found"),
    (lambda: StrQuery().limit(()), "not enough arguments for format string"),
    (lambda: StrQuery().offset((1, 2)), "not all arguments converted during string formatting"),
    (lambda: StrQuery(StrModel(3)), "__str__ returned non-string (type int)"),
])
def test_rendering_faults_raise_the_hosts_type_error(build, message):
    query = build()
    with pytest.raises(TypeError) as raised:
        str(query)
    assert str(raised.value) == message


@pytest.mark.parametrize("call, message", [
    (lambda: StrQuery(fields=1), "StrQuery.__init__() got an unexpected keyword argument 'fields'"),
    (lambda: StrQuery().filter(v.x > 1, where=1), "StrQuery.filter() got an unexpected keyword argument 'where'"),
    (lambda: StrQuery().order_by(order="a"), "StrQuery.order_by() got an unexpected keyword argument 'order'"),
    (lambda: StrQuery().offset(offset=1), "StrQuery.offset() got an unexpected keyword argument 'offset'"),
    (lambda: StrQuery().limit(), "StrQuery.limit() missing 1 required positional argument: 'limit'"),
    (lambda: StrQuery.filter(), "StrQuery.filter() missing 1 required positional argument: 'self'"),
    (lambda: StrModelAttr("t"), "StrModelAttr.__init__() missing 1 required positional argument: 'key'"),
    (lambda: StrModel("t", "u"), "StrModel.__init__() takes 2 positional arguments but 3 were given"),
    (lambda: v.x.asc(1), "StrModelAttr.asc() takes 1 positional argument but 2 were given"),
])
def test_calls_that_do_not_fit_fail_with_the_hosts_texts(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


# ---- the module -----------------------------------------------------------------------------------------

def test_module_names_in_order():
    names = [n for n in vars(table_builder) if not n.startswith("__")]
    assert names == ["numbers", "Iterable", "StrModelAttr", "StrModel", "StrQuery"] + TABLES
    assert table_builder.numbers is numbers and table_builder.Iterable is collections.abc.Iterable


def test_the_nineteen_tables_are_exported_in_order():
    assert table_builder.__all__ == TABLES
    for name in TABLES:
        table = getattr(table_builder, name)
        assert type(table) is StrModel and table.name == name and str(table) == name
        assert str(StrQuery(table.x)) == "query({}.x).filter()".format(name)


def test_a_star_import_brings_the_tables_alone():
    namespace = {}
    exec("from quorvel.mod.talvo.research.normal_query.table_builder import *", namespace)
    del namespace["__builtins__"]
    assert list(namespace) == TABLES
    assert all(namespace[name] is getattr(table_builder, name) for name in TABLES)
