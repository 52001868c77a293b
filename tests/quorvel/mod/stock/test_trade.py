"""The trade record: creation, properties, saved state, ids, text form and display row."""
import datetime
import json

import pytest

from quorvel.mod.stock import trade as trade_module
from quorvel.mod.stock.order import Order
from quorvel.mod.stock.trade import Trade
from tvquant.const import POSITION_EFFECT, SIDE
from tvquant.utils.repr import properties, property_repr

CALENDAR = datetime.datetime(2024, 1, 4, 21, 30)
TRADING = datetime.datetime(2024, 1, 5)

FIELDS = ["_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax", "_trade_id",
          "_close_today_amount", "_side", "_position_effect", "_order_book_id", "_frozen_price"]


def fields_of(record):
    """Every field of the record by name (they live in slots, not in the instance dictionary)."""
    return {name: getattr(record, name) for name in FIELDS}
STATE_KEYS = ["order_id", "calendar_dt", "trading_dt", "order_book_id", "price", "amount", "side",
              "position_effect", "frozen_price", "commission", "tax", "trade_id", "close_today_amount"]
PROPERTIES = ["order_book_id", "trading_datetime", "datetime", "order_id", "last_price", "last_quantity",
              "commission", "tax", "transaction_cost", "side", "position_effect", "exec_id", "frozen_price",
              "close_today_amount"]


@pytest.fixture
def trade_env(make_env, make_instrument):
    env = make_env(instruments=[
        make_instrument("000001.XSHE"),
        make_instrument("IF2401", type="futures", contract_multiplier=300),
        make_instrument("RB2405", type="com_futures", contract_multiplier=10),
        make_instrument("10006001", type="option", contract_multiplier=10000),
    ])
    env.calendar_dt, env.trading_dt = CALENDAR, TRADING
    return env


def make_trade(side=SIDE.BUY, price=10.5, amount=100, code="000001.XSHE", **kwargs):
    return Trade.__from_create__(7, price, amount, side, POSITION_EFFECT.OPEN, code, **kwargs)


# ---- creation and properties -------------------------------------------------------------------------------------

def test_empty_trade_holds_every_field_as_none_in_order():
    # The fields live in the record itself, in this order, behind the class's slots.
    empty = Trade()
    assert list(Trade.__slots__[:len(FIELDS)]) == FIELDS
    assert [(name, getattr(empty, name)) for name in FIELDS] == [(name, None) for name in FIELDS]
    assert vars(empty) == {}


def test_creation_takes_the_times_of_the_environment(trade_env):
    trade = Trade.__from_create__(11, 3500.0, 2, SIDE.SELL, POSITION_EFFECT.CLOSE, "IF2401", 1.5, 0.25, None, 1,
                                  3490.0)
    assert (trade.datetime, trade.trading_datetime) == (CALENDAR, TRADING)
    assert (trade.order_id, trade.last_price, trade.last_quantity) == (11, 3500.0, 2)
    assert (trade.side, trade.position_effect, trade.order_book_id) == (SIDE.SELL, POSITION_EFFECT.CLOSE, "IF2401")
    assert (trade.commission, trade.tax, trade.close_today_amount, trade.frozen_price) == (1.5, 0.25, 1, 3490.0)


def test_defaults_and_their_number_types(trade_env):
    trade = make_trade()
    assert trade.commission == 0.0 and type(trade.commission) is float
    assert trade.tax == 0.0 and type(trade.tax) is float
    assert trade.close_today_amount == 0 and type(trade.close_today_amount) is int
    assert trade.frozen_price == 0 and type(trade.frozen_price) is int


def test_values_are_stored_unchanged(trade_env):
    trade = Trade.__from_create__(order_id="O", price="cheap", amount=None, side=None, position_effect=None,
                                  order_book_id=None, frozen_price="x")
    assert (trade.last_price, trade.last_quantity, trade.side, trade.frozen_price) == ("cheap", None, None, "x")


@pytest.mark.parametrize("args", [(1, 2.0, 3, SIDE.BUY, None), (1, 2.0, 3, SIDE.BUY, None, "A", 0, 0, 9, 0, 0, 0)])
def test_argument_count(trade_env, args):
    with pytest.raises(TypeError):
        Trade.__from_create__(*args)


def test_properties_in_class_order_and_read_only(trade_env):
    assert [name for name, value in vars(Trade).items() if isinstance(value, property)] == PROPERTIES
    assert not hasattr(Trade, "trade_id")
    trade = make_trade()
    with pytest.raises(AttributeError):
        trade.last_price = 1.0


def test_transaction_cost_is_tax_plus_commission(trade_env):
    trade = make_trade(commission=5.0, tax=1.05)
    assert trade.transaction_cost == 6.05
    trade._tax = 2
    assert trade.transaction_cost == 7.0


def test_text_form_is_the_engine_property_repr(trade_env):
    trade = make_trade(commission=5.0)
    assert Trade.__dict__["__repr__"] is property_repr
    assert repr(trade) == property_repr(trade) and repr(trade).startswith("Trade(close_today_amount=0, ")
    assert trade.__simple_object__() == properties(trade)


def test_module_binds_the_engine_names():
    import tvquant.const
    import tvquant.environment
    import tvquant.utils
    import tvquant.utils.repr
    assert trade_module.SIDE is tvquant.const.SIDE and trade_module.POSITION_EFFECT is tvquant.const.POSITION_EFFECT
    assert trade_module.id_gen is tvquant.utils.id_gen
    assert trade_module.properties is tvquant.utils.repr.properties
    assert trade_module.Environment is tvquant.environment.Environment


# ---- ids ---------------------------------------------------------------------------------------------------------

def test_ids_come_from_one_class_iterator(trade_env, monkeypatch):
    monkeypatch.delattr(Trade, "_trade_id_gen", raising=False)
    first = make_trade()
    iterator = Trade.__dict__["_trade_id_gen"]
    second = make_trade()
    assert Trade.__dict__["_trade_id_gen"] is iterator and first.exec_id < second.exec_id


def test_an_explicit_trade_id_draws_nothing(trade_env, monkeypatch):
    monkeypatch.setattr(Trade, "_trade_id_gen", iter([100, 101]))
    assert make_trade(trade_id="T-9").exec_id == "T-9"
    assert make_trade().exec_id == 100


def test_an_exhausted_iterator_is_replaced_without_repeating_ids(trade_env, monkeypatch):
    earlier = {make_trade().exec_id for _ in range(3)} | {Order.order_id_gen() for _ in range(3)}
    monkeypatch.setattr(Trade, "_trade_id_gen", iter([]))
    trade = make_trade()
    assert trade.exec_id not in earlier
    assert Trade.__dict__["_trade_id_gen"] is not None


def test_order_and_trade_ids_never_meet(trade_env):
    drawn = [Order.order_id_gen() if i % 2 else make_trade().exec_id for i in range(20)]
    assert len(set(drawn)) == len(drawn)


def test_a_failing_iterator_reaches_the_caller(trade_env, monkeypatch):
    class Broken:
        def __iter__(self):
            return self

        def __next__(self):
            raise ValueError("broken")

    broken = Broken()
    monkeypatch.setattr(Trade, "_trade_id_gen", broken)
    with pytest.raises(ValueError, match="broken"):
        make_trade()
    assert Trade.__dict__["_trade_id_gen"] is broken


def test_something_that_is_no_iterator_is_a_type_error(trade_env, monkeypatch):
    monkeypatch.setattr(Trade, "_trade_id_gen", [1, 2])
    with pytest.raises(TypeError, match="'list' object is not an iterator"):
        Trade.trade_id_gen()


CREATE_FROM_THREADS = """
import json, sys, threading
from tvquant.const import POSITION_EFFECT, SIDE
from tvquant.testing import install_environment
from quorvel.mod.stock.order import Order
from quorvel.mod.stock.trade import Trade
install_environment()
sys.setswitchinterval(1e-6)  # hand the interpreter to another thread as often as the host allows
ids, errors = [], []
start = threading.Barrier(8)

def create():
    start.wait()
    for _ in range(250):
        try:
            ids.append(Order.__from_create__("000001.XSHE", 100, SIDE.BUY, None, POSITION_EFFECT.OPEN).order_id)
            ids.append(Trade.__from_create__(1, 10.0, 100, SIDE.BUY, POSITION_EFFECT.OPEN, "000001.XSHE").exec_id)
        except Exception as error:
            errors.append(repr(error))

threads = [threading.Thread(target=create) for _ in range(8)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps({"errors": errors[:3], "ids": len(ids), "distinct": len(set(ids))}))
"""


def test_orders_and_trades_created_from_many_threads_all_get_distinct_ids(run_python):
    report = json.loads(run_python(CREATE_FROM_THREADS).stdout)
    assert report == {"errors": [], "ids": 4000, "distinct": 4000}


# ---- saved state -------------------------------------------------------------------------------------------------

def test_state_keys_and_values(trade_env):
    trade = make_trade(side=SIDE.SELL, commission=5.0, tax=1.05, trade_id=99, close_today_amount=40,
                       frozen_price=10.4)
    state = trade.get_state()
    assert list(state) == STATE_KEYS
    assert state["side"] == "SELL" and state["position_effect"] == "OPEN"
    assert state["calendar_dt"] is trade.datetime and state["trading_dt"] is trade.trading_datetime
    assert (state["trade_id"], state["close_today_amount"], state["frozen_price"]) == (99, 40, 10.4)


@pytest.mark.parametrize("position_effect", [POSITION_EFFECT.CLOSE_TODAY, None])
def test_state_round_trip(trade_env, position_effect):
    trade = Trade.__from_create__(3, 9.5, 200, SIDE.SELL, position_effect, "000001.XSHE", tax=1.9)
    restored = Trade()
    assert restored.set_state(trade.get_state()) is None
    assert fields_of(restored) == fields_of(trade)
    assert restored.side is SIDE.SELL and restored.position_effect is position_effect


@pytest.mark.parametrize("change", [{"drop": "tax"}, {"drop": "order_id"}, {"side": "HOLD"},
                                    {"position_effect": "OPEN_TODAY"}])
def test_a_failed_restore_leaves_the_trade_as_it_was(trade_env, change):
    state = make_trade(commission=5.0, trade_id=1).get_state()
    if "drop" in change:
        del state[change["drop"]]
    else:
        state.update(change)
    for trade in (Trade(), make_trade(commission=1.0, trade_id=2)):
        before = dict(fields_of(trade))
        with pytest.raises(KeyError):
            trade.set_state(state)
        assert fields_of(trade) == before


def test_restore_ignores_extra_keys_and_refuses_unknown_members(trade_env):
    state = make_trade().get_state()
    Trade().set_state(dict(state, extra=1))
    with pytest.raises(KeyError):
        Trade().set_state(dict(state, side="HOLD"))
    with pytest.raises(TypeError, match="'side'"):
        Trade().set_state(dict(state, side=None))


def test_a_trade_without_side_cannot_be_saved():
    with pytest.raises(AttributeError):
        Trade().get_state()


def test_enum_helpers():
    assert Trade._enum_to_str(POSITION_EFFECT.CLOSE) == "CLOSE"
    assert Trade._str_to_enum(SIDE, "BUY") is SIDE.BUY


# ---- display row -------------------------------------------------------------------------------------------------

ROW_KEYS = ["symbol_ty", "dt", "order_id", "asset_code", "trade_price", "commissions", "trade_amount",
            "trade_value", "operation_type", "cost"]


def test_stock_buy_row(trade_env):
    trade = make_trade(commission=5.0)
    row = trade.output_json()
    assert list(row) == ROW_KEYS
    assert row == {"symbol_ty": "CUSTOM", "dt": TRADING, "order_id": trade.exec_id, "asset_code": "000001.XSHE",
                   "trade_price": 10.5, "commissions": 5.0, "trade_amount": 100, "trade_value": 1050.0,
                   "operation_type": "BUY", "cost": None}
    assert row["dt"] is trade.trading_datetime and row["order_id"] != trade.order_id


def test_stock_sell_row(trade_env):
    row = make_trade(side=SIDE.SELL, commission=5.0, tax=-1.05).output_json()
    assert (row["trade_amount"], row["trade_value"], row["operation_type"], row["cost"]) == (-100, -1050.0, "SALE",
                                                                                           1.05)
    assert len(row) == 10


@pytest.mark.parametrize("side, amount, shown", [(SIDE.SELL, 2.345678, -2.35), (SIDE.BUY, 0.125, 0.12),
                                                 (SIDE.BUY, 0.375, 0.38), (SIDE.SELL, 3, -3)])
def test_fractional_quantities_are_rounded_half_even_in_the_row_only(trade_env, side, amount, shown):
    row = make_trade(side=side, price=2.0, amount=amount).output_json()
    assert row["trade_amount"] == shown and type(row["trade_amount"]) is type(shown)
    assert row["trade_value"] == amount * 2.0 * (1 if side == SIDE.BUY else -1)


@pytest.mark.parametrize("side, direction", [(SIDE.BUY, "long"), (SIDE.SELL, "short")])
def test_futures_row_adds_the_margin_on_the_frozen_price(trade_env, side, direction):
    trade_env.broker.margin_rates["IF2401"] = {"long": 0.1, "short": 0.12}
    row = make_trade(side=side, price=3500.0, amount=2, code="IF2401", frozen_price=3400.0).output_json()
    sign = 1 if side == SIDE.BUY else -1
    rate = 0.1 if direction == "long" else 0.12
    assert list(row) == ROW_KEYS + ["margin"]
    assert row["margin"] == 2 * 3400.0 * rate
    assert row["trade_value"] == 7000.0 * sign


def test_futures_row_looks_the_rate_up_on_every_call(trade_env):
    trade = make_trade(price=4000.0, amount=1, code="RB2405", frozen_price=4000.0)
    trade_env.broker.margin_rates["RB2405"] = 0.1
    assert trade.output_json()["margin"] == 400.0
    trade_env.broker.margin_rates["RB2405"] = 0.2
    assert trade.output_json()["margin"] == 800.0


def test_option_row_values_the_trade_with_the_multiplier(trade_env):
    row = make_trade(side=SIDE.SELL, price=0.5, amount=3, code="10006001").output_json()
    assert list(row) == ROW_KEYS
    assert row["trade_value"] == -15000.0


def test_row_needs_an_instrument(trade_env):
    with pytest.raises(AttributeError):
        make_trade(code="UNKNOWN").output_json()


def test_row_documentation():
    assert Trade.output_json.__doc__ == ("\n        输出到web展示的字段"
                                         "\n        symbol_ty: 'CUSTOM'代表定制直接字段展示"
                                         "\n        dt: 必须字段为datetime\n        ")
