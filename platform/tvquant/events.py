"""Stand-in for the engine's events: the event types, the event object and the synchronous event bus."""

import enum
from collections import defaultdict

__all__ = ["EVENT", "Event", "EventBus"]


class EVENT(enum.Enum):
    """Event types published on a run's event bus.

    A plain enumeration: an event type never compares equal to an execution
    phase or any other member that happens to share its name.
    """

    POST_SYSTEM_INIT = "post_system_init"
    POST_USER_INIT = "post_user_init"
    PRE_BEFORE_TRADING = "pre_before_trading"
    BEFORE_TRADING = "before_trading"
    POST_BEFORE_TRADING = "post_before_trading"
    OPEN_AUCTION = "open_auction"
    PRE_BAR = "pre_bar"
    BAR = "bar"
    TICK = "tick"
    SETTLEMENT = "settlement"
    POST_SETTLEMENT = "post_settlement"
    AFTER_TRADING = "after_trading"
    SPLIT_AND_DIVIDEND = "split_and_dividend"
    TRADE = "trade"
    ORDER_PENDING_NEW = "order_pending_new"
    ORDER_CREATION_PASS = "order_creation_pass"
    ORDER_CREATION_REJECT = "order_creation_reject"
    ORDER_UNSOLICITED_UPDATE = "order_unsolicited_update"
    ORDER_CANCELLATION_PASS = "order_cancellation_pass"
    ON_LINE_PROFILER_RESULT = "on_line_profiler_result"


class Event(object):
    """One event: its type and whatever keywords it was built with, kept as attributes."""

    def __init__(self, event_type, **kwargs):
        self.__dict__.update(kwargs)
        self.event_type = event_type

    def __repr__(self):
        fields = ", ".join("{}={!r}".format(k, v) for k, v in self.__dict__.items() if k != "event_type")
        return "Event({}{})".format(self.event_type, ", " + fields if fields else "")


class EventBus(object):
    """Calls the listeners of an event type in order, synchronously, each with the event object."""

    def __init__(self):
        self._listeners = defaultdict(list)

    def add_listener(self, event_type, listener):
        """Register ``listener`` after those already registered for ``event_type``."""
        self._listeners[event_type].append(listener)

    def prepend_listener(self, event_type, listener):
        """Register ``listener`` before those already registered for ``event_type``."""
        self._listeners[event_type].insert(0, listener)

    def listeners(self, event_type):
        """The listeners registered for ``event_type``, in calling order (a copy)."""
        return list(self._listeners.get(event_type, ()))

    def publish_event(self, event):
        """Call every listener of the event's type with the event; errors propagate."""
        for listener in list(self._listeners.get(event.event_type, ())):
            listener(event)
