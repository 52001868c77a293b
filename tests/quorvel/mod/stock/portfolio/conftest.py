"""Fixtures for the portfolio: a stock account with the members the portfolio and its positions view use, the
engine's futures account over a small futures holding, a run that knows a few stocks, futures and options, and the
engine's registry filled with these accounts."""
import datetime
import types

import pytest

from tvquant.model.base_account import BaseAccount

STOCKS = ("000001.XSHE", "600000.XSHG", "600519.XSHG")
FUTURES = ("IF2401", "IC2401")
OPTION = "10006000"
START = datetime.date(2024, 1, 2)


class StockAccount(BaseAccount):
    """The stock account as the portfolio sees it: cash, values, positions, orders and its nine-key state.

    ``set_state`` restores key by key, so a missing key fails with the keys before it already set.
    """

    def __init__(self, total_cash, positions, backward_trade_set=None, dividend_receivable=None,
                 register_event=True):
        super(StockAccount, self).__init__(total_cash, positions, backward_trade_set, register_event)
        self._dividend_receivable = dividend_receivable or {}
        self._dividend_value = 0
        self._dividend_stock = 0
        self._max_profit_rate = 0
        self.orders = []

    @property
    def dividend_receivable(self):
        return sum((d["quantity"] * d["dividend_per_share"] for d in self._dividend_receivable.values()), 0)

    @property
    def total_value(self):
        return self.market_value + self._total_cash + self.dividend_receivable

    def order(self, order_book_id, quantity, style, target=False):
        self.orders.append((order_book_id, quantity, style, target))
        return "order of {}".format(order_book_id)

    def get_state(self):
        return {
            "positions": {code: p.get_state() for code, p in self._positions.items()},
            "frozen_cash": self._frozen_cash,
            "total_cash": self._total_cash,
            "backward_trade_set": list(self._backward_trade_set),
            "dividend_receivable": self._dividend_receivable,
            "transaction_cost": self._transaction_cost,
            "dividend_value": self._dividend_value,
            "dividend_stock": self._dividend_stock,
            "max_profit_rate": self._max_profit_rate,
        }

    def set_state(self, state):
        self._frozen_cash = state["frozen_cash"]
        self._total_cash = state["total_cash"]
        self._backward_trade_set = set(state["backward_trade_set"])
        self._dividend_receivable = state["dividend_receivable"]
        self._transaction_cost = state["transaction_cost"]
        self._dividend_value = state["dividend_value"]
        self._dividend_stock = state["dividend_stock"]
        self._positions.clear()
        for code, position_state in state["positions"].items():
            self._positions.get_or_create(code).set_state(position_state)
        if "max_profit_rate" in state:
            self._max_profit_rate = state["max_profit_rate"]


class FuturePosition(object):
    """A futures holding as far as the engine's futures account reads it: its value and its state."""

    def __init__(self, order_book_id):
        self.order_book_id = order_book_id
        self.market_value = 0

    def get_state(self):
        return {"market_value": self.market_value}

    def set_state(self, state):
        self.market_value = state["market_value"]


@pytest.fixture
def book_env(make_env, make_instrument):
    """A run that knows three stocks, two index futures and an option, with the stock and futures account
    models registered."""
    from tvquant.model import FutureAccount
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding

    instruments = [make_instrument(code) for code in STOCKS]
    instruments += [make_instrument(code, type="futures") for code in FUTURES]
    instruments.append(make_instrument(OPTION, type="option"))
    env = make_env(instruments=instruments, current_dt="2024-01-02")
    env.set_account_model("STOCK", StockAccount)
    env.set_position_model("STOCK", EquityHolding)
    env.set_account_model("FUTURE", FutureAccount)
    env.set_position_model("FUTURE", FuturePosition)
    return env


@pytest.fixture
def doubles():
    """The stock account and futures holding doubles."""
    return types.SimpleNamespace(StockAccount=StockAccount, FuturePosition=FuturePosition)


@pytest.fixture
def stock_account(book_env):
    """Factory ``stock_account(cash, holdings={code: (quantity, last price)})``: a stock account holding real
    stock holdings."""
    from tvquant.model.positions import Positions
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding

    def make(cash=0, holdings=None):
        positions = Positions(EquityHolding)
        for code, (quantity, price) in (holdings or {}).items():
            holding = positions.get_or_create(code)
            holding._quantity = quantity
            holding._last_price = price
        return StockAccount(cash, positions)

    return make


@pytest.fixture
def future_account(book_env):
    """Factory ``future_account(cash, codes=())``: the engine's futures account holding the given codes."""
    from tvquant.model import FutureAccount
    from tvquant.model.positions import Positions

    def make(cash=0, codes=()):
        positions = Positions(FuturePosition)
        for code in codes:
            positions.get_or_create(code)
        return FutureAccount(cash, positions)

    return make


@pytest.fixture
def make_portfolio(book_env):
    """Factory ``make_portfolio(accounts, units=100, static_unit_net_value=1.0, start_date=START,
    register_event=False)``."""
    from quorvel.mod.stock.portfolio import Portfolio

    def make(accounts=None, units=100, static_unit_net_value=1.0, start_date=START, register_event=False):
        return Portfolio(start_date, static_unit_net_value, units, {} if accounts is None else accounts,
                         register_event=register_event)

    return make


@pytest.fixture
def make_trade_holding(book_env):
    """``make_trade_holding(account, code, quantity, price, cost)``: buys into a stock account's holding
    through the holding's own fill."""
    from tvquant.const import SIDE

    def buy(account, code, quantity, price, cost):
        fill = types.SimpleNamespace(side=SIDE.BUY, last_quantity=quantity, last_price=price, transaction_cost=cost)
        account.positions.get_or_create(code).apply_trade(fill)
        return account.positions[code]

    return buy
