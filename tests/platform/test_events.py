import pytest

from tvquant.const import EXECUTION_PHASE
from tvquant.events import EVENT, Event, EventBus


@pytest.fixture
def bus():
    return EventBus()


def recorder(calls, tag):
    def listener(event):
        calls.append((tag, event))
    return listener


class TestListenerOrder:
    def test_add_appends_and_prepend_goes_first(self, bus):
        calls = []
        bus.add_listener(EVENT.SETTLEMENT, recorder(calls, "first added"))
        bus.add_listener(EVENT.SETTLEMENT, recorder(calls, "second added"))
        bus.prepend_listener(EVENT.SETTLEMENT, recorder(calls, "prepended"))
        bus.prepend_listener(EVENT.SETTLEMENT, recorder(calls, "prepended last"))
        bus.publish_event(Event(EVENT.SETTLEMENT))
        assert [tag for tag, _ in calls] == ["prepended last", "prepended", "first added", "second added"]

    def test_listeners_reports_calling_order_as_a_copy(self, bus):
        a, b = recorder([], "a"), recorder([], "b")
        bus.add_listener(EVENT.BAR, a)
        bus.prepend_listener(EVENT.BAR, b)
        listed = bus.listeners(EVENT.BAR)
        assert listed == [b, a]
        listed.clear()
        assert bus.listeners(EVENT.BAR) == [b, a]
        assert bus.listeners(EVENT.TICK) == []


class TestPublishing:
    def test_each_listener_gets_the_one_event_object(self, bus):
        calls = []
        bus.add_listener(EVENT.TRADE, recorder(calls, "x"))
        event = Event(EVENT.TRADE, trade="fill", account="acc")
        bus.publish_event(event)
        assert calls == [("x", event)]

    def test_listeners_of_other_event_types_are_not_called(self, bus):
        calls = []
        bus.add_listener(EVENT.BAR, recorder(calls, "bar"))
        bus.add_listener(EVENT.PRE_BAR, recorder(calls, "pre bar"))
        bus.publish_event(Event(EVENT.PRE_BAR))
        assert [tag for tag, _ in calls] == ["pre bar"]

    def test_listener_error_propagates_and_stops_later_listeners(self, bus):
        calls = []

        def failing(event):
            raise RuntimeError("boom")

        bus.add_listener(EVENT.TRADE, failing)
        bus.add_listener(EVENT.TRADE, recorder(calls, "later"))
        with pytest.raises(RuntimeError):
            bus.publish_event(Event(EVENT.TRADE))
        assert calls == []


class TestEventObject:
    def test_keywords_become_attributes(self):
        event = Event(EVENT.BAR, calendar_dt="c", trading_dt="t", bar_dict={"A": 1})
        assert event.event_type == EVENT.BAR
        assert (event.calendar_dt, event.trading_dt, event.bar_dict) == ("c", "t", {"A": 1})

    def test_missing_keyword_reads_as_attribute_error(self):
        with pytest.raises(AttributeError):
            Event(EVENT.TICK).tick

    @pytest.mark.parametrize("name", ["BEFORE_TRADING", "OPEN_AUCTION", "AFTER_TRADING"])
    def test_event_types_are_not_equal_to_phases_of_the_same_name(self, name):
        assert EVENT[name] != EXECUTION_PHASE[name]


@pytest.mark.parametrize("name", [
    "POST_SYSTEM_INIT", "POST_USER_INIT", "PRE_BEFORE_TRADING", "BEFORE_TRADING", "POST_BEFORE_TRADING",
    "OPEN_AUCTION", "PRE_BAR", "BAR", "TICK", "SETTLEMENT", "POST_SETTLEMENT", "AFTER_TRADING",
    "SPLIT_AND_DIVIDEND", "TRADE", "ORDER_PENDING_NEW", "ORDER_CREATION_PASS", "ORDER_CREATION_REJECT",
    "ORDER_UNSOLICITED_UPDATE", "ORDER_CANCELLATION_PASS", "ON_LINE_PROFILER_RESULT",
])
def test_event_types_the_system_listens_to_exist_and_are_distinct(name):
    member = EVENT[name]
    assert [m for m in EVENT if m == member] == [member]
