"""Saved states of the records (orders, trades, holdings) and the stock account: values of another kind than
get_state writes are refused by key before anything changes, ids restored from a state are never drawn again, and
random states either change nothing or round-trip."""
import datetime
import json
import math
import types

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings, strategies as st

from tvquant.const import POSITION_EFFECT, SIDE

STOCK, FUTURE, OPTION = "000001.XSHE", "IF2401", "10006001.XSHG"
NOW = datetime.datetime(2024, 1, 3, 10, 30)


@pytest.fixture
def state_env(make_env, make_instrument):
    env = make_env(current_dt=NOW, instruments=[
        make_instrument(STOCK),
        make_instrument(FUTURE, type="futures", contract_multiplier=300, underlying_symbol="IF"),
        make_instrument(OPTION, type="option", contract_multiplier=100, option_type="C", strike_price=2.5,
                        expiry_date="2024-01-24"),
    ])
    env.price_board.last[STOCK] = 10.5
    env.price_board.open[OPTION] = 0.7
    env.broker.margin_rates[FUTURE] = 0.1
    return env


def fill(side, quantity, price, **fields):
    return types.SimpleNamespace(side=side, last_quantity=quantity, last_price=price, transaction_cost=1.0,
                                 commission=1.0, tax=0.0, trading_datetime=NOW, order_book_id=fields.pop("code", STOCK),
                                 exec_id=fields.pop("exec_id", 1), **fields)


def new_order():
    from quorvel.mod.stock.order import Order
    order = Order.__from_create__(STOCK, 300, SIDE.BUY, None, POSITION_EFFECT.OPEN)
    order.fill(fill(SIDE.BUY, 100, 10.0))
    return order


def new_trade():
    from quorvel.mod.stock.trade import Trade
    return Trade.__from_create__(5, 10.0, 100, SIDE.BUY, POSITION_EFFECT.OPEN, STOCK, commission=5.0)


def new_equity_holding():
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    holding = EquityHolding(STOCK)
    holding.apply_trade(fill(SIDE.BUY, 300, 10.0))
    return holding


def new_futures_holding():
    from quorvel.mod.stock.position_model.futures_holding import FuturesHolding
    holding = FuturesHolding(FUTURE)
    holding._buy_old_holding_list = [(3500.0, 2)]
    holding._sell_today_holding_list = [(3510.0, 1)]
    holding._buy_transaction_cost = 3.0
    return holding


def new_options_holding():
    from quorvel.mod.stock.position_model.options_holding import OptionsHolding
    holding = OptionsHolding(OPTION)
    holding._buy_today_holding_list = [(0.5, 2)]
    holding._history_buy_holding_list = [(0.5, 2, NOW, 0.5)]
    return holding


def new_equity_account():
    from tvquant.model.positions import Positions
    from quorvel.mod.stock.account_model.equity_account import EquityAccount
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    account = EquityAccount(1000, Positions(EquityHolding), register_event=False)
    account.positions.get_or_create(STOCK).apply_trade(fill(SIDE.BUY, 300, 10.0))
    account._backward_trade_set.update({1, 2})
    account._dividend_receivable[STOCK] = {"quantity": 300, "dividend_per_share": 0.1, "payable_date": None}
    return account


MAKERS = {"order": new_order, "trade": new_trade, "equity holding": new_equity_holding,
          "futures holding": new_futures_holding, "options holding": new_options_holding,
          "equity account": new_equity_account}


def snapshot(obj):
    """What a restore could change: every field (by identity) and, for an account, its holdings' fields."""
    fields = dict(vars(obj))
    held = {}
    if hasattr(obj, "_positions"):
        held = {code: (holding, dict(vars(holding))) for code, holding in obj._positions.items()}
    return fields, held


def unchanged(obj, before):
    fields, held = before
    now_fields, now_held = snapshot(obj)
    same_fields = now_fields.keys() == fields.keys() and all(now_fields[k] is v for k, v in fields.items())
    same_holdings = now_held.keys() == held.keys() and all(
        now_held[code][0] is holding and now_held[code][1].keys() == vars_.keys()
        and all(now_held[code][1][k] is v for k, v in vars_.items())
        for code, (holding, vars_) in held.items())
    return same_fields and same_holdings


# ---- values of the wrong kind --------------------------------------------------------------------------------------

WRONG_KINDS = [
    ("order", "quantity", "300"), ("order", "filled_quantity", None), ("order", "avg_price", [10.0]),
    ("order", "order_id", None), ("order", "side", None), ("order", "calendar_dt", "2024-01-03"),
    ("order", "transaction_cost", True),
    ("trade", "price", None), ("trade", "amount", "100"), ("trade", "commission", [1]), ("trade", "trade_id", 1.5),
    ("trade", "order_book_id", 1),
    ("equity holding", "quantity", None), ("equity holding", "avg_price", "10"), ("equity holding", "frozen", [0]),
    ("equity holding", "positions_days", "2024-01-03"), ("equity holding", "last_price", None),
    ("futures holding", "buy_old_holding_list", None), ("futures holding", "buy_today_holding_list", [(1.0,)]),
    ("futures holding", "sell_old_holding_list", [("3500", 1)]), ("futures holding", "settle_price", "x"),
    ("futures holding", "is_settled", "no"),
    ("options holding", "buy_today_holding_list", (0.5, 2)),
    ("options holding", "history_buy_holding_list", [(0.5, 2)]),
    ("options holding", "old_buy_pnl", None), ("options holding", "is_before_trading", 0),
    ("options holding", "last_price", "0.7"),
    ("equity account", "total_cash", None), ("equity account", "total_cash", "1000"),
    ("equity account", "frozen_cash", [0]),
    ("equity account", "backward_trade_set", None), ("equity account", "backward_trade_set", [1, None]),
    ("equity account", "dividend_receivable", []), ("equity account", "positions", [STOCK]),
    ("equity account", "dividend_value", {}),
]


@pytest.mark.parametrize("kind, key, value", WRONG_KINDS, ids=lambda v: repr(v) if not isinstance(v, str) else v)
def test_a_value_of_the_wrong_kind_is_refused_by_key_and_changes_nothing(state_env, kind, key, value):
    state = dict(MAKERS[kind]().get_state(), **{key: value})
    target = MAKERS[kind]()
    before = snapshot(target)
    with pytest.raises(TypeError, match="'{}'".format(key)):
        target.set_state(state)
    assert unchanged(target, before)


@pytest.mark.parametrize("path, value", [
    ((STOCK, "quantity"), "300"), ((STOCK, "last_price"), None), ((STOCK,), [1, 2])])
def test_an_account_refuses_a_holding_state_of_the_wrong_kind_before_touching_its_holdings(state_env, path, value):
    state = new_equity_account().get_state()
    state["total_cash"] = 5
    holding_state = state["positions"]
    for step in path[:-1]:
        holding_state = holding_state[step]
    holding_state[path[-1]] = value
    account = new_equity_account()
    before = snapshot(account)
    with pytest.raises(TypeError, match="'{}'".format(path[-1] if len(path) > 1 else "positions/" + STOCK)):
        account.set_state(state)
    assert unchanged(account, before)


def test_states_of_every_kind_get_state_writes_are_taken(state_env):
    """numpy numbers, Decimal, pandas time stamps and None where get_state may write them."""
    import decimal
    import pandas
    order_state = dict(new_order().get_state(), avg_price=np.float64(10.0), quantity=np.int64(300),
                       transaction_cost=decimal.Decimal("1.5"), trading_dt=pandas.Timestamp(NOW),
                       secondary_order_id=None, position_effect=None)
    order = new_order()
    order.set_state(order_state)
    assert order.get_state() == order_state


# ---- ids never repeat a restored id --------------------------------------------------------------------------------

RESTORES = {
    "an order": ("""
from quorvel.mod.stock.order import Order
state = Order.__from_create__("A", 1, SIDE.BUY, None, None).get_state()
state["order_id"] = 500
Order().set_state(state)
""", 500),
    "a trade": ("""
from quorvel.mod.stock.trade import Trade
state = Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "A").get_state()
state.update(order_id=700, trade_id=900)
Trade().set_state(state)
""", 900),
    "a stock account": ("""
from tvquant.model.positions import Positions
from quorvel.mod.stock.account_model.equity_account import EquityAccount
from quorvel.mod.stock.position_model.equity_holding import EquityHolding
account = EquityAccount(0, Positions(EquityHolding), register_event=False)
state = account.get_state()
state["backward_trade_set"] = [1200, "EX-7", 3]
account.set_state(state)
""", 1200),
    "a portfolio naming an engine account": ("""
import datetime, jsonpickle
from tvquant.model import FutureAccount
from quorvel.mod.stock.portfolio import Portfolio
env.set_account_model("FUTURE", FutureAccount)
env.set_position_model("FUTURE", object)
saved = {"start_date": datetime.date(2024, 1, 2), "static_unit_net_value": 1.0, "units": 1,
         "accounts": {"FUTURE": {"positions": {}, "frozen_cash": 0, "total_cash": 0,
                                 "backward_trade_set": [1500], "transaction_cost": 0}}}
Portfolio(datetime.date(2024, 1, 2), 1.0, 1, {}, False).set_state(jsonpickle.dumps(saved).encode("utf-8"))
""", 1500),
}

DRAW_AFTER_RESTORE = """
import json
from tvquant.const import SIDE
from tvquant.testing import install_environment
from quorvel.mod.stock.order import Order
from quorvel.mod.stock.trade import Trade
env = install_environment()
{restore}
ids = []
for _ in range(3):
    ids.append(Order.__from_create__("A", 1, SIDE.BUY, None, None).order_id)
    ids.append(Trade.__from_create__(1, 1.0, 1, SIDE.BUY, None, "A").exec_id)
print(json.dumps(ids))
"""


@pytest.mark.parametrize("restored", list(RESTORES))
def test_ids_drawn_after_a_restore_in_a_new_process_pass_every_restored_id(run_python, restored):
    code, highest = RESTORES[restored]
    ids = json.loads(run_python(DRAW_AFTER_RESTORE.replace("{restore}", code)).stdout)
    assert ids == sorted(ids) and len(set(ids)) == 6 and min(ids) > highest


# ---- random states -------------------------------------------------------------------------------------------------

NUMBERS = st.one_of(st.integers(-10 ** 6, 10 ** 6), st.floats(allow_nan=True, allow_infinity=True))
ANY_VALUE = st.one_of(
    st.none(), st.booleans(), NUMBERS, st.text(max_size=4), st.datetimes(), st.dates(),
    st.lists(NUMBERS, max_size=3), st.lists(st.tuples(NUMBERS, NUMBERS), max_size=2),
    st.lists(st.tuples(NUMBERS, NUMBERS, st.one_of(st.none(), st.datetimes()), NUMBERS), max_size=2),
    st.dictionaries(st.text(max_size=3), NUMBERS, max_size=2))
CHANGE = st.one_of(st.just(("drop",)), st.tuples(st.just("set"), ANY_VALUE))


def same_value(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same_value(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def saved_again(kind, key, restored, written):
    """Whether `written` (get_state after the restore) gives back `restored` under `key`."""
    if kind == "options holding" and key == "last_price":
        return True  # reported for the holding's phase, which the restored flags decide
    if key == "last_price" and isinstance(restored, float) and math.isnan(restored):
        return True  # no cached price: the price board's is reported
    if key == "backward_trade_set":
        return set(written) == set(restored)
    if kind == "equity account" and key == "positions":
        return written.keys() == restored.keys() and all(
            saved_again("equity holding", k, v, written[code][k])
            for code, state in restored.items() for k, v in state.items())
    return same_value(written, restored)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(kind=st.sampled_from(sorted(MAKERS)), changes=st.dictionaries(st.text(min_size=1, max_size=24), CHANGE,
                                                                       max_size=3),
       picks=st.lists(st.integers(0, 40), max_size=3), data=st.data())
def test_a_random_state_changes_nothing_or_round_trips(state_env, kind, changes, picks, data):
    state = MAKERS[kind]().get_state()
    keys = list(state)
    # Changes to keys the state has are the interesting ones; a few others exercise extra keys.
    for pick in picks:
        changes[keys[pick % len(keys)]] = data.draw(CHANGE)
    for key, change in changes.items():
        if change[0] == "drop":
            state.pop(key, None)
        else:
            state[key] = change[1]
    target = MAKERS[kind]()
    before = snapshot(target)
    try:
        target.set_state(state)
    except (TypeError, ValueError, KeyError, AssertionError) as refused:
        event("{} refused with {}".format(kind, type(refused).__name__))
        assert unchanged(target, before)
        return
    event("{} accepted".format(kind))
    written = target.get_state()
    for key, value in state.items():
        if key in written:
            assert saved_again(kind, key, value, written[key]), key


@pytest.mark.parametrize("kind, key, value", [
    ("equity account", "total_cash", float("nan")), ("equity account", "frozen_cash", float("inf")),
    ("equity account", "transaction_cost", float("-inf")), ("equity account", "dividend_stock", float("nan")),
    ("equity holding", "quantity", float("nan")), ("equity holding", "frozen", float("inf")),
    ("equity holding", "non_closable", np.float64("nan")),
], ids=lambda v: repr(v) if not isinstance(v, str) else v)
def test_a_value_that_is_not_finite_is_refused_by_key_and_changes_nothing(state_env, kind, key, value):
    state = dict(MAKERS[kind]().get_state(), **{key: value})
    target = MAKERS[kind]()
    before = snapshot(target)
    with pytest.raises(ValueError, match="'{}' holds .*, not a finite number".format(key)):
        target.set_state(state)
    assert unchanged(target, before)
