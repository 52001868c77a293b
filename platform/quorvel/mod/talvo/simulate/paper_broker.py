"""Stand-in for the engine's brokers of paper and live runs.

`PaperBroker` fills open orders at the close of the current bar, like the back-test broker, and keeps whether
the trading day has begun (`is_running_before`) across the steps of a run: its state is that flag, saved as
JSON (`get_state`) and restored with `set_state_conf`. Orders still open when a step ends are cancelled before
the state is persisted, so no cash stays frozen for an order the next step would not know.

`LiveBroker` sends every order through the run's broker proxy (`env._broker_proxy.order(code, signed amount,
price)`) and keeps the order active: fills are the broker's, not the engine's."""

import json

from tvquant.const import ORDER_TYPE, SIDE
from tvquant.events import EVENT, Event
from tvquant.simulation_broker import SimulationBroker

__all__ = ["PaperBroker", "LiveBroker"]


class _DayFlag(object):
    """The running-before flag and its JSON state, shared by both brokers."""

    is_running_before = False

    def _listen_to_the_day(self):
        bus = self._env.event_bus
        bus.add_listener(EVENT.BEFORE_TRADING, self._day_begins)
        bus.add_listener(EVENT.AFTER_TRADING, self._day_ends)

    def _day_begins(self, event):
        self.is_running_before = True

    def _day_ends(self, event):
        self.is_running_before = False

    def get_portfolio(self):
        return self._env.portfolio

    def get_state(self):
        """The broker's state as JSON bytes."""
        return json.dumps({"is_running_before": bool(self.is_running_before)}).encode("utf-8")

    def set_state_conf(self, state):
        """Restore what ``get_state`` saved: JSON only, every value checked before anything changes."""
        text = state.decode("utf-8") if isinstance(state, (bytes, bytearray)) else state
        saved = json.loads(text)
        if not isinstance(saved, dict) or not isinstance(saved.get("is_running_before"), bool):
            raise ValueError("broker state must be an object with a boolean is_running_before")
        self.is_running_before = saved["is_running_before"]

    def before_persist(self):
        """Called by the launcher before a normal exit persists the run."""


class PaperBroker(_DayFlag, SimulationBroker):
    """Fills at the bar's close; see the module text."""

    def register_event(self):
        super(PaperBroker, self).register_event()
        self._listen_to_the_day()

    def before_persist(self):
        self._cancel_open_orders(None)


class LiveBroker(_DayFlag):
    """Hands orders to the run's broker proxy; see the module text."""

    def __init__(self, env):
        self._env = env
        self._open_orders = []
        self.trades = []
        self.results = []
        self.all_assers = []  # the accounts' daily value rows, as every engine broker keeps them

    def register_event(self):
        self._listen_to_the_day()

    def submit_order(self, order):
        order.active()
        amount = order.quantity if order.side == SIDE.BUY else -order.quantity
        price = order.price if order.type == ORDER_TYPE.LIMIT else None
        self._open_orders.append(order)
        self.results.append(self._env._broker_proxy.order(order.order_book_id, amount, price))

    def get_open_orders(self, order_book_id=None):
        return [o for o in self._open_orders if order_book_id is None or o.order_book_id == order_book_id]
