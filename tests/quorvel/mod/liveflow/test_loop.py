"""The live loop on a fake clock: where it resumes, which steps it runs when, how long it pauses, and when it
returns. Each case is a scenario of the schedule: the clock at the start, the recovery value, what was recorded
before, and the steps expected (step time, clock when it ran)."""
import pathlib

import pandas as pd
import pytest

# Trading days: the weekdays of June 2024 except the holiday of 2024-06-10.
HOLIDAYS = {pd.Timestamp("2024-06-10")}


def is_trading_day(day):
    day = pd.Timestamp(day)
    assert day == day.normalize(), "the loop asks with a midnight"
    return day.weekday() < 5 and day not in HOLIDAYS


class Stop(Exception):
    """Ends a scenario that would otherwise run the whole day."""


def t(text):
    return pd.Timestamp(text)


@pytest.fixture
def scenario(liveflow, fake_clock, user_home):
    def run(market, frequency, clock_at, recover=False, last=None, stop_after=None, step_seconds=0,
            fail_at=None):
        clock = fake_clock(clock_at)
        service = liveflow.liveflow_trade(market, frequency, dry_run=True, name="loop", source_code="",
                                          capital_base=1, benchmark=None)
        if last is not None:
            service.attrs["last_run_dt"] = last
            # a run that has stepped has its state saved beside
            (pathlib.Path(service.persist_path) / "portfolio").write_bytes(b"{}")
        steps = []

        def run_one(dt, task):
            steps.append((dt, clock.now))
            clock.advance(step_seconds)
            if fail_at is not None and dt == t(fail_at):
                raise RuntimeError("step failed")
            if stop_after is not None and len(steps) >= stop_after:
                raise Stop()

        service.run_one = run_one
        service._is_trading_day = is_trading_day
        schedule = liveflow.runtime_conf[market][frequency]
        targets = [pd.Timedelta(x) for x in schedule[2]]
        try:
            result = service.start(targets, recover)
            assert result is service
        except Stop:
            pass
        return steps, clock, service
    return run


def same_time(*texts):
    return [(t(x), t(x)) for x in texts]


SCENARIOS = [
    # id, market, frequency, clock, recovery, last recorded, stop after, expected (step, clock when run)
    ("non-trading day", "STOCK", "MINUTE", "2024-06-08 10:00", False, None, None, []),
    ("after the day's end", "STOCK", "MINUTE", "2024-06-04 16:00", False, None, None, []),
    ("before the start polls to 04:00", "STOCK", "MINUTE", "2024-06-04 03:59:30", False, None, 2,
     same_time("2024-06-04 04:00", "2024-06-04 04:01")),
    ("late start runs its minute at once", "STOCK", "MINUTE", "2024-06-04 09:31:40", False, None, 2,
     [(t("2024-06-04 09:31"), t("2024-06-04 09:31:40")), (t("2024-06-04 09:32"), t("2024-06-04 09:32"))]),
    ("daily steps over the minutes between targets", "STOCK", "DAILY", "2024-06-04 09:31:40", False, None, 2,
     [(t("2024-06-04 09:31"), t("2024-06-04 09:31:40")), (t("2024-06-04 15:15"), t("2024-06-04 15:15"))]),
    ("the last step is the end time", "STOCK", "MINUTE", "2024-06-04 15:29:10", False, None, None,
     [(t("2024-06-04 15:29"), t("2024-06-04 15:29:10")), (t("2024-06-04 15:30"), t("2024-06-04 15:30"))]),
    ("recovery after yesterday's last step", "STOCK", "MINUTE", "2024-06-05 03:00", True,
     "2024-06-04 15:30:00", 2, same_time("2024-06-05 04:00", "2024-06-05 04:01")),
    ("recovery replays today back to back", "STOCK", "MINUTE", "2024-06-04 10:20:30", True,
     "2024-06-04 10:15:00", 6,
     [(t(f"2024-06-04 10:{m}"), t("2024-06-04 10:20:30")) for m in range(16, 21)]
     + [(t("2024-06-04 10:21"), t("2024-06-04 10:21"))]),
    ("recovery true with nothing recorded starts now", "STOCK", "MINUTE", "2024-06-04 10:20:30", True, None, 1,
     [(t("2024-06-04 10:20"), t("2024-06-04 10:20:30"))]),
    ("today catches up the early targets", "STOCK", "DAILY", "2024-06-04 10:00", "today", None, 5,
     [(t("2024-06-04 04:00"), t("2024-06-04 10:00")), (t("2024-06-04 09:00"), t("2024-06-04 10:00")),
      (t("2024-06-04 09:01"), t("2024-06-04 10:00")), (t("2024-06-04 09:26"), t("2024-06-04 10:00")),
      (t("2024-06-04 15:15"), t("2024-06-04 15:15"))]),
    ("today at 08:00 catches up 04:00 only", "STOCK", "DAILY", "2024-06-04 08:00", "today", None, 3,
     [(t("2024-06-04 04:00"), t("2024-06-04 08:00")), (t("2024-06-04 09:00"), t("2024-06-04 09:00")),
      (t("2024-06-04 09:01"), t("2024-06-04 09:01"))]),
    ("today with a step recorded today", "STOCK", "DAILY", "2024-06-04 10:00", "today", "2024-06-04 04:00:00", 1,
     [(t("2024-06-04 15:15"), t("2024-06-04 15:15"))]),
    ("today with yesterday recorded catches up", "FUND", "DAILY", "2024-06-04 09:40", "today",
     "2024-06-03 15:30:00", 2,
     [(t("2024-06-04 09:00"), t("2024-06-04 09:40")), (t("2024-06-04 15:15"), t("2024-06-04 15:15"))]),
    ("today on a day without a market runs nothing", "STOCK", "DAILY", "2024-06-08 10:00", "today", None, None,
     []),
    ("a recovery time on a later day", "STOCK", "MINUTE", "2024-06-04 10:00", "2024-06-05 09:00", None, None, []),
    ("a recovery point days back replays them", "STOCK", "DAILY", "2024-06-11 04:00:30", "2024-06-07 15:00",
     None, 4,
     [(t("2024-06-07 15:15"), t("2024-06-11 04:00:30")), (t("2024-06-07 15:30"), t("2024-06-11 04:00:30")),
      (t("2024-06-11 04:00"), t("2024-06-11 04:00:30")), (t("2024-06-11 09:00"), t("2024-06-11 09:00"))]),
]


@pytest.mark.parametrize("name, market, frequency, clock_at, recover, last, stop_after, expected",
                         SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_scenario(scenario, recorded_logs, name, market, frequency, clock_at, recover, last, stop_after,
                  expected):
    steps, clock, service = scenario(market, frequency, clock_at, recover, last, stop_after)
    assert steps == expected
    messages = recorded_logs.basic_system_log.messages()
    # A recovery to a point in time first says how many due steps it replays, and from where ("now" and the
    # early-target catch-up replay nothing of the schedule).
    to_a_time = (recover is True and last is not None) or (isinstance(recover, str) and recover != "today")
    due = [dt for dt, _ in expected if dt <= t(clock_at)]
    replays = [f"liveflow loop: recovery replays {len(due)} missed steps from {due[0]}"] if due and to_a_time else []
    assert messages == replays + ["start listen liveflow service."]
    if expected:
        assert service.last_run_dt == expected[-1][0]
    assert all(s >= 0 for s in clock.sleeps)


def test_the_day_ends_one_step_after_the_end_time(scenario):
    steps, clock, _ = scenario("STOCK", "MINUTE", "2024-06-04 15:29:10")
    assert clock.sleeps == [50.0, 60.0] and clock.now == t("2024-06-04 15:31")


def test_waiting_for_the_start_polls_each_second(scenario):
    _, clock, _ = scenario("STOCK", "MINUTE", "2024-06-04 03:59:30", stop_after=1)
    assert clock.sleeps == [1] * 30


def test_a_full_minute_day_has_691_steps(scenario):
    steps, _, _ = scenario("STOCK", "MINUTE", "2024-06-04 03:00")
    assert len(steps) == 691 and steps[0][0] == t("2024-06-04 04:00") and steps[-1][0] == t("2024-06-04 15:30")


@pytest.mark.parametrize("market, steps_run", [("STOCK", 8), ("FUTURES", 11), ("FUND", 4)])
def test_a_full_daily_day_runs_its_targets(scenario, market, steps_run):
    steps, _, _ = scenario(market, "DAILY", "2024-06-04 03:00")
    assert len(steps) == steps_run and all(dt == at for dt, at in steps)


def test_slow_steps_delay_the_next_without_skipping(scenario):
    steps, clock, _ = scenario("STOCK", "MINUTE", "2024-06-04 10:00", stop_after=4, step_seconds=90)
    assert [dt for dt, _ in steps] == [t("2024-06-04 10:00"), t("2024-06-04 10:01"), t("2024-06-04 10:02"),
                                       t("2024-06-04 10:03")]
    assert [at for _, at in steps] == [t("2024-06-04 10:00"), t("2024-06-04 10:01:30"), t("2024-06-04 10:03"),
                                       t("2024-06-04 10:04:30")]
    assert clock.sleeps == [0, 0, 0]


def test_a_failed_step_ends_the_loop_and_still_counts_as_run(scenario):
    with pytest.raises(RuntimeError, match="step failed"):
        scenario("STOCK", "MINUTE", "2024-06-04 10:00", fail_at="2024-06-04 10:02")
    # the failed step's time was recorded before it ran, so recovery resumes after it
    steps, clock, service = scenario("STOCK", "MINUTE", "2024-06-04 10:05", recover=True,
                                     last="2024-06-04 10:02:00", stop_after=1)
    assert steps[0][0] == t("2024-06-04 10:03")


def test_a_recovery_value_that_is_no_time_fails_before_any_step(scenario):
    with pytest.raises(ValueError):
        scenario("STOCK", "MINUTE", "2024-06-04 10:00", recover="not a time")
