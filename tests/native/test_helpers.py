"""The shared C++ helpers, driven through the probe module."""
import datetime
import decimal
import fractions
import functools
import inspect
import math
import numbers

import numpy as np
import pytest

import _qv_probe as probe


def _plain(x, y=2):
    """adds"""
    return x + y


class Holder:
    @probe.counted
    def method(self, x=2):
        """doubles"""
        return (self, x * 2)


def test_wrapper_copies_metadata_like_functools_wraps():
    _plain.marker = "kept"
    try:
        wrapped = probe.counted(_plain)
    finally:
        del _plain.marker
    assert wrapped.__name__ == "_plain"
    assert wrapped.__qualname__ == "_plain"
    assert wrapped.__doc__ == "adds"
    assert wrapped.__module__ == _plain.__module__
    assert wrapped.__wrapped__ is _plain
    assert wrapped.marker == "kept"
    assert inspect.signature(wrapped) == inspect.signature(_plain)
    assert wrapped(1) == 3 and wrapped(1, y=5) == 6


def test_wrapper_binds_as_a_method():
    holder = Holder()
    assert holder.method() == (holder, 4)
    assert holder.method(x=5) == (holder, 10)
    assert Holder.method(holder, 1) == (holder, 2)
    assert Holder.__dict__["method"].__get__(None, Holder) is Holder.__dict__["method"]
    assert functools.partial(Holder.method, holder)(3) == (holder, 6)


@pytest.mark.parametrize("raised", [ValueError("bad value"), KeyboardInterrupt(), KeyError("k")])
def test_wrapper_passes_the_wrapped_functions_error_on_unchanged(raised):
    def failing(*args, **kwargs):
        raise raised

    wrapped = probe.counted(failing)
    with pytest.raises(type(raised)) as caught:
        wrapped(1, key=2)
    assert caught.value is raised
    holder = type("WithFailing", (), {"failing": wrapped})()
    with pytest.raises(type(raised)) as caught:
        holder.failing()
    assert caught.value is raised


def test_class_made_through_its_metaclass():
    account = probe.Account(5)
    assert isinstance(account, dict) and probe.Account.__mro__[1] is dict
    assert probe.Account.__module__ == "_qv_probe" and probe.Account.__qualname__ == "Account"
    assert probe.Account.__doc__ == "An account record."
    assert account.cash == 5 and account.__dict__ == {"_cash": 5}
    assert probe.Account().cash == 0 and probe.Account(cash=7).cash == 7
    with pytest.raises(AttributeError):
        account.cash = 1  # read-only property
    assert account.limit is None
    account.limit = 3
    assert account.limit == 3 and account.__dict__["_limit"] == 3
    assert type(probe.Account.empty()) is probe.Account and probe.Account.empty().cash == 0
    assert probe.Account.kind() == "STOCK" and account.kind() == "STOCK"


def test_subclass_in_python_inherits_the_cpp_methods():
    class Margin(probe.Account):
        pass
    margin = Margin.empty()
    assert type(margin) is Margin and margin.cash == 0


def test_descriptor_stores_per_instance():
    class Box:
        size = probe.Stored()
    a, b = Box(), Box()
    assert isinstance(Box.size, probe.Stored)
    assert a.size is None
    a.size = 4
    assert (a.size, b.size) == (4, None)
    assert a.__dict__ == {"_stored_size": 4}


@pytest.mark.parametrize("text", ["invalid key 5 (use order_book_id please)", "价格错误: 10.5", ""])
def test_exact_exception_text(text):
    with pytest.raises(ValueError) as caught:
        probe.fail_with(text)
    assert str(caught.value) == text and caught.value.args == (text,)


@pytest.mark.parametrize("value, expected", [
    (float("nan"), True), (np.float64("nan"), True), (np.float32("nan"), True), (1.5, False), (0, False),
    (None, False), ("nan", False), (True, False), (np.int64(3), False), (math.inf, False)])
def test_is_nan(value, expected):
    assert probe.is_nan(value) is expected


# ---- a value's failing float: "not a number" answered, anything else passed on --------------------------------------

class FloatOf:
    """A real number whose `__float__` raises what it was given."""

    def __init__(self, raised):
        self.raised = raised

    def __float__(self):
        raise self.raised

    def __repr__(self):
        return "FloatOf({!r})".format(self.raised)


numbers.Real.register(FloatOf)


class FeedDown(Exception):
    pass


# What the host raises for a value that has no float: not a number, too large, a signalling NaN.
NO_FLOAT = {"TypeError": TypeError("must be real number"), "ValueError": ValueError("signaling NaN"),
            "OverflowError": OverflowError("too large")}
PASSED_ON = {"KeyboardInterrupt": KeyboardInterrupt(), "SystemExit": SystemExit(3), "MemoryError": MemoryError(),
             "an error of its own": FeedDown("feed down"), "ZeroDivisionError": ZeroDivisionError("x")}


@pytest.mark.parametrize("raised", NO_FLOAT.values(), ids=NO_FLOAT.keys())
def test_is_nan_of_a_value_without_a_float_is_false(raised):
    assert probe.is_nan(FloatOf(raised)) is False
    assert probe.float_value(FloatOf(raised)) is None


@pytest.mark.parametrize("value, expected", [
    (1.5, 1.5), (-1.0, -1.0), (np.float32(2.5), 2.5), (7, 7.0), (decimal.Decimal("0.25"), 0.25),
    ("1.5", None), (None, None), (decimal.Decimal("sNaN"), None), (fractions.Fraction(10 ** 400), None)])
def test_float_value_is_the_hosts_float_or_none(value, expected):
    assert probe.float_value(value) == expected


@pytest.fixture
def stock(make_env, make_instrument):
    stock = make_instrument("000001.XSHE")
    make_env(instruments=[stock])
    return stock


def read_bar_flag(value, stock):
    from quorvel.mod.stock.bar import BarObject
    return BarObject(stock, {"close": 10.0, "is_st": value}).is_st


def restore_holding_quantity(value, stock):
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    holding = EquityHolding(stock.order_book_id)
    holding.set_state(dict(holding.get_state(), quantity=value))


FLOAT_READERS = {"qv::is_nan": lambda value, stock: probe.is_nan(value),
                 "qv::float_value": lambda value, stock: probe.float_value(value),
                 "a bar's flag": read_bar_flag, "a restored amount": restore_holding_quantity}


@pytest.mark.parametrize("raised", PASSED_ON.values(), ids=PASSED_ON.keys())
@pytest.mark.parametrize("read", FLOAT_READERS.values(), ids=FLOAT_READERS.keys())
def test_an_interrupt_or_failure_of_a_values_float_reaches_the_caller(stock, read, raised):
    with pytest.raises(type(raised)) as caught:
        read(FloatOf(raised), stock)
    assert caught.value is raised


WITHOUT_A_FINITE_FLOAT = {"not a number": FloatOf(TypeError("__float__ returned non-float")),
                          "a signalling NaN": decimal.Decimal("sNaN"), "too large": fractions.Fraction(10 ** 400)}


@pytest.mark.parametrize("value", WITHOUT_A_FINITE_FLOAT.values(), ids=WITHOUT_A_FINITE_FLOAT.keys())
def test_a_restored_amount_without_a_finite_float_is_refused_by_key(stock, value):
    with pytest.raises(ValueError, match="^state key 'quantity' holds .*, not a finite number$"):
        restore_holding_quantity(value, stock)


class _StampedDatetime(datetime.datetime):
    def __str__(self):
        return "stamped " + self.isoformat()


@pytest.mark.parametrize("value", [
    datetime.datetime(2026, 12, 13, 5, 20, 31, 123456),
    datetime.datetime(2026, 1, 2, 3, 4, 5),              # no microseconds: no fraction
    datetime.datetime(2026, 1, 2, 3, 4, 5, 7),           # leading zeros of the fraction
    datetime.datetime(1, 1, 1),                          # a year of one digit
    datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
    datetime.datetime(2026, 1, 2, 3, 4, 5, 60, fold=1),
    datetime.datetime(2026, 1, 2, 3, 4, 5, 60, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
    _StampedDatetime(2026, 1, 2, 3, 4, 5),               # a subclass's own text
    datetime.date(2026, 1, 2),
    "2026-01-02",
])
def test_datetime_text_is_the_hosts_str(value):
    assert probe.datetime_text(value) == str(value)


def test_frame_from_cpp_arrays():
    frame = probe.squares_frame([1.0, 2.5, -3.0])
    assert list(frame.columns) == ["square"]
    assert frame["square"].dtype == np.float64
    assert frame["square"].tolist() == [1.0, 6.25, 9.0]
    assert frame.index.tolist() == [1.0, 2.5, -3.0]


def test_names_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr("time.time", lambda: 1234.5)
    assert probe.now() == 1234.5


def test_lookup_of_a_module_blocked_in_sys_modules_fails_as_import_does(monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "time", None)
    with pytest.raises(ImportError):
        probe.now()


def test_attributes_by_interned_name_read_and_write_the_instance():
    class Target(object):
        pass

    target = Target()
    probe.set_attr(target, "_cash", 5)
    probe.set_attr(target, "_cash_" + "frozen", 2)   # a name built at run time
    assert (probe.get_attr(target, "_cash"), target._cash_frozen) == (5, 2)
    with pytest.raises(AttributeError):
        probe.get_attr(target, "_missing")
