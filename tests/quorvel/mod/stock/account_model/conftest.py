"""Doubles and fixtures for the stock account tests.

The account drives its holdings through a small interface; ``FakeHolding``
implements that interface plainly (prices from the environment's price board)
and records the calls the account makes, so each test can see exactly what the
account asked of its holdings.
"""

import itertools
import math
import types

import pytest

NaN = float("nan")


def _holding_class():
    from tvquant.const import SIDE
    from tvquant.environment import Environment
    from tvquant.events import EVENT
    from tvquant.model.base_position import BasePosition

    class FakeHolding(BasePosition):
        cash_return_by_stock_delisted = True
        stock_t1 = True

        def __init__(self, order_book_id):
            super().__init__(order_book_id)
            self._quantity = 0
            self._avg_price = 0
            self._non_closable = 0
            self._frozen = 0
            self._transaction_cost = 0
            self._max_profit_rate = 0
            self._position_days = None
            self.calls = []

        def get_state(self):
            return {"order_book_id": self._order_book_id, "quantity": self._quantity,
                    "avg_price": self._avg_price, "non_closable": self._non_closable,
                    "frozen": self._frozen, "transaction_cost": self._transaction_cost,
                    "positions_days": self._position_days, "max_profit_rate": self._max_profit_rate,
                    "last_price": self.last_price}

        def set_state(self, state):
            assert self._order_book_id == state["order_book_id"]
            self._quantity = state["quantity"]
            self._avg_price = state["avg_price"]
            self._non_closable = state["non_closable"]
            self._frozen = state["frozen"]
            self._transaction_cost = state["transaction_cost"]
            if "last_price" in state:
                self._last_price = state["last_price"]

        def apply_trade(self, trade):
            self.calls.append(("apply_trade", trade.exec_id))
            self._transaction_cost += trade.transaction_cost
            if trade.side == SIDE.BUY:
                self._avg_price = ((self._avg_price * self._quantity + trade.last_quantity * trade.last_price
                                    + trade.transaction_cost) / (self._quantity + trade.last_quantity))
                self._quantity += trade.last_quantity
                self._non_closable += trade.last_quantity
            else:
                self._quantity -= trade.last_quantity
                self._avg_price = self._avg_price + trade.transaction_cost / self._quantity if self._quantity else 0
                self._frozen -= trade.last_quantity

        def set_equity_holding(self, symbol_dict):
            self.calls.append(("set_equity_holding", dict(symbol_dict)))
            self._order_book_id = symbol_dict.get("order_book_id")
            self._transaction_cost = symbol_dict.get("transaction_cost", 0)
            self._last_price = symbol_dict.get("last_price", 0)
            self._quantity = symbol_dict.get("quantity", 0)
            self._frozen = symbol_dict.get("forzen", 0)
            self._non_closable = symbol_dict.get("non_closable", 0)
            self._avg_price = symbol_dict.get("avg_price", 0)

        def reset_frozen(self, frozen):
            self.calls.append(("reset_frozen", frozen))
            self._frozen = frozen

        def on_order_pending_new_(self, order):
            self.calls.append(("on_order_pending_new_", order))
            if order.side == SIDE.SELL:
                self._frozen += order.quantity

        def on_order_cancel_(self, order):
            self.calls.append(("on_order_cancel_", order))
            if order.side == SIDE.SELL:
                self._frozen -= order.unfilled_quantity

        def update_last_price(self, event):
            self.calls.append(("update_last_price", event.event_type))
            board = Environment.get_instance().price_board
            if event.event_type in (EVENT.SETTLEMENT, EVENT.BEFORE_TRADING):
                price = board.get_close_price(self._order_book_id)
            elif event.event_type == EVENT.POST_BEFORE_TRADING:
                self._last_price = NaN
                return
            else:
                price = board.get_last_price(self._order_book_id)
            if price == price:
                self._last_price = price

        def apply_settlement(self):
            self.calls.append(("apply_settlement",))
            self._non_closable = 0

        def dividend_(self, dividend_per_share):
            self._avg_price -= dividend_per_share
            self._last_price -= dividend_per_share

        def split_(self, ratio):
            self._quantity = round(self._quantity * ratio)
            self._frozen *= ratio
            self._non_closable *= ratio
            self._avg_price /= ratio
            self._last_price /= ratio

        @property
        def quantity(self):
            return self._quantity

        @property
        def last_price(self):
            if self._last_price == self._last_price:
                return self._last_price
            return Environment.get_instance().price_board.get_last_price(self._order_book_id)

        @property
        def market_value(self):
            return self._quantity * self.last_price

        @property
        def pnl(self):
            value = self._quantity * (self.last_price - self._avg_price)
            return 0 if math.isnan(value) or math.isinf(value) else value

        @property
        def cost(self):
            avg = self._avg_price if math.isfinite(self._avg_price) else 0
            return avg * self._quantity + self._transaction_cost

    return FakeHolding


@pytest.fixture
def holding_cls():
    return _holding_class()


_ids = itertools.count(1)


def make_order(order_book_id="600000.SH", side="BUY", quantity=100, frozen_price=10.0, filled=0, final=False):
    """An order double with the members the account reads."""
    from tvquant.const import SIDE
    return types.SimpleNamespace(symbol=order_book_id, order_book_id=order_book_id, side=SIDE[side],
                                 quantity=quantity, unfilled_quantity=quantity - filled,
                                 frozen_price=frozen_price, is_final=lambda: final)


def make_trade(order_book_id="600000.SH", side="BUY", quantity=100, price=10.0, cost=0, frozen_price=None,
               exec_id=None):
    """A trade double with the members the account reads."""
    from tvquant.const import SIDE
    return types.SimpleNamespace(exec_id=next(_ids) if exec_id is None else exec_id,
                                 order_book_id=order_book_id, side=SIDE[side], last_price=price,
                                 last_quantity=quantity, transaction_cost=cost,
                                 frozen_price=price if frozen_price is None else frozen_price)


class _SummingPortfolio(object):
    """A portfolio double: the accounts by type name and their summed total value."""

    def __init__(self):
        self.accounts = {}

    @property
    def total_value(self):
        return sum(account.total_value for account in self.accounts.values())


@pytest.fixture
def account_env(make_env, make_instrument):
    """A run environment with a few instruments, a price board and a portfolio summing the accounts."""
    env = make_env(instruments=[make_instrument("600000.SH"), make_instrument("000001.SZ"),
                                make_instrument("113001.SH", type="cbond"),
                                make_instrument("000300.SH", type="index"),
                                make_instrument("600001.SH", de_listed_date="2024-01-03")],
                   start_date="2024-01-02", end_date="2024-03-29", benchmark="000300.SH")
    env.portfolio = _SummingPortfolio()
    return env


@pytest.fixture
def make_account(account_env, holding_cls):
    """Factory of stock accounts over ``FakeHolding`` positions; the first becomes the portfolio's."""
    from quorvel.mod.stock.account_model.equity_account import EquityAccount
    from tvquant.model.positions import Positions

    def make(total_cash=1000000, cls=EquityAccount, **kwargs):
        account = cls(total_cash, Positions(holding_cls), **kwargs)
        account_env.portfolio.accounts.setdefault("STOCK", account)
        return account

    return make


def hold(account, order_book_id, quantity, avg_price=10.0, last_price=NaN):
    """Puts a holding straight into the account."""
    holding = account._positions.get_or_create(order_book_id)
    holding._quantity = quantity
    holding._avg_price = avg_price
    holding._last_price = last_price
    return holding


def publish(env, event_type, **kwargs):
    from tvquant.events import Event
    event = Event(event_type, **kwargs)
    env.event_bus.publish_event(event)
    return event


@pytest.fixture
def kit(account_env):
    """The doubles' factories: ``kit.order``, ``kit.trade``, ``kit.hold`` and ``kit.publish(event_type, **kw)``."""
    return types.SimpleNamespace(order=make_order, trade=make_trade, hold=hold,
                                 publish=lambda event_type, **kw: publish(account_env, event_type, **kw))
