"""The stock account side in plain Python: what `bench/perf_compare.py` times the project's classes against.

Not a benchmark itself: `bench/bench_account.py` drives it as one of its two class sets (`CLASSES`), and the
comparison checks after every rep that it ends in the same state as the project, to the bit.

It is the logic of the project's order and trade records, stock commission and tax deciders, equity holding,
equity account and portfolio, written as the Python those classes replace: on the same engine bases
(`BasePosition`, `BaseAccount`, the `Positions` container, `Environment`, the events and constants of `tvquant`),
behind the package's value guard `update_invalid_nan` on the same properties, each value computed when it is read
and every arithmetic step in the project's order. Only what the account bench drives is here: orders (created,
activated, filled, cancelled), trades, the commission and tax of a stock fill, a holding's fills, sell
reservations, price refresh, values and settlement, the account's cash frozen and released, its fills, price
refresh and daily settlement (delisted holdings included), and the portfolio's total value. Saved states,
corporate actions, display rows and the account's event subscriptions are not modelled (the driver calls the
handlers itself).
"""
import math
from collections import defaultdict

import numpy

from tvquant.const import ORDER_STATUS, ORDER_TYPE, SIDE
from tvquant.environment import Environment
from tvquant.events import EVENT
from tvquant.model.base_account import BaseAccount
from tvquant.model.base_position import BasePosition
from tvquant.utils import id_gen, is_valid_price
from tvquant.utils.logger import user_system_log
from quorvel.mod.stock.model import INSTRUMENT_TYPE, PerShare, PerTrade
from quorvel.mod.stock.order import LimitOrder
from quorvel.mod.stock.utils import update_invalid_nan
from quorvel.mod.stock.utils.i18n import gettext as _

NaN = float("nan")
_LIVE_STATUSES = (ORDER_STATUS.PENDING_NEW, ORDER_STATUS.ACTIVE, ORDER_STATUS.PENDING_CANCEL)
_CONVERTIBLE_BOND = INSTRUMENT_TYPE.CBOND.value
_ORDER_FIELDS = dict.fromkeys((
    "_order_id", "_secondary_order_id", "_calendar_dt", "_trading_dt", "_quantity", "_order_book_id", "_side",
    "_position_effect", "_message", "_filled_quantity", "_status", "_frozen_price", "_type", "_avg_price",
    "_transaction_cost"))
_TRADE_FIELDS = dict.fromkeys((
    "_calendar_dt", "_trading_dt", "_price", "_amount", "_order_id", "_commission", "_tax", "_trade_id",
    "_close_today_amount", "_side", "_position_effect", "_order_book_id", "_frozen_price"))


def _next_id(cls, attribute):
    """The next id of the iterator in the class attribute `attribute`; a new one from the engine's `id_gen()` when
    there is none yet or it ran out."""
    try:
        return next(getattr(cls, attribute))
    except (AttributeError, StopIteration):
        setattr(cls, attribute, id_gen())
        return next(getattr(cls, attribute))


def _is_finite_number(value):
    try:
        return math.isfinite(value)
    except (TypeError, ValueError, OverflowError):
        return False


class Order(object):
    """One order: what was asked, where it stands, its fills' average price and costs."""

    def __init__(self):
        self.__dict__.update(_ORDER_FIELDS)

    @classmethod
    def order_id_gen(cls):
        return _next_id(cls, "_order_id_gen")

    @classmethod
    def __from_create__(cls, order_book_id, quantity, side, style, position_effect):
        env = Environment.get_instance()
        order = cls()
        order._order_id = order.order_id_gen()
        order._calendar_dt = env.calendar_dt
        order._trading_dt = env.trading_dt
        order._quantity = quantity
        order._order_book_id = order_book_id
        order._side = side
        order._position_effect = position_effect
        order._message = ""
        order._filled_quantity = 0
        order._status = ORDER_STATUS.PENDING_NEW
        if isinstance(style, LimitOrder):
            order._frozen_price = style.get_limit_price()
            order._type = ORDER_TYPE.LIMIT
        else:
            order._frozen_price = 0.0
            order._type = ORDER_TYPE.MARKET
        order._avg_price = 0
        order._transaction_cost = 0
        return order

    order_id = property(lambda self: self._order_id)
    quantity = property(lambda self: self._quantity)
    unfilled_quantity = property(lambda self: self._quantity - self._filled_quantity)
    symbol = property(lambda self: self._order_book_id)
    order_book_id = property(lambda self: self._order_book_id)
    side = property(lambda self: self._side)
    position_effect = property(lambda self: self._position_effect)
    message = property(lambda self: self._message)
    filled_quantity = property(lambda self: self._filled_quantity)
    status = property(lambda self: self._status)
    type = property(lambda self: self._type)
    avg_price = property(lambda self: self._avg_price)
    transaction_cost = property(lambda self: self._transaction_cost)
    frozen_price = property(lambda self: self._frozen_price)

    def is_final(self):
        return self._status not in _LIVE_STATUSES

    def active(self):
        self._status = ORDER_STATUS.ACTIVE

    def set_frozen_price(self, value):
        self._frozen_price = value

    def fill(self, trade):
        quantity = trade.last_quantity
        if quantity < 0:
            raise ValueError("a fill of a negative quantity ({!r}) is refused".format(quantity))
        self._trading_dt = trade.trading_datetime
        if not (self.filled_quantity + quantity <= self.quantity):
            raise AssertionError
        filled = self._filled_quantity
        total = filled + quantity
        if quantity != 0:
            self._avg_price = (self._avg_price * filled + trade.last_price * quantity) / total
        self._transaction_cost = self._transaction_cost + (trade.commission + trade.tax)
        self._filled_quantity = total
        if self.unfilled_quantity == 0:
            self._status = ORDER_STATUS.FILLED

    def mark_cancelled(self, cancelled_reason, user_warn=True):
        if self.is_final():
            return
        self._message = cancelled_reason
        self._status = ORDER_STATUS.CANCELLED
        if user_warn:
            user_system_log.warn(cancelled_reason)


class Trade(object):
    """One fill of one order."""

    def __init__(self):
        self.__dict__.update(_TRADE_FIELDS)

    @classmethod
    def trade_id_gen(cls):
        return _next_id(cls, "_trade_id_gen")

    @classmethod
    def __from_create__(cls, order_id, price, amount, side, position_effect, order_book_id, commission=0.0, tax=0.0,
                        trade_id=None, close_today_amount=0, frozen_price=0):
        env = Environment.get_instance()
        trade = cls()
        trade._calendar_dt = env.calendar_dt
        trade._trading_dt = env.trading_dt
        trade._price = price
        trade._amount = amount
        trade._order_id = order_id
        trade._commission = commission
        trade._tax = tax
        trade._trade_id = trade_id if trade_id is not None else trade.trade_id_gen()
        trade._close_today_amount = close_today_amount
        trade._side = side
        trade._position_effect = position_effect
        trade._order_book_id = order_book_id
        trade._frozen_price = frozen_price
        return trade

    order_book_id = property(lambda self: self._order_book_id)
    trading_datetime = property(lambda self: self._trading_dt)
    datetime = property(lambda self: self._calendar_dt)
    order_id = property(lambda self: self._order_id)
    last_price = property(lambda self: self._price)
    last_quantity = property(lambda self: self._amount)
    commission = property(lambda self: self._commission)
    tax = property(lambda self: self._tax)
    transaction_cost = property(lambda self: self._tax + self._commission)
    side = property(lambda self: self._side)
    position_effect = property(lambda self: self._position_effect)
    exec_id = property(lambda self: self._trade_id)
    frozen_price = property(lambda self: self._frozen_price)
    close_today_amount = property(lambda self: self._close_today_amount)


class StockCommission(object):
    """A share of the traded value times `multiplier`, never less than `min_commission` per fill."""

    def __init__(self, multiplier, min_commission=5):
        self.cal_styles = defaultdict(PerShare)
        self.rate = 0.00025
        self.multiplier = multiplier
        self.min_commission = min_commission

    def get_symbol_cal_style(self, symbol="default"):
        return self.cal_styles[symbol]

    def get_per_trade_cost(self):
        style = self.get_symbol_cal_style()
        if not isinstance(style, PerTrade):
            return self.min_commission
        return numpy.float64(style.values.get("cost", self.min_commission)) * self.multiplier

    def get_rate(self):
        style = self.get_symbol_cal_style()
        return style.values.get("cost", self.rate) if isinstance(style, PerShare) else self.rate

    def get_min_commission(self):
        style = self.get_symbol_cal_style()
        return style.values.get("min_trade_cost", self.min_commission) if isinstance(style, PerShare) \
            else self.min_commission

    def get_commission(self, trade):
        order_book_id = trade.order_book_id
        env = Environment.get_instance()
        style = self.get_symbol_cal_style()
        instrument = env.data_proxy.instruments(order_book_id)
        if instrument.type == "PublicFund":
            if trade.side == SIDE.BUY:
                rate = env.data_proxy.public_fund_commission(order_book_id, True)
                rate = rate / (1 + rate)
            else:
                rate = env.data_proxy.public_fund_commission(order_book_id, False)
            return trade.last_price * trade.last_quantity * rate * self.multiplier
        if len(style.values) != 0:
            if isinstance(style, PerTrade):
                return self.get_per_trade_cost()
            if isinstance(style, PerShare):
                self.min_commission = self.get_min_commission()
                self.rate = self.get_rate()
        charge = trade.last_price * trade.last_quantity * self.rate * self.multiplier
        minimum = self.min_commission
        return minimum if charge < minimum else charge


class StockTax(object):
    """Stamp duty: a share of a stock sale's value."""

    def __init__(self, rate=None):
        self.rate = 0.001 if rate is None else rate

    def get_tax(self, trade):
        return self.cal_tax(trade.order_book_id, trade.last_price, trade.last_quantity, trade.side)

    def cal_tax(self, symbol, price, amount, side):
        instrument = Environment.get_instance().get_instrument(symbol)
        if instrument.type != "stock":
            return 0
        value = price * amount
        if side == SIDE.SELL:
            return value * self.rate
        return 0


def _is_nan_or_inf(value):
    return math.isnan(value) or math.isinf(value)


class EquityHolding(BasePosition):
    """One instrument held in a stock account."""

    stock_t1 = True
    cash_return_by_stock_delisted = True

    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._quantity = 0
        self._avg_price = 0
        self._non_closable = 0
        self._frozen = 0
        self._transaction_cost = 0
        self._position_days = None
        self._max_profit_rate = 0

    def apply_trade(self, trade):
        if self._position_days is None:
            self._position_days = self.datetime
        cost = trade.transaction_cost
        self._transaction_cost += cost
        quantity = trade.last_quantity
        if trade.side == SIDE.BUY:
            held = self._quantity
            self._avg_price = (self._avg_price * held + quantity * trade.last_price + cost) / (held + quantity)
            self._quantity += quantity
            if self.stock_t1 and self._instrument.type != _CONVERTIBLE_BOND:
                self._non_closable += quantity
        else:
            self._quantity -= quantity
            if self._quantity != 0:
                self._avg_price += cost / self._quantity
            else:
                self._avg_price = 0
            self._frozen -= quantity

    def apply_settlement(self):
        self._non_closable = 0
        if not (self._max_profit_rate > self.profit_rate):
            self._max_profit_rate = self.profit_rate

    def on_order_pending_new_(self, order):
        if order.side == SIDE.SELL:
            self._frozen += order.quantity

    def on_order_creation_reject_(self, order):
        if order.side == SIDE.SELL:
            self._frozen -= order.quantity

    def on_order_cancel_(self, order):
        if order.side == SIDE.SELL:
            self._frozen -= order.unfilled_quantity

    def update_last_price(self, event=None):
        board = Environment.get_instance().price_board
        event_type = None if event is None else event.event_type
        if event_type == EVENT.SETTLEMENT or event_type == EVENT.BEFORE_TRADING:
            price = board.get_close_price(self._order_book_id)
        elif event_type == EVENT.POST_BEFORE_TRADING:
            self._last_price = NaN
            return
        else:
            price = board.get_last_price(self._order_book_id)
        if price == price:
            self._last_price = price

    datetime = property(lambda self: Environment.get_instance().calendar_dt)
    quantity = property(lambda self: self._quantity)
    sellable = property(lambda self: self._quantity - self._non_closable - self._frozen)
    transaction_cost = property(lambda self: self._transaction_cost)

    @property
    @update_invalid_nan
    def last_price(self):
        if self._last_price == self._last_price:
            return self._last_price
        return Environment.get_instance().price_board.get_last_price(self._order_book_id)

    @property
    @update_invalid_nan
    def market_value(self):
        return self._quantity * self.last_price

    @property
    @update_invalid_nan
    def avg_price(self):
        return 0 if _is_nan_or_inf(self._avg_price) else self._avg_price

    @property
    @update_invalid_nan
    def pnl(self):
        result = self._quantity * (self.last_price - self._avg_price)
        return 0 if _is_nan_or_inf(result) else result

    @property
    def cost(self):
        return self.avg_price * self._quantity + self.transaction_cost

    @property
    def profit_rate(self):
        cost = self.cost
        if cost == 0:
            return 0
        return self.pnl / cost


class EquityAccount(BaseAccount):
    """A stock account: cash, cash frozen for open buy orders, and the holdings."""

    AGGRESSIVE_UPDATE_LAST_PRICE = True

    def __init__(self, total_cash, positions, backward_trade_set=None, dividend_receivable=None,
                 register_event=True):
        super().__init__(total_cash, positions, backward_trade_set, register_event)
        self._dividend_receivable = dividend_receivable or {}
        self._dividend_value = 0
        self._dividend_stock = 0
        self._max_profit_rate = 0
        self._last_valid_prices = {}

    def register_event(self):
        raise NotImplementedError("the model subscribes to no event bus: its driver calls the handlers")

    def _on_order_pending_new(self, event):
        if event.account != self:
            return
        order = event.order
        position = self._positions.get(order.symbol, None)
        if position is not None:
            position.on_order_pending_new_(order)
        if order.side == SIDE.BUY:
            self._frozen_cash += order.frozen_price * order.quantity

    def _on_order_unsolicited_update(self, event):
        if event.account != self:
            return
        order = event.order
        position = self._positions.get(order.symbol)
        if position is not None:
            position.on_order_cancel_(order)
        if order.side == SIDE.BUY:
            self._frozen_cash -= order.unfilled_quantity * order.frozen_price

    def _on_trade(self, event):
        if event.account != self:
            return
        self._apply_trade(event.trade)

    def _apply_trade(self, trade):
        exec_id = trade.exec_id
        if exec_id in self._backward_trade_set:
            return
        position = self._positions.get_or_create(trade.order_book_id)
        position.apply_trade(trade)
        self._transaction_cost += trade.transaction_cost
        self._total_cash -= trade.transaction_cost
        if trade.side == SIDE.BUY:
            self._total_cash -= trade.last_quantity * trade.last_price
            self._frozen_cash -= trade.frozen_price * trade.last_quantity
        else:
            self._total_cash += trade.last_price * trade.last_quantity
        self._backward_trade_set.add(exec_id)
        if position.quantity == 0:
            self._positions.pop(position.order_book_id, None)

    def _update_last_price(self, event):
        remembered = self._last_valid_prices
        for holding in self._positions.values():
            holding.update_last_price(event)
            price = getattr(holding, "_last_price", None)
            if is_valid_price(price):
                remembered[holding.order_book_id] = price

    def _delisting_credit(self, holding):
        """The cash a delisted holding returns: its market value, or its quantity at the last usable price (then
        the average price) when the market value is no number."""
        value = holding.market_value
        if _is_finite_number(value):
            return value
        price = self._last_valid_prices.get(holding.order_book_id)
        if price is None or not _is_finite_number(price):
            price = getattr(holding, "_avg_price", None)
        if price is None or not _is_finite_number(price):
            price = 0
        user_system_log.warn(_("{order_book_id} has no price at delisting, credited at its last valid price {price}")
                             .format(order_book_id=holding.order_book_id, price=price))
        return holding.quantity * price

    def _on_settlement(self, event):
        self._update_last_price(event)
        profit_rate = self.profit_rate
        if not (self._max_profit_rate > profit_rate):
            self._max_profit_rate = profit_rate
        env = Environment.get_instance()
        positions = self._positions
        for holding in list(positions.values()):
            order_book_id = holding.order_book_id
            quantity = holding.quantity
            if holding.is_de_listed() and quantity != 0:
                if holding.cash_return_by_stock_delisted:
                    self._total_cash = self._total_cash + self._delisting_credit(holding)
                user_system_log.warn(_("{order_book_id} is expired, close all positions by system")
                                     .format(order_book_id=order_book_id))
                positions.pop(order_book_id, None)
                self._last_valid_prices.pop(order_book_id, None)
            elif quantity == 0:
                positions.pop(order_book_id, None)
                self._last_valid_prices.pop(order_book_id, None)
            else:
                holding.apply_settlement()
        self._transaction_cost = 0
        self._backward_trade_set.clear()
        env.broker.all_assers.append((env.calendar_dt.date().strftime("%Y%m%d"), env.portfolio.total_value))

    @property
    def pnl(self):
        return sum((holding.pnl for holding in self._positions.values()), 0)

    @property
    def profit_rate(self):
        cost = sum((holding.cost for holding in self._positions.values()), 0)
        if cost == 0:
            return 0
        return self.pnl / cost

    @property
    def dividend_receivable(self):
        return sum((receivable["quantity"] * receivable["dividend_per_share"]
                    for receivable in self._dividend_receivable.values()), 0)

    @property
    def total_value(self):
        return self.market_value + self._total_cash + self.dividend_receivable


class Portfolio(object):
    """The run's book over its accounts."""

    def __init__(self, start_date, static_unit_net_value, units, accounts, register_event=True):
        self._start_date = start_date
        self._static_unit_net_value = static_unit_net_value
        self._units = units
        self._accounts = accounts
        self._mixed_positions = None
        if register_event:
            self.register_event()

    def register_event(self):
        Environment.get_instance().event_bus.prepend_listener(EVENT.PRE_BEFORE_TRADING, self._pre_before_trading)

    def _pre_before_trading(self, event):
        self._static_unit_net_value = self.unit_net_value

    accounts = property(lambda self: self._accounts)

    @property
    def total_value(self):
        total = 0
        for account in self._accounts.values():
            total = total + account.total_value
        return total

    @property
    def unit_net_value(self):
        return self.total_value / self._units


# The class set the account bench drives, by role.
CLASSES = {"order": Order, "trade": Trade, "commission": StockCommission, "tax": StockTax, "holding": EquityHolding,
           "account": EquityAccount, "portfolio": Portfolio}
