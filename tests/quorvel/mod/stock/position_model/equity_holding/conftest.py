"""Fixtures for the stock position model: a run with a stock and a convertible bond, and records that
carry only the members the holding reads of trades and orders."""
import datetime
import types

import pytest

from tvquant.const import SIDE

STOCK = "000001.XSHE"
CBOND = "113001.XSHG"
START = datetime.datetime(2024, 1, 2, 9, 31)


class PrevCloseSource(object):
    """The run's data source as far as the holding uses it: previous closes by code, NaN when unknown."""

    def __init__(self, closes=None):
        self.closes = dict(closes or {})
        self.calls = []

    def get_pre_close_price(self, instrument, trade_date):
        self.calls.append((instrument.order_book_id, trade_date))
        return self.closes.get(instrument.order_book_id, float("nan"))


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
    env = make_env(current_dt=START, instruments=[make_instrument(STOCK), make_instrument(CBOND, type="cbond")])
    env.data_source = PrevCloseSource()
    return env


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
