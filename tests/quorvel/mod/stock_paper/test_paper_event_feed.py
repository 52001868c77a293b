import datetime

import pytest

from quorvel.mod.stock.utils.custom_bar import DateTime
from quorvel.mod.stock_paper import paper_event_feed
from quorvel.mod.stock_paper.paper_event_feed import SimulateEventSource
from tvquant.events import EVENT

DAY = datetime.date(2024, 1, 3)
EVE = datetime.date(2024, 1, 2)  # the calendar evening before DAY, where its night session starts

SPLIT, BEFORE, AUCTION, BAR, SETTLE, AFTER = (EVENT.SPLIT_AND_DIVIDEND, EVENT.BEFORE_TRADING, EVENT.OPEN_AUCTION,
                                              EVENT.BAR, EVENT.SETTLEMENT, EVENT.AFTER_TRADING)


def at(hour, minute, second=0, microsecond=0, day=DAY):
    return datetime.datetime(day.year, day.month, day.day, hour, minute, second, microsecond)


def session_from(first):
    """Trading minutes of a day whose first bar is at `first`: every minute to 15:00, lunch left out."""
    def minutes(date):
        t = datetime.datetime.combine(date.date(), first)
        end, out = datetime.datetime.combine(date.date(), datetime.time(15)), []
        while t <= end:
            if not datetime.time(11, 30) < t.time() <= datetime.time(13, 0):
                out.append(t)
            t += datetime.timedelta(minutes=1)
        return out
    return minutes


def night_session(date):
    """21:01 to 23:00 on the evening before the trading day, then 09:01 to 15:00 on it."""
    evening = date - datetime.timedelta(days=1)
    night = [datetime.datetime.combine(evening.date(), datetime.time(21, 1)) + datetime.timedelta(minutes=i)
             for i in range(120)]
    return night + session_from(datetime.time(9, 1))(date)


class RecordingBarDict(object):
    def __init__(self):
        self.moves = []

    def update_dt(self, dt):
        self.moves.append(dt)


@pytest.fixture
def make_source(make_env):
    """A source over an environment at `now` whose trading days are `days`."""
    def make(now, is_running_before=True, minutes=None, days=(DAY,)):
        env = make_env(current_dt=now, trading_dates=list(days), start_date=days[0], end_date=days[-1])
        env.broker.is_running_before = is_running_before
        env.bar_dict = RecordingBarDict()
        return SimulateEventSource(env, trading_minutes=minutes), env
    return make


@pytest.fixture
def events_at(make_source):
    def run(now, frequency="1d", is_running_before=True, minutes=None):
        source, _ = make_source(now, is_running_before, minutes)
        return [(e.event_type, e.trading_dt, e.calendar_dt) for e in source.events(DAY, DAY, frequency)]
    return run


def same_moment(event_type, time):
    return (event_type, time, time)


class TestStockDaySchedule:
    @pytest.mark.parametrize("frequency", ["1d", "1m"])
    @pytest.mark.parametrize("now, expected", [
        (at(4, 0), [same_moment(SPLIT, at(4, 0))]),
        (at(9, 0), [same_moment(BEFORE, at(9, 0))]),
        (at(15, 15), [same_moment(SETTLE, at(15, 15))]),
        (at(15, 30), [same_moment(AFTER, at(15, 30))]),
        (at(8, 59), []),
    ])
    def test_events_without_catch_up(self, events_at, frequency, now, expected):
        assert events_at(now, frequency, is_running_before=False) == expected

    @pytest.mark.parametrize("frequency, now, is_running_before, expected", [
        ("1d", at(9, 31), True, [same_moment(BAR, at(9, 31))]),
        ("1d", at(9, 31), False, [same_moment(BEFORE, at(9, 0)), same_moment(BAR, at(9, 31))]),
        ("1d", at(9, 31), None, [same_moment(BAR, at(9, 31))]),
        ("1d", at(9, 31), 0, [same_moment(BAR, at(9, 31))]),
        ("1d", at(9, 26), True, [same_moment(AUCTION, at(9, 26))]),
        ("1d", at(9, 26), False, [same_moment(BEFORE, at(9, 0)), same_moment(AUCTION, at(9, 26))]),
        ("1d", at(9, 31, 30), False, []),
        ("1d", at(9, 31, 0, 1), False, []),
        ("1d", at(10, 0), False, []),
        ("1m", at(10, 0), True, [same_moment(BAR, at(10, 0))]),
        ("1m", at(10, 0), False, [same_moment(BEFORE, at(9, 0)), same_moment(BAR, at(10, 0))]),
        ("1m", at(9, 31), True, [same_moment(BAR, at(9, 31))]),
        ("1m", at(15, 0), True, [same_moment(BAR, at(15, 0))]),
        ("1m", at(12, 0), False, []),
        ("1m", at(10, 0, 30), True, []),
        ("1m", at(9, 26), False, [same_moment(BEFORE, at(9, 0)), same_moment(AUCTION, at(9, 26))]),
    ])
    def test_bars_and_auctions_with_the_catch_up_rule(self, events_at, frequency, now, is_running_before, expected):
        assert events_at(now, frequency, is_running_before) == expected

    def test_auction_times_carry_their_bar_name(self, make_source):
        source, _ = make_source(at(9, 26))
        (event,) = source.events(DAY, DAY, "1d")
        assert type(event.trading_dt) is DateTime and event.trading_dt.bar_name == "open_auction"
        assert type(event.calendar_dt) is DateTime and event.calendar_dt.bar_name == "open_auction"
        assert event.trading_dt.microsecond == 0
        assert set(vars(event)) == {"event_type", "calendar_dt", "trading_dt"}

    def test_a_current_time_carrying_a_bar_name_matches_like_a_plain_one(self, events_at):
        assert events_at(DateTime(2024, 1, 3, 9, 26, bar_name="open_auction")) == [same_moment(AUCTION, at(9, 26))]

    def test_the_minute_bar_is_the_lists_own_element(self, make_source):
        minutes = session_from(datetime.time(9, 31))(at(0, 0))
        source, _ = make_source(at(10, 0), minutes=lambda date: minutes)
        (event,) = source.events(DAY, DAY, "1m")
        assert event.trading_dt is event.calendar_dt is minutes[minutes.index(at(10, 0))]


class TestFirstMinute:
    @pytest.mark.parametrize("first, before_trading, auction", [
        (datetime.time(9, 31), at(9, 0), at(9, 26)),
        (datetime.time(9, 1), at(8, 30), at(8, 56)),
        (datetime.time(9, 30), at(9, 0), at(9, 26)),
        (datetime.time(9, 16), at(9, 0), at(8, 56)),
        (datetime.time(13, 1), at(12, 30), at(12, 56)),
        (datetime.time(9, 0), at(9, 0), at(8, 56)),
    ])
    @pytest.mark.parametrize("frequency", ["1d", "1m"])
    def test_before_trading_and_auction_times(self, events_at, first, before_trading, auction, frequency):
        minutes = session_from(first)
        assert events_at(auction, frequency, minutes=minutes) == [same_moment(AUCTION, auction)]
        if first.minute != 0:
            assert events_at(before_trading, frequency, minutes=minutes) == [same_moment(BEFORE, before_trading)]

    @pytest.mark.parametrize("frequency", ["1d", "1m"])
    @pytest.mark.parametrize("is_running_before", [True, False])
    def test_first_minute_at_minute_zero_yields_both_events_of_that_moment(self, events_at, frequency,
                                                                            is_running_before):
        # Before trading falls on the first bar; both are due and neither is lost, and
        # the before-trading event just yielded makes a catch-up needless.
        events = events_at(at(9, 0), frequency, is_running_before, minutes=session_from(datetime.time(9, 0)))
        assert events == [same_moment(BEFORE, at(9, 0)), same_moment(BAR, at(9, 0))]


class TestNightSession:
    @pytest.mark.parametrize("frequency, now, expected", [
        ("1d", at(4, 0, day=EVE), [same_moment(SPLIT, at(4, 0, day=EVE))]),
        ("1d", at(20, 30, day=EVE), [(BEFORE, at(20, 30, day=EVE), at(20, 30))]),
        ("1d", at(20, 56, day=EVE), [(AUCTION, at(20, 56, day=EVE), at(20, 56))]),
        ("1d", at(21, 1, day=EVE), [(BAR, at(21, 1, day=EVE), at(21, 1))]),
        ("1d", at(15, 15), [same_moment(SETTLE, at(15, 15))]),
        ("1d", at(15, 30), [same_moment(AFTER, at(15, 30))]),
        ("1m", at(22, 0, day=EVE), [same_moment(BAR, at(22, 0, day=EVE))]),
        ("1m", at(21, 1, day=EVE), [same_moment(BAR, at(21, 1, day=EVE))]),
    ])
    def test_evening_times_and_their_calendar_times_on_the_trading_day(self, events_at, frequency, now, expected):
        assert events_at(now, frequency, minutes=night_session) == expected

    def test_auction_calendar_time_keeps_its_bar_name(self, make_source):
        source, _ = make_source(at(20, 56, day=EVE), minutes=night_session)
        (event,) = source.events(DAY, DAY, "1d")
        assert event.calendar_dt.bar_name == "open_auction" and event.trading_dt.bar_name == "open_auction"


class TestGenerator:
    def test_nothing_runs_until_the_first_request(self, make_source):
        source, env = make_source(at(9, 31))
        events = source.events(DAY, DAY, "1d")
        assert env.data_proxy.calls == [] and env.bar_dict.moves == []
        assert [e.event_type for e in events] == [BAR]
        assert env.data_proxy.calls == [("get_trading_dates", (DAY, DAY))]

    def test_every_day_is_worked_through_and_moves_the_bar_map(self, make_source):
        days = (datetime.date(2024, 1, 2), DAY, datetime.date(2024, 1, 4))
        source, env = make_source(at(9, 31), is_running_before=False, days=days)
        events = source.events(start_date=days[0], end_date=days[-1], frequency="1d")
        assert next(events).event_type == BEFORE
        assert env.bar_dict.moves == [at(9, 31)] * 2  # paused on the matching day
        assert next(events).event_type == BAR
        with pytest.raises(StopIteration):
            next(events)
        assert env.bar_dict.moves == [at(9, 31)] * 3

    def test_the_catch_up_flag_is_read_when_the_event_is_due(self, make_source):
        source, env = make_source(at(9, 31), is_running_before=True)
        events = source.events(DAY, DAY, "1d")
        env.broker.is_running_before = False
        assert [e.event_type for e in events] == [BEFORE, BAR]

    def test_invalid_dates_mean_no_days(self, make_source):
        source, env = make_source(at(9, 31))
        env.data_proxy._is_invalid_date = True
        assert list(source.events(DAY, DAY, "1d")) == []
        assert env.data_proxy.calls == [("get_trading_dates", (DAY, DAY))] and env.bar_dict.moves == []

    @pytest.mark.parametrize("frequency", ["5m", "", "1D", "tick"])
    def test_other_frequencies_are_refused_at_the_first_request(self, make_source, monkeypatch, frequency):
        monkeypatch.setattr(paper_event_feed, "_", lambda text: "[zh] " + text)
        source, env = make_source(at(9, 31))
        events = source.events(DAY, DAY, frequency)
        with pytest.raises(NotImplementedError) as caught:
            next(events)
        assert str(caught.value) == "[zh] Frequency {} is not support.".format(frequency)
        assert env.data_proxy.calls == [("get_trading_dates", (DAY, DAY))] and env.bar_dict.moves == []
        assert list(events) == []

    def test_a_day_without_minutes_fails_with_an_index_error(self, make_source):
        source, _ = make_source(at(9, 31), minutes=lambda date: [])
        with pytest.raises(IndexError):
            list(source.events(DAY, DAY, "1d"))

    def test_an_outside_error_ends_the_generator(self, make_source):
        days = (DAY, datetime.date(2024, 1, 4))
        source, env = make_source(at(9, 31), days=days)

        def refuse(dt):
            raise RuntimeError("bar map broken")
        env.bar_dict.update_dt = refuse
        events = source.events(days[0], days[-1], "1d")
        with pytest.raises(RuntimeError, match="bar map broken"):
            next(events)
        assert list(events) == []

    def test_each_call_is_independent(self, make_source):
        source, env = make_source(at(9, 31))
        first, second = source.events(DAY, DAY, "1d"), source.events(DAY, DAY, "1d")
        assert [e.event_type for e in first] == [BAR] and [e.event_type for e in second] == [BAR]
        assert env.bar_dict.moves == [at(9, 31)] * 2


def test_class_documentation_and_base():
    from quorvel.mod.stock.simulation_event_source import SimulationEventSource
    assert issubclass(SimulateEventSource, SimulationEventSource)
    assert SimulateEventSource.__doc__ == (
        "\n    仿真交易事件源:"
        "\n    期货交易日的夜盘属于第二天交易日，但是在该天晚上也需要使用今天的交易日执行\n")


def test_module_binds_what_it_imports_then_its_class():
    from quorvel.mod.stock.simulation_event_source import SimulationEventSource
    from quorvel.mod.stock_paper import paper_event_feed
    from tvquant.environment import Environment
    from tvquant.events import Event
    from tvquant.utils.i18n import gettext
    assert [name for name in vars(paper_event_feed) if not name.startswith("__")] == [
        "datetime", "EVENT", "Event", "_", "Environment", "DateTime", "SimulationEventSource", "SimulateEventSource"]
    assert (paper_event_feed.datetime, paper_event_feed.EVENT, paper_event_feed.Event, paper_event_feed._,
            paper_event_feed.Environment, paper_event_feed.DateTime, paper_event_feed.SimulationEventSource) == (
        datetime, EVENT, Event, gettext, Environment, DateTime, SimulationEventSource)


def test_the_run_is_reached_through_the_modules_own_environment(make_source, environment_only_through):
    from quorvel.mod.stock_paper import paper_event_feed
    source, env = make_source(at(9, 31))
    environment_only_through(paper_event_feed, env)
    assert [e.event_type for e in source.events(DAY, DAY, "1d")] == [BAR]
    assert env.bar_dict.moves == [at(9, 31)]
