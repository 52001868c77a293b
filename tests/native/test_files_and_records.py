"""The helpers for files, saved states, records and argument binding, driven through the probe module."""
import contextlib
import datetime
import decimal
import enum
import inspect
import os
import pathlib
import stat
import sys

import numpy as np
import pytest

import _qv_probe as probe


def leftovers(folder, name):
    return sorted(entry for entry in os.listdir(folder) if entry != name)


@pytest.mark.parametrize("replace", [probe.replace_file, probe.replace_private_file])
def test_a_replaced_file_holds_the_whole_new_content_and_nothing_is_left_beside_it(tmp_path, replace):
    path = tmp_path / "settings.json"
    path.write_bytes(b"old content that is longer than the new")
    replace(str(path), b"new")
    assert path.read_bytes() == b"new" and leftovers(tmp_path, "settings.json") == []
    replace(str(tmp_path / "fresh"), b"\x00binary\xff")
    assert (tmp_path / "fresh").read_bytes() == b"\x00binary\xff"


def test_a_replaced_file_keeps_its_permission_bits_and_a_private_one_ends_0600(tmp_path):
    public = tmp_path / "public"
    public.write_bytes(b"x")
    os.chmod(public, 0o640)
    probe.replace_file(str(public), b"y")
    assert stat.S_IMODE(os.stat(public).st_mode) == 0o640
    secret = tmp_path / "secret"
    secret.write_bytes(b"x")
    os.chmod(secret, 0o644)
    probe.replace_private_file(str(secret), b"token")
    assert stat.S_IMODE(os.stat(secret).st_mode) == 0o600 and secret.read_bytes() == b"token"


@pytest.mark.parametrize("replace", [probe.replace_file, probe.replace_private_file])
def test_a_failed_replace_raises_the_hosts_error_and_leaves_the_file(tmp_path, replace):
    with pytest.raises(FileNotFoundError) as caught:
        replace(str(tmp_path / "missing" / "file"), b"x")
    assert "missing" in str(caught.value)
    with pytest.raises(ValueError, match="embedded null byte"):
        replace(str(tmp_path / "bad\x00name"), b"x")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("path", ["plain/name", b"raw/\xff", "escaped/\udcff", pathlib.PurePosixPath("a/b")])
def test_a_path_is_encoded_as_os_fsencode_encodes_it(path):
    assert probe.fs_encoded(path) == os.fsencode(path)


def test_a_path_that_is_no_path_is_refused_as_os_fsencode_refuses_it():
    with pytest.raises(TypeError) as expected:
        os.fsencode(3)
    with pytest.raises(TypeError) as caught:
        probe.fs_encoded(3)
    assert str(caught.value) == str(expected.value)


class Recorded:
    def __init__(self, fail_close=False):
        self.closed = False
        self.fail_close = fail_close

    def close(self):
        self.closed = True
        if self.fail_close:
            raise OSError("close failed")


def test_a_closing_file_is_closed_whether_its_use_returns_or_raises():
    file = Recorded()
    assert probe.closing_file(file, lambda opened: (opened is file, opened.closed)) == (True, False)
    assert file.closed
    file, error = Recorded(), KeyError("in use")

    def failing(opened):
        raise error

    with pytest.raises(KeyError) as caught:
        probe.closing_file(file, failing)
    assert caught.value is error and file.closed


def test_a_failing_close_after_a_use_that_returned_raises_its_error():
    file = Recorded(fail_close=True)
    with pytest.raises(OSError, match="close failed"):
        probe.closing_file(file, lambda opened: 1)
    assert file.closed


def test_a_failing_close_after_a_use_that_raised_leaves_with_the_close_error():
    file, error = Recorded(fail_close=True), KeyError("in use")

    def failing(opened):
        raise error

    with pytest.raises(OSError, match="close failed"):
        probe.closing_file(file, failing)
    assert file.closed


def outcome(run):
    """What leaving a `with` shows: the result, or the error's type, text and the chain behind it."""
    try:
        return ("returned", run())
    except Exception as error:  # noqa: BLE001 - every error is compared
        chain, seen = [], error
        while seen is not None:
            chain.append((type(seen), str(seen)))
            seen = seen.__cause__ or seen.__context__
        return ("raised", chain)


@pytest.mark.parametrize("use_fails", [False, True])
@pytest.mark.parametrize("close_fails", [False, True])
def test_a_closing_file_leaves_as_a_python_with_over_the_file_does(use_fails, close_fails):
    def use(opened):
        if use_fails:
            raise KeyError("in use")
        return "content"

    def with_statement(file):
        with contextlib.closing(file) as opened:
            return use(opened)

    by_host, by_helper = Recorded(fail_close=close_fails), Recorded(fail_close=close_fails)
    expected = outcome(lambda: with_statement(by_host))
    assert outcome(lambda: probe.closing_file(by_helper, use)) == expected
    assert by_host.closed and by_helper.closed
    if use_fails and close_fails:  # the case the rule settles: the close error, chained to the use's
        assert expected == ("raised", [(OSError, "close failed"), (KeyError, "'in use'")])


def test_a_closing_file_keeps_an_error_handled_around_it():
    file = Recorded(fail_close=True)

    def failing(opened):
        raise KeyError("in use")

    outer = LookupError("outer")
    try:
        raise outer
    except LookupError:
        with pytest.raises(OSError) as caught:
            probe.closing_file(file, failing)
        assert sys.exc_info()[1] is outer
    assert isinstance(caught.value.__context__, KeyError)
    assert caught.value.__context__.__context__ is outer


def test_a_closing_file_reads_a_real_file(tmp_path):
    (tmp_path / "f").write_text("content")
    handle = open(tmp_path / "f")
    assert probe.closing_file(handle, lambda opened: opened.read()) == "content"
    assert handle.closed


@pytest.mark.parametrize("kind, good, bad", [
    ("Number", [1, 2.5, np.float64(1), np.int32(3), decimal.Decimal("1")], [True, None, "1", [1]]),
    ("Text", ["", "x"], [None, b"x", 1]),
    ("OptionalText", [None, "x"], [1, b"x"]),
    ("Id", [1, "a1"], [True, 1.0, None]),
    ("IdCollection", [[1, "a"], (2,), {3}], [[1.5], "abc", None]),
    ("Time", [None, datetime.date(2020, 1, 1), datetime.datetime(2020, 1, 1)], ["2020-01-01", 20200101]),
    ("Flag", [True, False, np.bool_(True)], [1, None]),
    ("Mapping", [{}, {"a": 1}], [[], None]),
    ("LotList", [[], [(1.0, 100)], [[2, 3]]], [[(1, 2, 3)], [("p", 1)], ((1, 2),)]),
    ("TradeHistory", [[(1.0, 2, None, 0.1)], [(1, 2, datetime.date(2020, 1, 1), 0)]], [[(1, 2, 3)], [(1, 2, "d", 0)]]),
])
def test_a_state_value_is_of_the_kind_its_state_writes(kind, good, bad):
    assert all(probe.is_of_kind(value, kind) for value in good)
    assert not any(probe.is_of_kind(value, kind) for value in bad)


def test_a_checked_read_names_the_key_and_the_kind_it_wanted():
    state = {"total_cash": "lots", "id": 5}
    assert probe.read_checked(state, "id", "Id") == 5
    with pytest.raises(TypeError, match=r"^state key 'total_cash' holds str, not a number$"):
        probe.read_checked(state, "total_cash", "Number")
    with pytest.raises(KeyError, match="frozen_cash"):
        probe.read_checked(state, "frozen_cash", "Number")
    assert probe.read_checked_if_present(state, "frozen_cash", "Number") is None
    with pytest.raises(TypeError, match="total_cash"):
        probe.read_checked_if_present(state, "total_cash", "Number")


class Side(enum.Enum):
    BUY = "BUY"
    SELL = "SELL"
    PURCHASE = "BUY"  # an alias


def test_enumeration_members_are_saved_and_restored_by_name():
    assert probe.enum_name(Side.SELL) == "SELL" and probe.enum_name(Side.PURCHASE) == "BUY"
    assert probe.enum_member(Side, "SELL") is Side.SELL
    assert probe.enum_member(Side, "PURCHASE") is Side.BUY
    with pytest.raises(KeyError):
        probe.enum_member(Side, "HOLD")


def test_an_attribute_dictionary_reads_in_order_under_its_keys():
    reads = []

    class Trade:
        @property
        def quantity(self):
            reads.append("quantity")
            return 100

        @property
        def price(self):
            reads.append("price")
            return 9.5

    assert list(probe.price_and_quantity(Trade()).items()) == [("price", 9.5), ("qty", 100)]
    assert reads == ["price", "quantity"]
    with pytest.raises(AttributeError):
        probe.price_and_quantity(object())


def test_a_record_of_the_own_unchanged_class_skips_init_and_any_other_is_called():
    class Record:
        def __init__(self):
            self.made_directly = False

    class SubRecord(Record):
        pass

    probe.adopt_record_class(Record)
    assert probe.new_record(Record).made_directly is True
    assert type(probe.new_record(Record)) is Record
    assert probe.new_record(SubRecord).made_directly is False
    Record.changed = 1  # a class changed after it was adopted goes through the host again
    assert probe.new_record(Record).made_directly is False


def test_a_missing_field_of_a_record_is_told_apart_from_other_errors():
    record = np.zeros(1, dtype=[("close", "f8")])[0]
    assert probe.getitem_or_null({"close": 1}, "close") == 1
    assert probe.getitem_or_null({"close": 1}, "open") == "<missing>"
    assert probe.getitem_or_null(record, "open") == "<missing>"
    assert probe.getitem_or_null(record, "close") == 0.0
    with pytest.raises(TypeError):
        probe.getitem_or_null({}, [])
    with pytest.raises(IndexError):
        probe.getitem_or_null([1], 5)


@pytest.mark.parametrize("value, expected", [
    (20200102093000, datetime.datetime(2020, 1, 2, 9, 30)),
    (20200102, datetime.datetime(2020, 1, 2)),
    (20200102093000.0, datetime.datetime(2020, 1, 2, 9, 30)),
    (np.int64(20200102150000), datetime.datetime(2020, 1, 2, 15)),
    ("2020-01-02 09:31", datetime.datetime(2020, 1, 2, 9, 31)),
])
def test_a_record_time_reads_the_stores_digits(value, expected):
    assert probe.record_time(value) == expected


@pytest.mark.parametrize("value", [2020010, 20201302, 2020.5])
def test_a_record_time_refuses_what_is_no_time(value):
    with pytest.raises(ValueError):
        probe.record_time(value)


@pytest.mark.parametrize("size", [0, 1, 7, 9, 128, 129, 1000, 8191, 8192, 8193, 20000])
def test_a_numpy_sum_has_numpys_bits(size):
    values = np.random.default_rng(size).normal(scale=1e3, size=size)
    assert probe.numpy_sum(values.tolist()) == np.sum(values)


def test_keywords_that_name_no_parameter_are_collected_in_the_callers_order():
    values, rest = probe.bind_order("self", "000001.XSHE", 100, style="limit", account="a")
    assert values == ["self", "000001.XSHE", 100, None]
    assert list(rest.items()) == [("style", "limit"), ("account", "a")]
    values, rest = probe.bind_order("self", amount=5, symbol="s", price=1.5)
    assert values == ["self", "s", 5, 1.5] and rest == {}


@pytest.mark.parametrize("bind, args, kwargs, text", [
    (probe.bind_order, ("s",), {}, "order() missing 2 required positional arguments: 'symbol' and 'amount'"),
    (probe.bind_order, ("s", "c", 1, 2, 3), {}, "order() takes from 3 to 4 positional arguments but 5 were given"),
    (probe.bind_order, ("s", "c"), {"symbol": "d", "amount": 1}, "order() got multiple values for argument 'symbol'"),
    (probe.bind_plain, (1,), {"c": 3}, "plain() got an unexpected keyword argument 'c'"),
    (probe.bind_plain, (), {}, "plain() missing 1 required positional argument: 'a'"),
])
def test_a_binding_that_does_not_fit_fails_with_the_hosts_text(bind, args, kwargs, text):
    with pytest.raises(TypeError) as caught:
        bind(*args, **kwargs)
    assert str(caught.value) == text
    assert probe.bind_plain(1) == [1, 2]


def python_pair(a, b=2):
    return (a, b)


@pytest.mark.parametrize("args, kwargs", [
    ((1,), {}), ((1, 3), {}), ((), {"a": 1, "b": 5}), ((), {}), ((1, 2, 3), {}), ((1,), {"a": 2}), ((1,), {"c": 2}),
])
def test_a_module_function_binds_as_a_python_def_with_its_texts(args, kwargs):
    try:
        expected = python_pair(*args, **kwargs)
    except TypeError as error:
        with pytest.raises(TypeError) as caught:
            probe.pair(*args, **kwargs)
        assert str(caught.value) == str(error).replace("python_pair", "pair")
    else:
        assert probe.pair(*args, **kwargs) == expected
    assert str(inspect.signature(probe.pair)) == "(a, b=2)"


def test_a_declared_function_shows_the_parameters_its_body_binds():
    assert str(inspect.signature(probe.declared)) == "(self, freq, *, fields=None, **params)"
    assert probe.declared(1, 2, x=3) == ((1, 2), {"x": 3})


class Account:
    def __init__(self, cash):
        self._cash = cash


class GuardedAccount(Account):
    @property
    def _cash(self):
        return self.__dict__["held"]

    @_cash.setter
    def _cash(self, value):
        self.__dict__["held"] = value


@pytest.mark.parametrize("cash, amount", [
    (10, 5), (10, 2.5), (0.1, 0.2), (2 ** 62, 2 ** 62), (np.float64(1.5), 2), (decimal.Decimal("1.1"), 2),
    (10, np.int64(3)), (1e308, 1e308),
])
@pytest.mark.parametrize("cls", [Account, GuardedAccount])
def test_a_field_is_added_to_and_subtracted_from_as_python_does(cash, amount, cls):
    for probe_op, python_op in ((probe.add_to_cash, lambda a, b: a + b),
                                (probe.subtract_from_cash, lambda a, b: a - b)):
        ours = cls(cash)
        probe_op(ours, amount)
        expected = python_op(cash, amount)
        assert type(ours._cash) is type(expected) and (ours._cash == expected or expected != expected)


def test_a_field_update_that_the_host_refuses_raises_its_error():
    with pytest.raises(TypeError, match="unsupported operand"):
        probe.subtract_from_cash(Account("cash"), 1)
    with pytest.raises(AttributeError):
        probe.add_to_cash(object(), 1)
