"""The futures holding's lots in plain Python: what `bench/perf_compare.py` times the project's `FuturesHolding`
against.

Not a benchmark itself: `bench/futures_holding_lots.py` drives it in place of the project's class, and the
comparison checks after every rep that every value read and the final lots agree with the project's, to the bit.

It is the logic of the project's futures holding written as the Python it replaces, on the engine's
`BasePosition` and behind the package's value guard `update_invalid_nan` on the same properties: lot lists of
(price, quantity) pairs per side, newest first, opening fills added at the front, closes taking the oldest lots
first (today's lots only for a close-only-today fill, today's before the old lot for index and bond futures, the
old lot first for every other kind), realised profit booked on the side closed, margins from the broker's rate per
side (at the settlement price while settled), holding and daily profit, and the daily settlement phases that
collapse each side into one old lot at the settlement price. Every value is computed when it is read, with the
engine asked again at each use and every arithmetic step in the project's order. Only what the futures bench
drives is here: the open-order tallies, saved states and display rows are not modelled.
"""
from tvquant.const import SIDE
from tvquant.environment import Environment
from tvquant.model.base_position import BasePosition
from tvquant.utils.logger import user_system_log
from quorvel.mod.stock.model import INSTRUMENT_TYPE
from quorvel.mod.stock.utils import update_invalid_nan
from quorvel.mod.stock.utils.const import POSITION_EFFECT


class _Side(object):
    """The names one side's fields and members go by: "buy" names the long side, "sell" the short side, whatever
    the side of the fill that changes them."""

    def __init__(self, prefix, amount, margin_rate):
        self.old_lots = "_{}_old_holding_list".format(prefix)
        self.today_lots = "_{}_today_holding_list".format(prefix)
        self.transaction_cost = "_{}_transaction_cost".format(prefix)
        self.realized_pnl = "_{}_realized_pnl".format(prefix)
        self.avg_open_price = "_{}_avg_open_price".format(prefix)
        self.amount = amount
        self.margin_rate = margin_rate


_LONG = _Side("buy", "long_amount", "long_margin_rate")
_SHORT = _Side("sell", "short_amount", "short_margin_rate")

# Contract types whose closes take today's lots before the old lot.
_TODAY_FIRST_TYPES = (INSTRUMENT_TYPE.FUTURES.value, INSTRUMENT_TYPE.BOND_FUTURES.value)
# Which lots a close takes.
_TODAY_ONLY, _TODAY_FIRST, _OLD_FIRST = "today only", "today first", "old first"


def _lot_quantity(lots):
    total = 0
    for _, quantity in lots:
        total = total + quantity
    return total


def _take_oldest_first(lots, wanted, taken):
    """Takes lots from the end of `lots` (the oldest) until `wanted` is covered or the list is empty; the rest of a
    lot used in part goes back at the end. Each part taken is appended to `taken`; returns what is still wanted."""
    while 0 < wanted and lots:
        price, quantity = lots.pop()
        if quantity > wanted:
            lots.append((price, quantity - wanted))
            taken.append((price, wanted))
            return wanted - wanted
        taken.append((price, quantity))
        wanted = wanted - quantity
    return wanted


class FuturesHolding(BasePosition):
    """One futures contract held long and short."""

    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self._buy_old_holding_list = []
        self._sell_old_holding_list = []
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_transaction_cost = 0.0
        self._sell_transaction_cost = 0.0
        self._buy_realized_pnl = 0.0
        self._sell_realized_pnl = 0.0
        self._buy_avg_open_price = 0.0
        self._sell_avg_open_price = 0.0
        self._settle_price = 0.0
        self._is_settled = False
        self._is_trading = False
        self._position_days = None
        self._max_profit_rate = 0

    # ---- identity and clock

    @property
    def contract_multiplier(self):
        return Environment.get_instance().get_instrument(self.order_book_id).contract_multiplier

    datetime = property(lambda self: Environment.get_instance().calendar_dt)

    # ---- quantities

    buy_old_quantity = property(lambda self: _lot_quantity(self._buy_old_holding_list))
    long_today_amount = property(lambda self: _lot_quantity(self._buy_today_holding_list))
    sell_old_quantity = property(lambda self: _lot_quantity(self._sell_old_holding_list))
    short_today_amount = property(lambda self: _lot_quantity(self._sell_today_holding_list))
    long_amount = property(lambda self: self.buy_old_quantity + self.long_today_amount)
    short_amount = property(lambda self: self.sell_old_quantity + self.short_today_amount)
    quantity = property(lambda self: self.long_amount + self.short_amount)

    # ---- margins and costs

    def _margin_rate(self, side):
        return Environment.get_instance().broker.get_margin_rate(self.order_book_id, side)

    long_margin_rate = property(lambda self: self._margin_rate("long"))
    short_margin_rate = property(lambda self: self._margin_rate("short"))

    def _lots_value(self, old_lots, today_lots, at_price=None):
        """Σ price × quantity × multiplier over the old lots, then today's, from 0; every lot at `at_price` when
        given. The multiplier is asked once, and only when there is a lot."""
        if not old_lots and not today_lots:
            return 0
        multiplier = self.contract_multiplier
        value = 0
        for lots in (old_lots, today_lots):
            for price, quantity in lots:
                value = value + (price if at_price is None else at_price) * quantity * multiplier
        return value

    _buy_holding_cost = property(lambda self: self._lots_value(self._buy_old_holding_list,
                                                               self._buy_today_holding_list))
    _sell_holding_cost = property(lambda self: self._lots_value(self._sell_old_holding_list,
                                                                self._sell_today_holding_list))

    @property
    def long_margin(self):
        if self._is_settled:
            value = self._lots_value(self._buy_old_holding_list, self._buy_today_holding_list, self._settle_price)
            return value * self.long_margin_rate
        return self._buy_holding_cost * self.long_margin_rate

    @property
    def short_margin(self):
        if self._is_settled:
            value = self._lots_value(self._sell_old_holding_list, self._sell_today_holding_list, self._settle_price)
            return value * self.short_margin_rate
        return self._sell_holding_cost * self.short_margin_rate

    margin = property(lambda self: self.long_margin + self.short_margin)

    @property
    def buy_avg_holding_price(self):
        if self.long_amount == 0:
            return 0
        return self._buy_holding_cost / self.long_amount / self.contract_multiplier

    @property
    def sell_avg_holding_price(self):
        if self.short_amount == 0:
            return 0
        return self._sell_holding_cost / self.short_amount / self.contract_multiplier

    long_cost_basis = property(lambda self: self._buy_avg_open_price)
    short_cost_basis = property(lambda self: self._sell_avg_open_price)
    transaction_cost = property(lambda self: self._buy_transaction_cost + self._sell_transaction_cost)

    # ---- prices and profit

    @property
    @update_invalid_nan
    def last_price(self):
        if self._is_settled:
            return self._settle_price
        return Environment.get_instance().price_board.get_last_price(self._order_book_id)

    @property
    @update_invalid_nan
    def market_value(self):
        return (self.long_amount - self.short_amount) * self.last_price * self.contract_multiplier

    @property
    @update_invalid_nan
    def buy_holding_pnl(self):
        return (self.last_price - self.buy_avg_holding_price) * self.long_amount * self.contract_multiplier

    @property
    @update_invalid_nan
    def sell_holding_pnl(self):
        return (self.sell_avg_holding_price - self.last_price) * self.short_amount * self.contract_multiplier

    @property
    @update_invalid_nan
    def buy_pnl(self):
        return (self.last_price - self._buy_avg_open_price) * self.long_amount * self.contract_multiplier

    @property
    @update_invalid_nan
    def sell_pnl(self):
        return (self._sell_avg_open_price - self.last_price) * self.short_amount * self.contract_multiplier

    buy_realized_pnl = property(lambda self: self._buy_realized_pnl)
    sell_realized_pnl = property(lambda self: self._sell_realized_pnl)
    holding_pnl = property(lambda self: self.buy_holding_pnl + self.sell_holding_pnl)
    realized_pnl = property(lambda self: self.buy_realized_pnl + self.sell_realized_pnl)
    daily_pnl = property(lambda self: self.holding_pnl + self.realized_pnl)
    pnl = property(lambda self: self.buy_pnl + self.sell_pnl)

    @property
    def avg_price(self):
        short_basis, long_basis = self.short_cost_basis, self.long_cost_basis
        sides = (short_basis != 0) + (long_basis != 0)
        if sides == 0:
            return 0
        return (0 + short_basis + long_basis) / sides

    cost = property(lambda self: self.avg_price * self.quantity * self.contract_multiplier + self.transaction_cost)

    @property
    def profit_rate(self):
        if self.cost == 0:
            return 0
        return self.pnl / self.cost

    # ---- fills

    def apply_trade(self, trade):
        """Applies one fill; returns the account's change of cash: minus the margin an opening fill ties up, or the
        margin a closing fill frees plus its realised profit."""
        quantity = trade.last_quantity
        if self._position_days is None:
            self._position_days = self.datetime
        buy = trade.side == SIDE.BUY
        if trade.position_effect == POSITION_EFFECT.OPEN:
            return self._open_lot(trade, quantity, _LONG if buy else _SHORT)
        return self._close_position(trade, quantity, _SHORT if buy else _LONG)

    def _margin_of(self, quantity, price):
        contract = Environment.get_instance().data_proxy.instruments(self.order_book_id)
        return quantity * contract.contract_multiplier * price

    def _open_lot(self, trade, quantity, side):
        setattr(self, side.transaction_cost, getattr(self, side.transaction_cost) + trade.transaction_cost)
        if quantity == 0:
            return 0
        held = getattr(self, side.amount)
        weighted = getattr(self, side.avg_open_price) * held + quantity * trade.last_price
        setattr(self, side.avg_open_price, weighted / (held + quantity))
        getattr(self, side.today_lots).insert(0, (trade.last_price, quantity))
        return -1 * self._margin_of(quantity, trade.last_price) * getattr(self, side.margin_rate)

    def _close_position(self, trade, quantity, side):
        old_margin = self.margin
        if trade.position_effect == POSITION_EFFECT.CLOSE_ONLY_TODAY:
            realized, closed = self._close_lots(trade, side, _TODAY_ONLY)
        else:
            realized, closed = self._close_lots(trade, side, _TODAY_FIRST if self._closes_today_first() else _OLD_FIRST)
        cost = trade.transaction_cost
        if closed != quantity:
            cost = cost * closed / quantity
        setattr(self, side.transaction_cost, getattr(self, side.transaction_cost) + cost)
        setattr(self, side.realized_pnl, getattr(self, side.realized_pnl) + realized)
        return old_margin - self.margin + realized

    def _closes_today_first(self):
        kind = Environment.get_instance().get_instrument(self._order_book_id).type
        return kind == _TODAY_FIRST_TYPES[0] or kind == _TODAY_FIRST_TYPES[1]

    def _take_old_lot(self, field, wanted, taken):
        """Takes the old lot (a settlement leaves one) when the side has one, even with nothing left to take: a lot
        of quantity 0 is dropped and one with a quantity comes back, as the only lot of a new list when used in
        part."""
        lots = getattr(self, field)
        if not lots:
            return wanted
        first = True
        while first or (0 < wanted and lots):
            first = False
            price, quantity = lots.pop()
            if quantity > wanted:
                rest = (price, quantity - wanted)
                if lots:
                    lots.append(rest)
                else:
                    setattr(self, field, [rest])
                taken.append((price, wanted))
                return wanted - wanted
            taken.append((price, quantity))
            wanted = wanted - quantity
        return wanted

    def _close_lots(self, trade, side, order):
        """Takes the side's lots for a closing fill; returns the realised profit and the quantity closed."""
        quantity = trade.last_quantity
        taken = []
        left = quantity
        if order is _OLD_FIRST:
            left = self._take_old_lot(side.old_lots, left, taken)
        left = _take_oldest_first(getattr(self, side.today_lots), left, taken)
        if order is _TODAY_FIRST:
            left = self._take_old_lot(side.old_lots, left, taken)
        trade_price = trade.last_price
        closing_buy = trade.side == SIDE.BUY
        realized = 0
        if taken:
            multiplier = self.contract_multiplier
            for price, part in taken:
                gain = price - trade_price if closing_buy else trade_price - price
                realized = realized + gain * part * multiplier
        if 0 < left:
            user_system_log.warn("{}平仓{}手超过可平持仓，未平的{}手已忽略".format(self._order_book_id, quantity, left))
        return realized, quantity - left

    # ---- the day's phases

    def start_settlement(self):
        self._is_settled = True

    def end_settlement(self):
        self._is_settled = False

    def update_settle_price(self):
        env = Environment.get_instance()
        instrument = env.get_instrument(self._order_book_id)
        self._settle_price = env.data_source.get_settle_price(instrument, env.calendar_dt)

    def apply_settlement(self):
        self.start_settlement()
        self.update_settle_price()
        if not (self._max_profit_rate > self.profit_rate):
            self._max_profit_rate = self.profit_rate

    def init_position_state(self):
        self._init_position()

    def _init_position(self):
        settle_price = self._settle_price
        if settle_price == settle_price:
            self._buy_old_holding_list = [(settle_price, self.long_amount)]
            self._sell_old_holding_list = [(settle_price, self.short_amount)]
        else:
            # Without a settlement price every lot keeps its own, the oldest last.
            user_system_log.warn("{}缺少结算价，持仓保持原价格".format(self._order_book_id))
            self._buy_old_holding_list = self._buy_today_holding_list + self._buy_old_holding_list
            self._sell_old_holding_list = self._sell_today_holding_list + self._sell_old_holding_list
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_transaction_cost = 0.0
        self._buy_realized_pnl = 0.0
        self._sell_transaction_cost = 0.0
        self._sell_realized_pnl = 0.0
