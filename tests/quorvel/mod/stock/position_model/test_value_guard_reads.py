"""Holding values built on guarded values: the guard's answer is used wherever it may differ from the getter's.

The holdings read guarded members (`last_price`, `avg_price`, ...) from C++ without entering the package
guard when the getter's result is a finite number, which the guard hands back as it is. Run with a guard
of the test's own that marks what it changes, installed before the holding modules load, these tests
show that every other result still reaches the guard, and that finite results read as before.
"""
import json

import pytest

MARKING_GUARD = r"""
import json, math
import quorvel.mod.stock.utils as package_utils

def marking_guard(getter):
    # No value -> -2.0, an infinity -> -1.0, a division by zero -> -3.0; anything else unchanged.
    def guarded(self):
        try:
            value = getter(self)
        except ZeroDivisionError:
            return -3.0
        if value is None:
            return -2.0
        if isinstance(value, float) and math.isinf(value):
            return -1.0
        return value
    return guarded

package_utils.update_invalid_nan = marking_guard

from tvquant.testing import install_environment
from quorvel.mod.stock.model import Instrument
from quorvel.mod.stock.position_model.equity_holding import EquityHolding

class Board(object):
    last = {}
    def get_last_price(self, code):
        return self.last.get(code, float("nan"))
    get_close_price = get_last_price

env = install_environment(instruments=[Instrument({"order_book_id": "000001.XSHE", "symbol": "A", "type": "stock",
                                                   "listed_date": "2000-01-04", "de_listed_date": "0000-00-00"})])
env.price_board = Board()
holding = EquityHolding("000001.XSHE")
holding._quantity, holding._avg_price = 100, 10.0
"""


def _values(run_python, setup):
    code = MARKING_GUARD + setup + (
        "\nprint(json.dumps({name: getattr(holding, name) for name in "
        "('last_price', 'market_value', 'pnl', 'avg_price', 'cost', 'profit_rate')}))")
    return json.loads(run_python(code).stdout)


@pytest.mark.parametrize("setup, expected", [
    # finite prices and averages: the getters' own results
    ("holding._last_price = 12.5",
     {"last_price": 12.5, "market_value": 1250.0, "pnl": 250.0, "avg_price": 10.0, "cost": 1000.0,
      "profit_rate": 0.25}),
    # an infinite cached price: every value built on last_price takes the guard's -1.0
    ("holding._last_price = float('inf')",
     {"last_price": -1.0, "market_value": -100.0, "pnl": -1100.0, "avg_price": 10.0, "cost": 1000.0,
      "profit_rate": -1.1}),
    # no cached price and a board answering None: the guard's -2.0
    ("Board.last['000001.XSHE'] = None",
     {"last_price": -2.0, "market_value": -200.0, "pnl": -1200.0, "avg_price": 10.0, "cost": 1000.0,
      "profit_rate": -1.2}),
    # an integer price is kept as the getter gives it
    ("holding._last_price = 11",
     {"last_price": 11, "market_value": 1100, "pnl": 100.0, "avg_price": 10.0, "cost": 1000.0,
      "profit_rate": 0.1}),
], ids=["finite", "infinite", "none", "int"])
def test_values_built_on_the_last_price_use_what_the_guard_answers(run_python, setup, expected):
    assert _values(run_python, setup) == expected


def test_an_average_the_guard_changes_reaches_the_cost(run_python):
    # avg_price's getter maps an infinite average to 0 itself; a huge int goes to the guard and back unchanged
    values = _values(run_python, "holding._last_price = 12.5\nholding._avg_price = 10 ** 30")
    assert values["avg_price"] == 10 ** 30 and values["cost"] == 100 * 10 ** 30

