"""Python-exact numbers and the lot-list helpers, driven through their probe module."""
import decimal
import math
import operator
import types

import numpy as np
import pytest

import _qv_lots_probe as probe

ARITHMETIC = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv}
COMPARISONS = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt,
               ">=": operator.ge}

VALUES = [0, 3, -7, 0.0, -0.0, 2.5, 0.1, 1e308, math.inf, math.nan, 2**53 + 1, 2**62, 2**63 - 1, -2**63, 2**70,
          True, np.float64(1.5), np.int64(4), decimal.Decimal("1.25")]


def outcome(call, *args):
    """(type, value) of a call's result, or the type and text of its error."""
    try:
        result = call(*args)
    except Exception as error:  # noqa: BLE001 - the error itself is the outcome compared
        return type(error), str(error)
    if isinstance(result, float) and math.isnan(result):
        return type(result), "nan"
    return type(result), result


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # numpy's own overflow and division notices
@pytest.mark.parametrize("op", sorted(ARITHMETIC))
@pytest.mark.parametrize("a", VALUES, ids=repr)
@pytest.mark.parametrize("b", [0, 2, -3, 0.0, 0.5, math.nan, 2**60, 2**63 - 1, np.float64(2.0),
                               decimal.Decimal("2")], ids=repr)
def test_arithmetic_gives_the_hosts_results(op, a, b):
    assert outcome(probe.arithmetic, op, a, b) == outcome(ARITHMETIC[op], a, b)


@pytest.mark.parametrize("op", sorted(COMPARISONS))
@pytest.mark.parametrize("a, b", [(0, 0.0), (1, 1.5), (2**53 + 1, float(2**53)), (2**63 - 1, 9.223372036854776e18),
                                  (math.nan, 0), (math.nan, math.nan), (-0.0, 0), (2**70, 2**70 - 1),
                                  (np.float64(1.0), 1), (decimal.Decimal("0.5"), 0.5)])
def test_comparisons_are_exact(op, a, b):
    assert probe.comparison(op, a, b) == COMPARISONS[op](a, b)


@pytest.mark.parametrize("a", [-3, -2.5, -2**63, np.float64(-1.5), 0])
def test_absolute_value(a):
    assert outcome(probe.absolute, a) == outcome(abs, a)


def test_sums_start_from_integer_zero_in_list_order():
    assert probe.quantity_sum([]) == 0 and type(probe.quantity_sum([])) is int
    assert type(probe.quantity_sum([(1.5, 2), [2.5, 3]])) is int
    assert probe.value_sum([(0.1, 1), (0.2, 1), (0.3, 1)], lambda: 1) == ((0 + 0.1 * 1 * 1) + 0.2) + 0.3


def test_multiplier_is_read_once_and_only_for_lots():
    reads = []

    def multiplier():
        reads.append(1)
        return 10

    assert probe.value_sum([], multiplier) == 0 and reads == []
    assert probe.value_sum([(100, 1), (101, 2)], multiplier) == 3020 and reads == [1]


@pytest.mark.parametrize("lot, error, text", [
    ((1, 2, 3), ValueError, "too many values to unpack"),
    ((1,), ValueError, "not enough values to unpack"),
    (5, TypeError, "cannot unpack non-iterable int object"),
])
def test_malformed_lots_fail_as_unpacking_fails(lot, error, text):
    with pytest.raises(error, match=text):
        probe.quantity_sum([lot])


def holder(old, today):
    return types.SimpleNamespace(old=list(old), today=list(today))


@pytest.mark.parametrize("old_first, old, today, quantity, realized, remaining, old_left, today_left", [
    # Today's oldest lot first, the rest of a used lot stays last.
    (False, [], [(110, 1), (100, 2)], 1, 50, 0, [], [(110, 1), (100, 1)]),
    (False, [(95, 3)], [(100, 2)], 4, 100 + 200, 0, [(95, 1)], []),
    (True, [(95, 3)], [(100, 2)], 4, 300 + 50, 0, [], [(100, 1)]),
    # A zero-quantity old lot is dropped; an untouched one comes back.
    (False, [(95, 0)], [(100, 2)], 2, 100, 0, [], []),
    (False, [(95, 3)], [(100, 2)], 2, 100, 0, [(95, 3)], []),
    # More than the lots hold: what is there is closed, the rest reported.
    (False, [(95, 1)], [(100, 2)], 5, 100 + 100, 2, [], []),
    (True, [], [], 3, 0, 3, [], []),
    # An old list holding several lots is taken oldest first.
    (False, [(100, 2), (95, 1)], [], 2, 100 + 50, 0, [(100, 1)], []),
])
def test_closing_takes_the_oldest_lots(old_first, old, today, quantity, realized, remaining, old_left, today_left):
    lots = holder(old, today)
    result = probe.close(lots, quantity, 105, False, lambda: 10, old_first)
    assert result == (realized, remaining)
    assert type(result[0]) is int
    assert (lots.old, lots.today) == (old_left, today_left)


def test_a_part_of_the_only_old_lot_makes_a_new_list_and_a_buy_gains_on_a_fall():
    lots = holder([(95, 3)], [])
    old_list = lots.old
    assert probe.close(lots, 1, 90, True, lambda: 10, False) == (50, 0)
    assert lots.old == [(95, 2)] and lots.old is not old_list


def test_the_rest_of_a_lot_is_back_before_an_engine_error():
    lots = holder([], [(100, 2)])

    def failing():
        raise LookupError("no instrument")

    with pytest.raises(LookupError):
        probe.close(lots, 1, 105, False, failing, False)
    assert lots.today == [(100, 1)]


def test_new_lots_go_first():
    lots = [(100, 2)]
    probe.insert_newest(lots, (110, 1))
    assert lots == [(110, 1), (100, 2)]


def test_equality_is_pythons_without_the_identity_shortcut():
    nan = float("nan")
    assert probe.equal(nan, nan) is False
    assert probe.equal(1, 1.0) is True


class Truthless(object):
    def __bool__(self):
        raise RuntimeError("no truth")


def test_truth_passes_errors_on():
    assert probe.truth([0]) is True and probe.truth(0.0) is False
    with pytest.raises(RuntimeError, match="no truth"):
        probe.truth(Truthless())


def test_attributes_by_name_read_and_write_the_instance():
    target = types.SimpleNamespace(cash=1)
    probe.set_attr(target, "cash", 5)
    probe.set_attr(target, "cash_" + "frozen", 2)   # a name built at run time
    assert (probe.get_attr(target, "cash"), target.cash_frozen) == (5, 2)
    with pytest.raises(AttributeError):
        probe.get_attr(target, "missing")
