import datetime

import pytest

from tvquant.const import POSITION_EFFECT, SIDE

OPTION = "10006001.XSHG"
TODAY = datetime.datetime(2024, 1, 3, 10, 30)


class FakeTrade(object):
    """A fill with the members the holdings read; the transaction cost is commission plus tax."""

    _ids = iter(range(1, 10 ** 9))

    def __init__(self, side, position_effect, price, amount, commission=0.0, tax=0.0, order_book_id=OPTION):
        self.exec_id = next(self._ids)
        self.order_book_id = order_book_id
        self.side = side
        self.position_effect = position_effect
        self.last_price = price
        self.last_quantity = amount
        self.commission = commission
        self.transaction_cost = tax + commission
        self.frozen_price = price


class FakeOrder(object):
    """An open order with the members the close tallies read."""

    def __init__(self, side, offset_flag, quantity, filled=0, order_book_id=OPTION):
        self.order_book_id = order_book_id
        self.side = side
        self.offset_flag = offset_flag
        self.quantity = quantity
        self.unfilled_quantity = quantity - filled


@pytest.fixture
def make_fill():
    """Fills from names: make_fill("BUY", "OPEN", 0.5, 2, commission=5), with the engine's side and effect."""
    def fill(side, effect, price, amount, **kwargs):
        return FakeTrade(SIDE[side], POSITION_EFFECT[effect], price, amount, **kwargs)
    return fill


@pytest.fixture
def make_order():
    """Open orders from names: make_order("SELL", "CLOSE", 5, filled=2)."""
    def order(side, effect, quantity, filled=0):
        return FakeOrder(SIDE[side], POSITION_EFFECT[effect], quantity, filled)
    return order


@pytest.fixture
def option_env(make_env, make_instrument):
    """A run on 2024-01-03 with one call option: multiplier 100, strike 2.5, expiring 2024-01-24."""
    instrument = make_instrument(OPTION, type="option", contract_multiplier=100, option_type="C",
                                 strike_price=2.5, expiry_date="2024-01-24")
    env = make_env(start_date="2024-01-02", end_date="2024-01-31", instruments=[instrument])
    env.calendar_dt = env.trading_dt = TODAY
    return env


@pytest.fixture
def holding(option_env):
    from quorvel.mod.stock.position_model.options_holding import OptionsHolding

    return OptionsHolding(OPTION)


@pytest.fixture
def priced(holding, option_env):
    """The holding with a cached last price, so its values need no price source."""
    def set_price(price):
        holding._last_price = price
        return holding
    return set_price
