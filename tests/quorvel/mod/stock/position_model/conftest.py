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


# ---- futures holding ------------------------------------------------------------------------------
# futures_env -> Environment   a run with three futures kinds (multiplier 10, margin rates 0.1)
# set_settle(price) / set_prev_settle(price)   the day's settlement and previous settlement price of IF2401
# fill(side, effect, price, quantity, transaction_cost=0.0, order_book_id="IF2401") -> FakeTrade
# futures_holding(code="IF2401", buy_old=..., buy_today=..., sell_old=..., sell_today=...) -> FuturesHolding

INDEX_FUTURES = "IF2401"      # today's lots close first
BOND_FUTURES = "T2403"        # today's lots close first
COMMODITY_FUTURES = "RB2405"  # the old lot closes first


@pytest.fixture
def futures_env(make_env, make_instrument):
    instruments = [
        make_instrument(INDEX_FUTURES, type="futures", contract_multiplier=10, underlying_symbol="IF"),
        make_instrument(BOND_FUTURES, type="bond_futures", contract_multiplier=10, underlying_symbol="T"),
        make_instrument(COMMODITY_FUTURES, type="com_futures", contract_multiplier=10, underlying_symbol="RB"),
    ]
    env = make_env(instruments=instruments, current_dt="2024-01-03 10:00")
    env.broker.margin_rates.update({instrument.order_book_id: 0.1 for instrument in instruments})
    return env


@pytest.fixture
def set_settle(futures_env):
    """The settlement price of the index future on the run's current day."""
    def set_price(price, code=INDEX_FUTURES):
        futures_env.data_source.set_settle(code, futures_env.calendar_dt, price)
    return set_price


@pytest.fixture
def set_prev_settle(futures_env):
    """The previous settlement price the index future's day bar gives on the run's current day."""
    def set_price(price, code=INDEX_FUTURES):
        futures_env.data_source.set_prev_settle(code, futures_env.calendar_dt, price)
    return set_price


@pytest.fixture
def fill():
    """Fills with the engine's side and position effect; the cost is all commission."""
    def make(side, effect, price, quantity, transaction_cost=0.0, order_book_id=INDEX_FUTURES):
        return FakeTrade(side, effect, price, quantity, commission=transaction_cost, order_book_id=order_book_id)
    return make


@pytest.fixture
def futures_holding(futures_env):
    """Holdings of the run's futures, with lot lists given as they would be restored."""
    from quorvel.mod.stock.position_model.futures_holding import FuturesHolding

    def make(code=INDEX_FUTURES, buy_old=None, buy_today=None, sell_old=None, sell_today=None):
        holding = FuturesHolding(code)
        for field, lots in (("_buy_old_holding_list", buy_old), ("_buy_today_holding_list", buy_today),
                            ("_sell_old_holding_list", sell_old), ("_sell_today_holding_list", sell_today)):
            if lots is not None:
                setattr(holding, field, list(lots))
        return holding

    return make
