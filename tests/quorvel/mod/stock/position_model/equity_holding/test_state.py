"""The saved state, loading from a plain dictionary and the text form."""
import datetime
import math

import jsonpickle
import pytest

from tvquant.const import SIDE

STOCK = "000001.XSHE"
STATE_KEYS = ["order_book_id", "quantity", "avg_price", "non_closable", "frozen", "transaction_cost",
              "positions_days", "max_profit_rate", "last_price"]


@pytest.fixture
def new_holding(stock_env):
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    return lambda code=STOCK: EquityHolding(code)


def test_state_holds_nine_keys_in_order(bought, stock_env):
    bought._frozen = 30
    bought._max_profit_rate = 0.05
    bought._last_price = 12.25
    state = bought.get_state()
    assert list(state) == STATE_KEYS
    assert state == {"order_book_id": STOCK, "quantity": 200, "avg_price": bought._avg_price, "non_closable": 200,
                     "frozen": 30, "transaction_cost": 11, "positions_days": stock_env.calendar_dt,
                     "max_profit_rate": 0.05, "last_price": 12.25}
    assert state is not bought.get_state()


def test_state_takes_the_boards_price_while_none_is_cached(holding, stock_env):
    stock_env.price_board.last[STOCK] = 9.87
    assert holding.get_state()["last_price"] == 9.87
    assert math.isnan(holding._last_price), "reading the state stores nothing"


def test_state_round_trips_through_jsonpickle_bytes(bought, new_holding, stock_env):
    bought._frozen = 40
    bought._last_price = 12.5
    bought.apply_settlement()
    saved = jsonpickle.dumps({"positions": {STOCK: bought.get_state()}}).encode("utf-8")

    restored = new_holding()
    assert restored.set_state(jsonpickle.loads(saved.decode("utf-8"))["positions"][STOCK]) is None
    assert restored.get_state() == bought.get_state()
    assert restored._position_days == datetime.datetime(2024, 1, 2, 9, 31)
    assert type(restored._position_days) is datetime.datetime
    stock_env.calendar_dt = datetime.datetime(2024, 1, 4, 10, 0)
    assert restored.position_days == bought.position_days == 2


def test_restore_leaves_absent_optional_fields_as_they_are(bought, new_holding):
    restored = new_holding()
    optional = ("positions_days", "max_profit_rate", "last_price")
    state = {k: v for k, v in bought.get_state().items() if k not in optional}
    restored.set_state(state)
    assert (restored.quantity, restored._avg_price, restored._non_closable) == (200, bought._avg_price, 200)
    assert restored._position_days is None and restored._max_profit_rate == 0 and math.isnan(restored._last_price)


def test_restore_of_another_codes_state_fails_and_changes_nothing(bought, new_holding):
    restored = new_holding()
    before = dict(vars(restored))
    state = dict(bought.get_state(), order_book_id="600000.XSHG")
    with pytest.raises(AssertionError) as failure:
        restored.set_state(state)
    assert failure.value.args == ()
    assert vars(restored).keys() == before.keys()
    assert all(v is before[k] for k, v in vars(restored).items())


@pytest.mark.parametrize("missing", ["quantity", "avg_price", "non_closable", "frozen", "transaction_cost"])
def test_restore_missing_a_required_key_fails_before_any_change(bought, new_holding, missing):
    restored = new_holding()
    before = dict(vars(restored))
    state = {k: v for k, v in bought.get_state().items() if k != missing}
    with pytest.raises(KeyError) as failure:
        restored.set_state(state)
    assert failure.value.args == (missing,)
    assert all(v is before[k] for k, v in vars(restored).items())


def test_the_code_check_holds_with_assertions_off(run_python):
    code = """
import sys
assert sys.flags.optimize == 1
from tvquant.testing import install_environment
from quorvel.mod.stock.position_model.equity_holding import EquityHolding
install_environment()
holding = EquityHolding("000001.XSHE")
try:
    holding.set_state({"order_book_id": "600000.XSHG", "quantity": 5, "avg_price": 1, "non_closable": 0,
                       "frozen": 0, "transaction_cost": 0})
except AssertionError:
    print("refused", holding._quantity)
"""
    result = run_python(code, env={"PYTHONOPTIMIZE": "1"})
    assert result.stdout.split() == ["refused", "0"]


def test_loading_from_a_dictionary_uses_defaults(holding):
    holding._position_days = datetime.datetime(2024, 1, 2)
    holding._max_profit_rate = 0.3
    assert holding.set_equity_holding({"order_book_id": STOCK, "quantity": 500, "avg_price": 7.5,
                                       "frozen": 100}) is None
    assert (holding._quantity, holding._avg_price, holding._frozen) == (500, 7.5, 100)
    assert (holding._non_closable, holding._transaction_cost, holding._last_price) == (0, 0, 0)
    assert holding.last_price == 0, "a loaded holding without a last price reports 0"
    assert holding._position_days == datetime.datetime(2024, 1, 2) and holding._max_profit_rate == 0.3

    holding.set_equity_holding({"quantity": 1, "last_price": 8.0})
    assert holding._order_book_id is None and holding._frozen == 0 and holding._last_price == 8.0


def test_text_form_lists_thirteen_entries(bought, stock_env, set_prev_close):
    set_prev_close(11.0)
    stock_env.price_board.last[STOCK] = 12.1
    text = repr(bought)
    assert text.startswith("EquityHolding({'symbol': '000001.XSHE', 'amount': 200, ") and text.endswith("})")
    keys = ["symbol", "amount", "available_amount", "pnl", "market_value", "cost_basis", "last_price", "datetime",
            "position_days", "profit_rate", "draw_down", "markup", "pre_price"]
    positions = [text.index("'{}': ".format(k)) for k in keys]
    assert positions == sorted(positions)
    assert "'datetime': datetime.datetime(2024, 1, 2, 9, 31)" in text
    assert "'pre_price': 11.0" in text and "'last_price': 12.1" in text
