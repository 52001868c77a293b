"""Stand-in for the engine's simulation broker: open orders of a back-test, filled at the bar's close."""

from tvquant.const import ORDER_TYPE, SIDE
from tvquant.events import EVENT, Event
from tvquant.utils import is_valid_price

__all__ = ["SimulationBroker"]


class SimulationBroker(object):
    """Keeps the open orders and fills them at the close of the current bar.

    Every fill is a trade made with the package's ``Trade.__from_create__``; its
    commission and tax come from the deciders. A limit order fills only when the
    close is at or better than its limit. Orders left open at the end of the day
    are cancelled. ``all_assers`` receives the accounts' daily value rows.
    """

    def __init__(self, env, commission_decider, tax_decider):
        self._env = env
        self._commission = commission_decider
        self._tax = tax_decider
        self._open_orders = []
        self.trades = []
        self.all_assers = []

    def register_event(self):
        """Listen to the bars and the end of the day. Called after the strategy subscribes, so that a
        bar's own orders fill at its close."""
        self._env.event_bus.add_listener(EVENT.BAR, self._match)
        self._env.event_bus.add_listener(EVENT.AFTER_TRADING, self._cancel_open_orders)

    def get_portfolio(self):
        return self._env.portfolio

    def submit_order(self, order):
        order.active()
        self._open_orders.append(order)

    def get_open_orders(self, order_book_id=None):
        return [o for o in self._open_orders if order_book_id is None or o.order_book_id == order_book_id]

    def _account_of(self, order):
        return self._env.portfolio.accounts[self._env.get_account_type(order.order_book_id)]

    def _match(self, event):
        from quorvel.mod.stock.trade import Trade
        for order in list(self._open_orders):
            price = event.bar_dict[order.order_book_id].close
            if not is_valid_price(price) or not self._limit_allows(order, price):
                continue
            trade = Trade.__from_create__(order.order_id, price, order.unfilled_quantity, order.side,
                                          order.offset_flag, order.order_book_id,
                                          frozen_price=order.frozen_price)
            # The deciders price the fill itself, so the trade is made first and charged after.
            trade._commission = self._commission.get_commission(trade)
            trade._tax = self._tax.get_tax(trade)
            order.fill(trade)
            self._open_orders.remove(order)
            self.trades.append(trade)
            self._env.event_bus.publish_event(Event(EVENT.TRADE, account=self._account_of(order), trade=trade,
                                                    order=order))

    @staticmethod
    def _limit_allows(order, price):
        if order.type != ORDER_TYPE.LIMIT:
            return True
        return price <= order.limit_price if order.side == SIDE.BUY else price >= order.limit_price

    def _cancel_open_orders(self, event):
        for order in list(self._open_orders):
            order.mark_cancelled("Order Cancelled: unfilled at the end of the day", user_warn=False)
            self._open_orders.remove(order)
            self._env.event_bus.publish_event(Event(EVENT.ORDER_CANCELLATION_PASS, account=self._account_of(order),
                                                    order=order))
