"""The simulation broker: open orders filled at the bar's close, charged by the deciders, cancelled at day end."""

import types

import pytest

from tvquant.const import POSITION_EFFECT, SIDE
from tvquant.events import EVENT, Event

NaN = float("nan")


class FlatCharges:
    """Deciders that charge fixed amounts and remember the trades they priced."""

    def __init__(self, amount):
        self.amount = amount
        self.priced = []

    def get_commission(self, trade):
        self.priced.append(trade)
        return self.amount

    get_tax = get_commission


@pytest.fixture
def broker(env, make_instrument):
    from tvquant.simulation_broker import SimulationBroker
    env.data_proxy.add_instrument(make_instrument("A"))
    env.portfolio = types.SimpleNamespace(accounts={"STOCK": "the stock account"})
    broker = SimulationBroker(env, FlatCharges(5), FlatCharges(1.5))
    env.broker = broker
    broker.register_event()
    return broker


@pytest.fixture
def published(env):
    events = []
    for event_type in (EVENT.TRADE, EVENT.ORDER_CANCELLATION_PASS):
        env.event_bus.add_listener(event_type, events.append)
    return events


def new_order(broker, side=SIDE.BUY, quantity=100, limit=None):
    from quorvel.mod.stock.order import LimitOrder, Order
    style = LimitOrder(limit) if limit is not None else None
    order = Order.__from_create__("A", quantity, side, style, POSITION_EFFECT.OPEN)
    broker.submit_order(order)
    return order


def bar(env, close):
    env.event_bus.publish_event(Event(EVENT.BAR, bar_dict={"A": types.SimpleNamespace(close=close)}))


@pytest.mark.parametrize("side, limit, close, fills", [
    (SIDE.BUY, None, 10.0, True), (SIDE.BUY, 10.0, 10.0, True), (SIDE.BUY, 9.9, 10.0, False),
    (SIDE.SELL, 10.1, 10.0, False), (SIDE.SELL, 9.5, 10.0, True), (SIDE.BUY, None, NaN, False)])
def test_fills_at_the_close_when_the_price_allows(env, broker, published, side, limit, close, fills):
    order = new_order(broker, side=side, limit=limit)
    bar(env, close)
    if not fills:
        assert published == [] and broker.get_open_orders() == [order]
        return
    [event] = published
    trade = event.trade
    assert (event.account, event.order) == ("the stock account", order)
    assert (trade.last_price, trade.last_quantity, trade.commission, trade.tax, trade.frozen_price) == (
        close, 100, 5, 1.5, order.frozen_price)
    assert order.filled_quantity == 100 and order.is_final() and broker.get_open_orders() == []
    assert broker.trades == [trade]


def test_orders_left_open_are_cancelled_at_the_end_of_the_day(env, broker, published):
    order = new_order(broker, limit=9.0)
    bar(env, 10.0)
    env.event_bus.publish_event(Event(EVENT.AFTER_TRADING))
    [event] = published
    assert event.event_type == EVENT.ORDER_CANCELLATION_PASS and event.order is order
    assert order.is_final() and order.unfilled_quantity == 100
    assert broker.get_open_orders() == []
