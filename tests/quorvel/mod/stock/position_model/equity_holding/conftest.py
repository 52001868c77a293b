"""Fixtures for the stock position model: a run with a stock and a convertible bond, and records that
carry only the members the holding reads of trades and orders."""
import datetime
import types

import pytest

from tvquant.const import SIDE

STOCK = "000001.XSHE"
CBOND = "113001.XSHG"
START = datetime.datetime(2024, 1, 2, 9, 31)
PREVIOUS_DAY = "2023-12-29"


def _trade(side, quantity, price, cost=0):
    return types.SimpleNamespace(side=side, last_quantity=quantity, last_price=price, transaction_cost=cost)


def _order(side, quantity, unfilled=None):
    return types.SimpleNamespace(side=side, quantity=quantity,
                                 unfilled_quantity=quantity if unfilled is None else unfilled)


@pytest.fixture
def make_trade():
    """Factory ``make_trade(side, quantity, price, cost=0)``: a fill as the holding reads it."""
    return _trade


@pytest.fixture
def make_order():
    """Factory ``make_order(side, quantity, unfilled=None)``: an order as the holding's hooks read it."""
    return _order


@pytest.fixture
def stock_env(make_env, make_instrument):
    """A run on 2024-01-02 whose trading dates start with the trading day before it, 2023-12-29."""
    return make_env(current_dt=START, instruments=[make_instrument(STOCK), make_instrument(CBOND, type="cbond")],
                    trading_dates=[PREVIOUS_DAY, "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"])


@pytest.fixture
def set_prev_close(stock_env):
    """``set_prev_close(price)``: the stock's close on the trading day before the run's day."""
    return lambda price: stock_env.data_source.set_close(STOCK, PREVIOUS_DAY, price)


@pytest.fixture
def holding(stock_env):
    """A new holding of the stock."""
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    return EquityHolding(STOCK)


@pytest.fixture
def bought(holding):
    """The holding after two buys on the first day: 100 at 10.0 (cost 5), 100 at 12.0 (cost 6)."""
    holding.apply_trade(_trade(SIDE.BUY, 100, 10.0, 5))
    holding.apply_trade(_trade(SIDE.BUY, 100, 12.0, 6))
    return holding
