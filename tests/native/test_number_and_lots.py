"""Python's number rules computed in C++, and the lot lists of the holdings."""
import itertools
import math
import operator
import random
import struct
import sys

import numpy as np
import pytest

import _qv_probe as probe

VALUES = [0, 1, -3, 7, True, 2 ** 30 - 1, 2 ** 30, 1 - 2 ** 30, -(2 ** 30), 2 ** 53 + 1, 2 ** 62, -(2 ** 63), 2 ** 63, 2 ** 70,
          0.0, -0.0, 0.5, -2.25, 1e308, 3.0, 9.223372036854776e18, -9.223372036854776e18,
          float("inf"), float("-inf"), float("nan"), np.float64(0.5), np.int64(4)]
OPERATORS = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv,
             "==": operator.eq, "<": operator.lt, ">": operator.gt}


def outcome(compute):
    """The value and its exact type, or the error's type and text."""
    try:
        value = compute()
    except Exception as error:  # the host's error is part of the result
        return type(error), str(error)
    if isinstance(value, (float, np.floating)) and math.isnan(value):
        return type(value), "nan"
    return type(value), value


@pytest.mark.parametrize("op", list(OPERATORS))
@np.errstate(all="ignore")  # numpy scalars overflow to inf as floats do, with a warning
def test_every_pair_of_values_gives_the_host_result(op):
    for a, b in itertools.product(VALUES, repeat=2):
        expected = outcome(lambda: OPERATORS[op](a, b))
        if op in ("==", "<", ">"):
            expected = (bool, bool(expected[1])) if expected[0] is not TypeError else expected
        assert outcome(lambda: probe.number_op(a, op, b)) == expected, (a, op, b)


@pytest.mark.parametrize("value, expected", [(float("nan"), True), (np.float64("nan"), True), (1.0, False),
                                             (0, False), (None, False)])
def test_is_nan(value, expected):
    assert probe.number_is_nan(value) is expected


def test_totals_start_from_the_integer_zero():
    assert probe.lots_total_quantity([]) == 0 and type(probe.lots_total_quantity([])) is int
    assert probe.lots_total_quantity([(1.5, 2), [9.0, 3]]) == 5
    assert type(probe.lots_total_quantity([(1.5, 2.0)])) is float
    calls = []
    factor = lambda: calls.append(1) or 100
    assert probe.lots_total_value([(0.5, 2), (0.75, 2)], factor) == 250.0 and len(calls) == 2
    assert probe.lots_total_value([], factor) == 0 and len(calls) == 2


@pytest.mark.parametrize("lot, error, text", [
    ((1.0, 2, 3), ValueError, "too many values to unpack (expected 2)"),
    ((1.0,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
])
def test_lots_unpack_like_the_host(lot, error, text):
    with pytest.raises(error) as caught:
        probe.lots_total_quantity([lot])
    assert str(caught.value) == text


def test_lots_of_any_iterable_pair():
    assert probe.lots_total_quantity([iter((1.0, 4)), (2.0, 1)]) == 5


@pytest.mark.parametrize("lots, wanted, uncovered, taken, left", [
    ([(3.0, 1), (2.0, 2), (1.0, 3)], 4, 0, [(1.0, 3), (2.0, 1)], [(3.0, 1), (2.0, 1)]),
    ([(2.0, 2), (1.0, 3)], 1, 0, [(1.0, 1)], [(2.0, 2), (1.0, 2)]),
    ([(1.0, 3)], 3, 0, [(1.0, 3)], []),
    ([(1.0, 3)], 5, 2, [(1.0, 3)], []),
    ([], 2, 2, [], []),
    ([(1.0, 3)], 0, 0, [], [(1.0, 3)]),
])
def test_take_oldest_first(lots, wanted, uncovered, taken, left):
    assert probe.lots_take_oldest_first(lots, wanted) == (uncovered, taken)
    assert lots == left


class Holder(object):
    def __init__(self, old):
        self.old = old


@pytest.mark.parametrize("old, wanted, left, taken, old_after, new_list", [
    # The only old lot: used in part, its rest becomes a new list; used up, it is gone.
    ([(95, 3)], 2, 0, [(95, 2)], [(95, 1)], True),
    ([(95, 3)], 4, 1, [(95, 3)], [], False),
    # With nothing left to take the lot is still visited: a lot of 0 is dropped, another comes back.
    ([(95, 0)], 0, 0, [(95, 0)], [], False),
    ([(95, 3)], 0, 0, [(95, 0)], [(95, 3)], True),
    ([], 2, 2, [], [], False),
    # Several old lots (a settlement without a price) are taken oldest first.
    ([(100, 2), (95, 1)], 2, 0, [(95, 1), (100, 1)], [(100, 1)], True),
    ([(101, 1), (100, 2), (95, 1)], 2, 0, [(95, 1), (100, 1)], [(101, 1), (100, 1)], False),
])
def test_take_old_lot(old, wanted, left, taken, old_after, new_list):
    holder = Holder(list(old))
    given = holder.old
    assert probe.lots_take_old_lot(holder, "old", wanted) == (left, taken)
    assert holder.old == old_after
    # A lot used in part that was the last in its list comes back in a new list.
    assert (holder.old is not given) == new_list


@pytest.mark.parametrize("closing_buy, expected", [(True, 100), (False, -100)])
def test_realized_pnl_by_the_side_that_closes(closing_buy, expected):
    result = probe.lots_realized_pnl(100, 95, closing_buy, 2, 10)
    assert result == expected and type(result) is int


# ---- walks over lots end whatever the quantity says --------------------------------------------

LYING_QUANTITY = """
import json

class Liar(object):
    '''A quantity whose every comparison says yes and whose arithmetic leaves it as it is.'''
    def _yes(self, other):
        return True
    __lt__ = __le__ = __gt__ = __ge__ = _yes
    def _same(self, *other):
        return self
    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __truediv__ = __rtruediv__ = _same
    __neg__ = _same
    def __float__(self):
        return 1.0
    def __repr__(self):
        return "Liar"

class Holder(object):
    pass
"""

# A holding's close of Liar() against one old lot and two of today's, long side.
HOLDING_CLOSE = """
import types
from tvquant.const import POSITION_EFFECT, SIDE
from tvquant.testing import install_environment
from quorvel.mod.stock.model import Instrument
from quorvel.mod.stock.position_model.{module} import {holding}
install_environment(instruments=[Instrument({{"order_book_id": "{code}", "symbol": "{code}", "type": "{type}",
                                             "contract_multiplier": {multiplier}}})])
holding = {holding}("{code}")
holding._buy_old_holding_list = [({old}, 2)]
holding._buy_today_holding_list = [({today}, 1), ({today}, 4)]
trade = types.SimpleNamespace(side=SIDE.SELL, position_effect=POSITION_EFFECT.CLOSE, last_price={price},
                              last_quantity=Liar(), transaction_cost=0.0, commission=0.0, tax=0.0,
                              order_book_id="{code}", exec_id=1, trading_datetime=None)
holding.{close}(trade)
print(len(holding._buy_old_holding_list) + len(holding._buy_today_holding_list))
"""

# Each walk closes Liar() against its lots and prints how many lots are left. With every comparison saying
# "more is wanted" and "the lot is bigger", a walk bounded only by the quantity would never end; bounded by the
# lots, each walk takes part of one lot, which covers what was wanted, and stops.
LOT_WALKS = {
    "oldest first": """
import _qv_probe
lots = [(2.0, 3), (1.0, 5)]
_qv_probe.lots_take_oldest_first(lots, Liar())
print(len(lots))
""",
    "old lot": """
import _qv_probe
holder = Holder()
holder._old = [(2.0, 3), (1.0, 5)]
_qv_probe.lots_take_old_lot(holder, "_old", Liar())
print(len(holder._old))
""",
    # A commodity future closes its old lot first, then today's lots.
    "futures close": HOLDING_CLOSE.format(module="futures_holding", holding="FuturesHolding", code="RB2405",
                                          type="com_futures", multiplier=10, old=3500.0, today=3510.0, price=3520.0,
                                          close="_close_holding"),
    "options close": HOLDING_CLOSE.format(module="options_holding", holding="OptionsHolding", code="10006001",
                                          type="option", multiplier=10000, old=0.5, today=0.6, price=0.7,
                                          close="apply_trade"),
}


LOTS_LEFT = {"oldest first": 2, "old lot": 2, "futures close": 3, "options close": 3}


@pytest.mark.parametrize("walk", list(LOT_WALKS))
def test_a_lot_walk_ends_even_when_the_quantity_lies(run_python, walk):
    result = run_python(LYING_QUANTITY + LOT_WALKS[walk])
    assert int(result.stdout.split()[-1]) == LOTS_LEFT[walk]


def rounding_table(places, count=60_000, seed=7):
    """Floats to round: random bit patterns over every exponent, everyday prices and ratios, exact binary ties of
    the `places`-th decimal and their neighbours, the edges of the integer route, and the special values."""
    rng = random.Random(seed + places)
    values = [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(count)]
    values += [rng.uniform(-1e4, 1e4) for _ in range(count)]
    values += [rng.uniform(-2.0, 2.0) / rng.choice([1, 3, 7, 1e3, 1e6]) for _ in range(count)]
    values += [round(rng.uniform(-1e5, 1e5), rng.randint(0, 8)) for _ in range(count)]
    # x * 10**places is exactly k + 1/2 for x = (2k + 1) * 5**places / 2**(places + 1 + j).
    for j in range(0, 40):
        for k in range(0, 200):
            tie = (2 * k + 1) * 5 ** places / 2 ** (places + 1 + j)
            values += [tie, -tie, math.nextafter(tie, math.inf), math.nextafter(tie, -math.inf)]
    limit = 2.0 ** 53 / 10 ** places
    for edge in (limit, 2.0 ** 52, 2.0 ** 53, 1e300, sys.float_info.max, sys.float_info.min, 5e-324, 1e-310,
                 0.5 / 10 ** places, 1.0, 0.1, 0.125, 2.675, 1.005, 0.30000000000000004):
        for value in (edge, math.nextafter(edge, 0.0), math.nextafter(edge, math.inf)):
            values += [value, -value]
    return values + [0.0, -0.0, math.inf, -math.inf, math.nan]


@pytest.mark.parametrize("places", [0, 1, 2, 4, 8, 15, 22])
def test_round_decimal_gives_the_host_round_bit_for_bit(places):
    bits = lambda x: struct.pack("<d", x)
    wrong = [x for x in rounding_table(places) if bits(probe.round_decimal(x, places)) != bits(round(x, places))]
    assert wrong == []
