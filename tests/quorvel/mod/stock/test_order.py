"""The order record: creation, styles, fills, life cycle, saved state, ids and text form."""
import datetime
import decimal
from types import SimpleNamespace

import numpy as np
import pytest

from quorvel.mod.stock.order import LimitOrder, MarketOrder, Order, OrderStyle, cal_style
from tvquant.const import ORDER_STATUS, ORDER_TYPE, POSITION_EFFECT, SIDE
from tvquant.utils.repr import properties

CREATED = datetime.datetime(2024, 1, 2, 21, 5)
TRADING_DAY = datetime.datetime(2024, 1, 3)

FIELDS = ["_order_id", "_secondary_order_id", "_calendar_dt", "_trading_dt", "_quantity", "_order_book_id", "_side",
          "_position_effect", "_message", "_filled_quantity", "_status", "_frozen_price", "_type", "_avg_price",
          "_transaction_cost"]


def fields_of(record):
    """Every field of the record by name (they live in slots, not in the instance dictionary)."""
    return {name: getattr(record, name) for name in FIELDS}
STATE_KEYS = ["order_id", "secondary_order_id", "calendar_dt", "trading_dt", "order_book_id", "quantity", "side",
              "position_effect", "message", "filled_quantity", "status", "frozen_price", "type", "transaction_cost",
              "avg_price"]


@pytest.fixture
def night_env(make_env):
    env = make_env()
    env.calendar_dt, env.trading_dt = CREATED, TRADING_DAY
    return env


def new_order(quantity=200, side=SIDE.BUY, style=None, position_effect=POSITION_EFFECT.OPEN, code="000001.XSHE"):
    return Order.__from_create__(code, quantity, side, style, position_effect)


def fill_of(quantity, price, commission=0.0, tax=0.0, when=datetime.datetime(2024, 1, 3, 10, 0)):
    return SimpleNamespace(trading_datetime=when, last_quantity=quantity, last_price=price, commission=commission,
                           tax=tax)


def order_in(status, quantity=100):
    order = new_order(quantity=quantity)
    order._status = status
    return order


# ---- creation ----------------------------------------------------------------------------------------------------

def test_empty_order_holds_every_field_as_none_in_order():
    # The fields live in the record itself, in this order, behind the class's slots.
    empty = Order()
    assert list(Order.__slots__[:len(FIELDS)]) == FIELDS
    assert [(name, getattr(empty, name)) for name in FIELDS] == [(name, None) for name in FIELDS]
    assert vars(empty) == {}


def test_new_limit_order(night_env):
    order = new_order(style=LimitOrder(10))
    assert order.status == ORDER_STATUS.PENDING_NEW and order.type == ORDER_TYPE.LIMIT
    assert order.frozen_price == 10.0 and order.limit_price == 10.0 and type(order.limit_price) is float
    assert order.message == "" and order.filled_quantity == 0 and order.unfilled_quantity == 200
    assert order.avg_price == 0 and type(order.avg_price) is int
    assert order.transaction_cost == 0 and type(order.transaction_cost) is int
    assert order.secondary_order_id is None
    assert order.created == CREATED and order.datetime == TRADING_DAY
    assert isinstance(order.order_id, int)


def test_arguments_are_stored_unchanged_by_position_or_name(night_env):
    effect = object()
    order = Order.__from_create__(order_book_id="X", quantity=-3.5, side="sideways", style=None,
                                  position_effect=effect)
    assert (order.order_book_id, order.quantity, order.side, order.offset_flag) == ("X", -3.5, "sideways", effect)
    with pytest.raises(TypeError):
        Order.__from_create__("X", 1, SIDE.BUY, None)


@pytest.mark.parametrize("style", [MarketOrder(), None, 10.5, "LIMIT"], ids=["market", "none", "number", "text"])
def test_anything_but_a_limit_style_makes_a_market_order(night_env, style):
    order = new_order(style=style)
    assert order.type == ORDER_TYPE.MARKET
    assert order.frozen_price == 0.0 and type(order.frozen_price) is float
    assert order.limit_price == 0 and type(order.limit_price) is int
    order.set_frozen_price(10.5)
    assert order.frozen_price == 10.5 and order.limit_price == 0


def test_limit_price_follows_the_frozen_price_of_a_limit_order(night_env):
    order = new_order(style=LimitOrder(10))
    order.set_frozen_price(9.9)
    assert order.limit_price == 9.9 and order.frozen_price == 9.9


def test_a_limit_style_subclass_counts_as_limit(night_env):
    class Cheap(LimitOrder):
        def get_limit_price(self):
            return 1.25

    order = new_order(style=Cheap(3))
    assert order.type == ORDER_TYPE.LIMIT and order.limit_price == 1.25


def test_creation_through_a_subclass_gives_the_subclass(night_env):
    class MyOrder(Order):
        pass

    assert type(MyOrder.__from_create__("A", 1, SIDE.BUY, None, None)) is MyOrder


@pytest.mark.parametrize("side", [SIDE.BUY, SIDE.SELL])
def test_order_type_is_the_side(night_env, side):
    order = new_order(side=side)
    assert order.order_type is side and order.side is side


# ---- fills -------------------------------------------------------------------------------------------------------

def test_two_fills_average_the_price_and_complete_the_order(night_env):
    order = new_order(quantity=200)
    second = datetime.datetime(2024, 1, 3, 14, 0)
    order.fill(fill_of(100, 10.0, commission=5.0, tax=0.0))
    assert order.status == ORDER_STATUS.PENDING_NEW and order.unfilled_quantity == 100
    order.fill(fill_of(100, 11.0, commission=5.0, tax=2.2, when=second))
    assert order.avg_price == 10.5 and order.filled_quantity == 200 and order.unfilled_quantity == 0
    assert order.status == ORDER_STATUS.FILLED
    assert order.transaction_cost == pytest.approx(12.2)
    assert order.datetime == second and order.created == CREATED


def test_average_price_is_a_true_division(night_env):
    order = new_order(quantity=3)
    order.fill(fill_of(1, 10))
    order.fill(fill_of(2, 11))
    assert order.avg_price == pytest.approx(32 / 3) and type(order.avg_price) is float


def test_over_fill_raises_and_only_takes_the_trading_time(night_env):
    order = new_order(quantity=100)
    order.fill(fill_of(50, 10.0, commission=1.0))
    before = dict(fields_of(order))
    late = datetime.datetime(2024, 1, 3, 14, 59)
    with pytest.raises(AssertionError) as raised:
        order.fill(fill_of(100, 12.0, commission=1.0, when=late))
    assert raised.value.args == ()
    changed = {k for k in before if fields_of(order)[k] != before[k]}
    assert changed == {"_trading_dt"} and order.datetime == late


def test_a_fill_up_to_the_ordered_quantity_is_allowed(night_env):
    order = new_order(quantity=100)
    order.fill(fill_of(100, 10.0))
    assert order.status == ORDER_STATUS.FILLED


def test_over_fill_is_refused_with_assertions_off(run_python):
    result = run_python(
        "import datetime\n"
        "from types import SimpleNamespace\n"
        "from tvquant.testing import install_environment\n"
        "from tvquant.const import SIDE\n"
        "from quorvel.mod.stock.order import Order\n"
        "assert False, 'assertions are on'\n"
        "install_environment()\n"
        "order = Order.__from_create__('A', 100, SIDE.BUY, None, None)\n"
        "trade = SimpleNamespace(trading_datetime=None, last_quantity=150, last_price=1.0, commission=0, tax=0)\n"
        "try:\n"
        "    order.fill(trade)\n"
        "except AssertionError:\n"
        "    print('refused', order.filled_quantity)\n",
        env={"PYTHONOPTIMIZE": "1"})
    assert result.stdout.strip() == "refused 0"


@pytest.mark.parametrize("quantity", [-1, -0.5, np.int64(-100)])
def test_a_negative_fill_is_refused_and_changes_nothing(night_env, quantity):
    order = new_order(quantity=100)
    order.fill(fill_of(50, 10.0, commission=1.0))
    before = dict(vars(order))
    with pytest.raises(ValueError, match="negative"):
        order.fill(fill_of(quantity, 12.0, commission=1.0, when=datetime.datetime(2024, 1, 3, 14, 59)))
    assert vars(order) == before and order.filled_quantity == 50


def test_a_fill_of_nothing_keeps_the_average_price_and_applies_the_rest(night_env):
    order = new_order(quantity=100)
    when = datetime.datetime(2024, 1, 3, 9, 45)
    order.fill(fill_of(0, 10.0, commission=0.5, when=when))
    assert order.avg_price == 0 and type(order.avg_price) is int
    assert order.filled_quantity == 0 and order.transaction_cost == 0.5 and order.datetime == when
    assert order.status == ORDER_STATUS.PENDING_NEW
    order.fill(fill_of(40, 10.3))
    order.fill(fill_of(0, 99.0))
    assert order.avg_price == 10.3 and order.filled_quantity == 40


def test_a_fill_of_nothing_completes_an_order_of_nothing(night_env):
    order = new_order(quantity=0)
    order.fill(fill_of(0, 10.0))
    assert order.status == ORDER_STATUS.FILLED and order.avg_price == 0


def test_fill_ignores_the_status(night_env):
    order = order_in(ORDER_STATUS.CANCELLED, quantity=100)
    order.fill(fill_of(60, 10.0))
    assert order.status == ORDER_STATUS.CANCELLED and order.filled_quantity == 60
    order.fill(fill_of(40, 10.0))
    assert order.status == ORDER_STATUS.FILLED


def test_fill_keeps_frozen_price_and_message(night_env):
    order = new_order(quantity=10, style=LimitOrder(9))
    order._message = "kept"
    order.fill(fill_of(10, 8.5))
    assert order.frozen_price == 9.0 and order.message == "kept"


def test_fill_keeps_numpy_number_types(night_env):
    order = new_order(quantity=10)
    order.fill(fill_of(np.int64(10), np.float64(8.5), commission=np.float64(1.0), tax=0.0))
    assert isinstance(order.avg_price, np.floating) and order.avg_price == 8.5


# ---- life cycle --------------------------------------------------------------------------------------------------

ALL_STATUSES = list(ORDER_STATUS)
FINAL = {ORDER_STATUS.FILLED, ORDER_STATUS.REJECTED, ORDER_STATUS.CANCELLED}


@pytest.mark.parametrize("status", ALL_STATUSES, ids=lambda s: s.name)
def test_final_and_active_statuses(night_env, status):
    order = order_in(status)
    assert order.is_final() is (status in FINAL)
    assert order.is_active() is (status == ORDER_STATUS.ACTIVE)


@pytest.mark.parametrize("status", ALL_STATUSES, ids=lambda s: s.name)
def test_active_applies_in_every_status(night_env, status):
    order = order_in(status)
    order.active()
    assert order.status == ORDER_STATUS.ACTIVE


@pytest.mark.parametrize("status", ALL_STATUSES, ids=lambda s: s.name)
def test_pending_cancel_only_from_a_live_status(night_env, status):
    order = order_in(status)
    order.set_pending_cancel()
    assert order.status == (status if status in FINAL else ORDER_STATUS.PENDING_CANCEL)
    assert order.is_final() is (status in FINAL)


@pytest.mark.parametrize("status", ALL_STATUSES, ids=lambda s: s.name)
def test_rejection_of_a_live_order_sets_message_status_then_warns(night_env, recorded_logs, status):
    order = order_in(status)
    order._message = "before"
    order.mark_rejected("no cash")
    warnings = recorded_logs.user_system_log.records
    if status in FINAL:
        assert order.status == status and order.message == "before" and warnings == []
    else:
        assert order.status == ORDER_STATUS.REJECTED and order.message == "no cash"
        assert [(w.level, w.message, w.args) for w in warnings] == [("WARNING", "no cash", ())]


@pytest.mark.parametrize("kwargs, warned", [({}, True), ({"user_warn": True}, True), ({"user_warn": False}, False),
                                            ({"user_warn": 0}, False)])
def test_cancellation_warns_when_asked(night_env, recorded_logs, kwargs, warned):
    order = order_in(ORDER_STATUS.ACTIVE)
    order.mark_cancelled("user cancelled", **kwargs)
    assert order.status == ORDER_STATUS.CANCELLED and order.message == "user cancelled"
    assert recorded_logs.user_system_log.messages() == (["user cancelled"] if warned else [])


@pytest.mark.parametrize("status", sorted(FINAL, key=lambda s: s.name), ids=lambda s: s.name)
def test_cancellation_of_a_final_order_is_silent(night_env, recorded_logs, status):
    order = order_in(status)
    order.mark_cancelled("too late")
    assert order.status == status and order.message == "" and recorded_logs.user_system_log.records == []


def test_the_warning_goes_to_the_logger_installed_at_the_time(night_env, recorded_logs, monkeypatch):
    seen = []
    monkeypatch.setattr(recorded_logs, "user_system_log", SimpleNamespace(warn=seen.append))
    order_in(ORDER_STATUS.PENDING_NEW).mark_rejected("limit")
    assert seen == ["limit"]


# ---- saved state -------------------------------------------------------------------------------------------------

def test_state_keys_and_values(night_env):
    order = new_order(quantity=300, side=SIDE.SELL, style=LimitOrder(8.8), position_effect=POSITION_EFFECT.CLOSE)
    order.set_secondary_order_id("S-1")
    state = order.get_state()
    assert list(state) == STATE_KEYS
    assert state["side"] == "SELL" and state["position_effect"] == "CLOSE" and state["status"] == "PENDING_NEW"
    assert state["type"] == "LIMIT" and state["frozen_price"] == 8.8 and state["secondary_order_id"] == "S-1"
    assert state["calendar_dt"] is order.created and state["trading_dt"] is order.datetime


def test_state_round_trip_without_position_effect(night_env):
    order = new_order(position_effect=None)
    order.fill(fill_of(50, 10.0, commission=5))
    state = order.get_state()
    assert state["position_effect"] is None
    restored = Order()
    assert restored.set_state(state) is None
    assert fields_of(restored) == fields_of(order)
    assert restored.side is SIDE.BUY and restored.status is ORDER_STATUS.PENDING_NEW and restored.offset_flag is None


def test_restore_without_secondary_id_keeps_the_field(night_env):
    state = new_order().get_state()
    del state["secondary_order_id"]
    fresh = Order()
    fresh.set_state(state)
    assert fresh.secondary_order_id is None
    kept = new_order()
    kept.set_secondary_order_id("EX-7")
    kept.set_state(state)
    assert kept.secondary_order_id == "EX-7"


@pytest.mark.parametrize("key, value, error", [
    ("filled_quantity", None, KeyError), ("avg_price", None, KeyError),
    ("side", "LEFT", KeyError), ("status", "DONE", KeyError), ("type", "STOP", KeyError),
    ("position_effect", "OPEN_TODAY", KeyError)])
def test_a_failed_restore_leaves_the_order_as_it_was(night_env, key, value, error):
    source = new_order()
    source.fill(fill_of(50, 10.0, commission=5))
    state = source.get_state()
    if value is None:
        del state[key]
    else:
        state[key] = value
    for order in (Order(), new_order()):
        before = dict(fields_of(order))
        with pytest.raises(error):
            order.set_state(state)
        assert fields_of(order) == before


def test_an_empty_order_cannot_be_saved():
    with pytest.raises(AttributeError):
        Order().get_state()


def test_enum_helpers():
    assert Order._enum_to_str(SIDE.SELL) == "SELL"
    assert Order._str_to_enum(ORDER_STATUS, "FILLED") is ORDER_STATUS.FILLED
    with pytest.raises(KeyError):
        Order._str_to_enum(ORDER_STATUS, "filled")


@pytest.mark.parametrize("value, stored", [(12345, "12345"), ("AB12", "AB12"), (None, "None")])
def test_secondary_order_id_is_stored_as_text(night_env, value, stored):
    order = new_order()
    order.set_secondary_order_id(value)
    assert order.secondary_order_id == stored


# ---- ids ---------------------------------------------------------------------------------------------------------

def test_the_first_draw_makes_the_class_iterator_and_later_orders_share_it(night_env, monkeypatch):
    monkeypatch.delattr(Order, "_order_id_gen", raising=False)
    first = new_order()
    iterator = Order.__dict__["_order_id_gen"]
    second, third = new_order(), new_order()
    assert Order.__dict__["_order_id_gen"] is iterator
    assert first.order_id < second.order_id < third.order_id


def test_an_exhausted_iterator_is_replaced_without_repeating_ids(night_env, monkeypatch):
    earlier = {new_order().order_id for _ in range(3)}
    monkeypatch.setattr(Order, "_order_id_gen", iter([]))
    order = new_order()
    assert order.order_id not in earlier
    assert Order.__dict__["_order_id_gen"] is not None and new_order().order_id > order.order_id


def test_a_failing_iterator_is_not_replaced(night_env, monkeypatch):
    def broken():
        raise RuntimeError("id service down")
        yield

    iterator = broken()
    monkeypatch.setattr(Order, "_order_id_gen", iterator)
    with pytest.raises(RuntimeError, match="id service down"):
        Order.order_id_gen()
    assert Order.__dict__["_order_id_gen"] is iterator


def test_ids_can_be_drawn_through_an_order(night_env):
    order = new_order()
    assert order.order_id_gen() > order.order_id


def test_a_subclass_keeps_its_own_iterator_when_the_inherited_one_is_exhausted(night_env, monkeypatch):
    class MyOrder(Order):
        pass

    monkeypatch.setattr(Order, "_order_id_gen", iter([]))
    MyOrder.order_id_gen()
    assert "_order_id_gen" in MyOrder.__dict__


# ---- text forms --------------------------------------------------------------------------------------------------

def test_text_form(night_env):
    order = new_order(quantity=300, side=SIDE.SELL, style=LimitOrder(8.8), position_effect=POSITION_EFFECT.CLOSE)
    expected = {
        "order_id": order.order_id, "symbol": "000001.XSHE", "created": CREATED, "order_type": "SHORT",
        "limit_price": 8.8, "amount": 300, "filled_amount": 0, "type": ORDER_TYPE.LIMIT, "transaction_cost": 0,
        "avg_price": 0, "status": ORDER_STATUS.PENDING_NEW, "datetime": TRADING_DAY, "offset_flag": "CLOSE",
    }
    assert repr(order) == "Order({})".format(expected)


@pytest.mark.parametrize("side, shown", [(SIDE.BUY, "LONG"), (SIDE.SELL, "SHORT"), (None, "LONG"), ("SELL", "LONG")])
def test_text_form_direction(night_env, side, shown):
    order = new_order(side=side, position_effect=None)
    assert "'order_type': '{}'".format(shown) in repr(order)
    assert repr(order).endswith("'offset_flag': None})")


def test_simple_object_is_the_engine_properties(night_env):
    order = new_order(style=LimitOrder(3))
    simple = order.__simple_object__()
    assert simple == properties(order)
    assert simple["unfilled_quantity"] == 200 and simple["limit_price"] == 3.0


@pytest.mark.parametrize("name, doc", [
    ("order_id", "[int] 唯一标识订单的id"),
    ("datetime", "[datetime.datetime] 订单的交易日期（对应期货夜盘）"),
    ("unfilled_quantity", "[int] 订单未成交数量"),
    ("order_type", "[SIDE] 订单方向"),
    ("limit_price", "[float] 订单价格，只有在订单类型为'限价单'的时候才有意义"),
    ("frozen_price", "[float] 冻结价格"),
])
def test_property_documentation(name, doc):
    assert getattr(Order, name).__doc__ == "\n        " + doc + "\n        "


@pytest.mark.parametrize("name", ["quantity", "order_book_id", "side"])
def test_undocumented_properties(name):
    assert getattr(Order, name).__doc__ is None


def test_properties_are_read_only(night_env):
    with pytest.raises(AttributeError):
        new_order().status = ORDER_STATUS.FILLED


# ---- styles ------------------------------------------------------------------------------------------------------

def test_style_classes():
    assert MarketOrder.__bases__ == (OrderStyle,) and LimitOrder.__bases__ == (OrderStyle,)
    assert OrderStyle.__bases__ == (object,)
    with pytest.raises(NotImplementedError) as raised:
        OrderStyle().get_limit_price()
    assert raised.value.args == ()
    assert MarketOrder().get_limit_price() is None


@pytest.mark.parametrize("given, stored", [(10, 10.0), (3.25, 3.25), ("10.5", 10.5), (b"7.5", 7.5),
                                           (decimal.Decimal("1.1"), 1.1), (np.float32(0.5), 0.5)])
def test_limit_price_becomes_a_float(given, stored):
    style = LimitOrder(given)
    assert style.limit_price == stored and type(style.limit_price) is float
    assert style.get_limit_price() is style.limit_price


@pytest.mark.parametrize("given, error", [("ten", ValueError), (None, TypeError), ([1], TypeError)])
def test_limit_price_that_is_no_number(given, error):
    with pytest.raises(error):
        LimitOrder(given)
    with pytest.raises(error):
        cal_style(given if given is not None else [None], None)


def test_styles_print_as_their_order_type():
    assert repr(LimitOrder(3.0)) == repr(ORDER_TYPE.LIMIT) and str(LimitOrder(3.0)) == repr(ORDER_TYPE.LIMIT)
    assert repr(MarketOrder()) == repr(ORDER_TYPE.MARKET)


MARKET, LIMIT = MarketOrder(), LimitOrder(4)


@pytest.mark.parametrize("price, style, expected", [
    (None, None, ("market", None)),
    (10, None, ("limit", 10.0)),
    ("10.5", None, ("limit", 10.5)),
    (0, None, ("limit", 0.0)),
    (10, MARKET, MARKET),
    (None, LIMIT, LIMIT),
    (LIMIT, None, LIMIT),
    (MARKET, LIMIT, LIMIT),
], ids=["market", "price", "text-price", "zero-price", "style-wins", "style-alone", "style-as-price",
        "style-over-style"])
def test_cal_style(price, style, expected):
    result = cal_style(price, style)
    if isinstance(expected, OrderStyle):
        assert result is expected
    elif expected[0] == "market":
        assert type(result) is MarketOrder and result is not MARKET
    else:
        assert type(result) is LimitOrder and result.limit_price == expected[1]


@pytest.mark.parametrize("price", [None, 10, LIMIT])
def test_cal_style_refuses_a_style_that_is_no_style(price):
    with pytest.raises(RuntimeError) as raised:
        cal_style(price, 5)
    assert raised.value.args == ()


def test_cal_style_arguments_by_name():
    assert cal_style(style=None, price=2).limit_price == 2.0
    with pytest.raises(TypeError):
        cal_style(2)
