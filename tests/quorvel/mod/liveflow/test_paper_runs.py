"""Paper runs end to end over the sample store: the live loop on a fake clock, one engine run per due time
through the launcher, the system mod and the live mod, state persisted in the run's folder between steps, and
the final book checked by hand and against the run's snapshot."""
import gc
import json
import os
import stat
import types

import pandas as pd
import pytest

from tvquant.environment import Environment


DAY = "2024-06-04"
CODE = "600000.SH"
CAPITAL = 100000

DAILY_STRATEGY = """
from quorvel.mod.stock.api.api_equity import order_shares

def init(context):
    context.portfolio  # a run's init sees its fresh book

def handle_bar(context, bar_dict):
    if context.portfolio.accounts["STOCK"].positions["600000.SH"].quantity == 0:
        order_shares("600000.SH", 1000)
"""

# Buys at 14:31 and 14:45, both at the minute's close.
MINUTE_STRATEGY = """
from quorvel.mod.stock.api.api_equity import order_shares

ORDERS = {"14:31": 500, "14:45": 300}

def handle_bar(context, bar_dict):
    amount = ORDERS.get(context.now.strftime("%H:%M"))
    if amount:
        order_shares("600000.SH", amount)
"""


def commission(value):
    """The stock commission of one fill: 0.025 % of its value, at least 5."""
    return max(5.0, value * 0.00025)


@pytest.fixture
def feed(session_feed):
    return session_feed.feed


def close_at(feed, moment, frequency):
    instrument = feed.instrument_dict[CODE]
    return float(feed.get_bar(instrument, pd.Timestamp(moment).to_pydatetime(), frequency)["close"])


@pytest.fixture
def runs(liveflow, monkeypatch, user_home, recorded_logs, feed):
    """Every engine run the loop starts, by its time, delegating to the real launcher."""
    started = []
    real = liveflow.main

    def run(config, source_code=None):
        started.append(pd.Timestamp(config.base.current_dt))
        return real.run(config, source_code=source_code)

    monkeypatch.setattr(liveflow, "main", types.SimpleNamespace(run=run))
    yield started
    Environment.del_instance()


def trade(liveflow, frequency, name, source, **kwargs):
    return liveflow.liveflow_trade("STOCK", frequency, name=name, source_code=source, capital_base=CAPITAL,
                                   benchmark=None, **kwargs)


def book(portfolio):
    account = portfolio.accounts["STOCK"]
    return (round(account.cash, 2), {code: h.quantity for code, h in account.positions.items()},
            round(portfolio.total_value, 2))


class TestDailyPaperRun:
    @pytest.fixture
    def finished(self, liveflow, fake_clock, runs):
        fake_clock(f"{DAY} 03:59:50")
        service = trade(liveflow, "DAILY", "daily", DAILY_STRATEGY)
        return service

    def test_every_target_of_the_day_ran_once(self, finished, runs):
        assert runs == [pd.Timestamp(f"{DAY} {t}") for t in
                        ("04:00", "09:00", "09:01", "09:26", "09:30", "09:31", "15:15", "15:30")]
        assert finished.last_run_dt == pd.Timestamp(f"{DAY} 15:30")

    def test_the_final_book_by_hand_equals_the_snapshot(self, finished, feed, user_home):
        price = close_at(feed, f"{DAY} 09:31", "1d")
        cash = CAPITAL - 1000 * price - commission(1000 * price)
        paper = finished.persist
        assert round(paper.ending_cash, 2) == round(cash, 2)
        assert round(paper.total_asset_value, 2) == round(cash + 1000 * price, 2)
        assert round(paper.market_value, 2) == round(1000 * price, 2)
        assert [(row["asset_code"], row["pos_amount"]) for row in paper.positions] == [(CODE, 1000)]
        del paper

    def test_the_fill_is_in_the_trade_log(self, finished, feed):
        (entry,) = finished.get_tradelogs()
        assert entry["dt"] == pd.Timestamp(f"{DAY} 09:31")
        assert (entry["order_book_id"], entry["side"], entry["quantity"]) == (CODE, "BUY", 1000)
        assert entry["price"] == close_at(feed, f"{DAY} 09:31", "1d")

    def test_state_is_json_and_the_logs_hold_each_step(self, finished, user_home, recorded_logs, persist_folder):
        folder = persist_folder("daily")
        assert sorted(p.name for p in folder.iterdir()) == ["__attrs__", "broker", "portfolio", "trade_logs"]
        assert json.loads((folder / "broker").read_bytes()) == {"is_running_before": False}
        json.loads((folder / "portfolio").read_bytes())
        timings = [r.kwargs["extra"] for r in recorded_logs.basic_system_log.records
                   if r.message == "liveflow_run_time_delta"]
        assert [t["status"] for t in timings] == ["success"] * 8


class StopRun(BaseException):
    """The process being stopped during a pause."""


class TestMinutePaperRun:
    START = f"{DAY} 14:30"

    def expected_book(self, feed):
        fills = [(500, close_at(feed, f"{DAY} 14:31", "1m")), (300, close_at(feed, f"{DAY} 14:45", "1m"))]
        cash = CAPITAL - sum(q * p + commission(q * p) for q, p in fills)
        return round(cash, 2), {CODE: 800}

    def test_the_last_half_hour_steps_every_minute(self, liveflow, fake_clock, runs, feed):
        fake_clock(self.START)
        service = trade(liveflow, "MINUTE", "minute", MINUTE_STRATEGY)
        assert runs == list(pd.date_range(self.START, f"{DAY} 15:30", freq="1min"))
        paper = service.persist
        cash, positions = self.expected_book(feed)
        assert book(paper.portfolio)[:2] == (cash, positions)
        close = close_at(feed, f"{DAY} 15:00", "1m")
        assert round(paper.total_asset_value, 2) == round(cash + 800 * close, 2)
        assert [e["quantity"] for e in service.get_tradelogs()] == [500, 300]
        del paper

    def test_stopped_in_a_pause_and_resumed_with_recovery(self, liveflow, fake_clock, runs, feed):
        clock = fake_clock(self.START)
        real_sleep = clock.sleep

        def sleep_until_stopped(seconds):
            real_sleep(seconds)
            if clock.now >= pd.Timestamp(f"{DAY} 14:40:30"):
                raise StopRun()

        clock.sleep = sleep_until_stopped
        liveflow.time.sleep = sleep_until_stopped
        with pytest.raises(StopRun):
            trade(liveflow, "MINUTE", "resumed", MINUTE_STRATEGY)
        assert runs[-1] == pd.Timestamp(f"{DAY} 14:40")
        clock.advance(95)  # the restart comes a little later
        liveflow.time.sleep = real_sleep
        service = trade(liveflow, "MINUTE", "resumed", MINUTE_STRATEGY, recover_dt=True)
        assert runs == list(pd.date_range(self.START, f"{DAY} 15:30", freq="1min"))  # none twice, none missed
        paper = service.persist
        assert book(paper.portfolio)[:2] == self.expected_book(feed)
        total = paper.total_asset_value
        del paper
        Environment.del_instance()

        # the same day without the stop ends with the same book to the cent
        fake_clock(self.START)
        straight = trade(liveflow, "MINUTE", "straight", MINUTE_STRATEGY)
        paper = straight.persist
        assert round(paper.total_asset_value, 2) == round(total, 2)
        del paper


def test_a_step_that_raised_counts_as_run_and_keeps_the_last_book(liveflow, fake_clock, runs, feed, monkeypatch,
                                                                   persist_folder):
    """The engine ran the 14:31 step to its end (its fill written to the step's trade log and its book persisted)
    and the step then failed: its time is recorded, while its book and its trade-log line are not taken."""
    fake_clock(f"{DAY} 14:30")
    launcher = liveflow.main

    def fail_after_14_31(config, source_code=None):
        launcher.run(config, source_code=source_code)
        if config.base.current_dt == pd.Timestamp(f"{DAY} 14:31"):
            raise RuntimeError("the step failed after its engine run")

    monkeypatch.setattr(liveflow, "main", types.SimpleNamespace(run=fail_after_14_31))
    with pytest.raises(RuntimeError):
        trade(liveflow, "MINUTE", "failing", MINUTE_STRATEGY)
    folder = persist_folder("failing")
    service = liveflow.LiveflowService("STOCK", "MINUTE", pd.Timedelta("04:00:00"), pd.Timedelta("15:30:00"),
                                       "failing", MINUTE_STRATEGY, CAPITAL, None)
    assert service.last_run_dt == pd.Timestamp(f"{DAY} 14:31")
    assert not (folder / "trade_logs").exists() or service.get_tradelogs() == []
    paper = service.persist
    assert book(paper.portfolio)[:2] == (CAPITAL, {})
    assert sorted(p.name for p in folder.iterdir()) == ["__attrs__", "broker", "portfolio"]
    del paper


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
def test_a_resumed_book_with_cash_that_is_not_finite_is_refused(liveflow, fake_clock, runs, persist_folder, value):
    import jsonpickle
    fake_clock(f"{DAY} 14:30")
    service = trade(liveflow, "MINUTE", "nan-book", MINUTE_STRATEGY, dry_run=True)
    first = pd.Timestamp(f"{DAY} 14:31")
    service.run_one(first, service.get_task_async(first))
    portfolio = persist_folder("nan-book") / "portfolio"
    state = jsonpickle.decode(portfolio.read_text())
    state["accounts"]["STOCK"]["total_cash"] = value
    portfolio.write_text(jsonpickle.encode(state))
    saved = portfolio.read_bytes()
    later = pd.Timestamp(f"{DAY} 14:32")
    with pytest.raises(ValueError, match="'total_cash' holds (nan|inf|-inf), not a finite number"):
        service.run_one(later, service.get_task_async(later))
    assert portfolio.read_bytes() == saved  # nothing of the refused step was taken


OLD_LINE = '{"dt": "2024-06-03 10:00:00", "quantity": 1}'


@pytest.mark.parametrize("tail, kept, warned", [
    ('{"dt": "2024-06-03 10:0', [1], True),                   # an append cut short before commits existed
    ('{"dt": "2024-06-03 11:00:00", "quantity": 2}', [1, 2], False),  # complete, only its line end missing
])
def test_an_old_trade_log_without_a_last_line_end_takes_new_lines_after_its_last_line(
        liveflow, fake_clock, runs, persist_folder, recorded_logs, tail, kept, warned):
    folder = persist_folder("old-log")
    folder.mkdir(parents=True)
    (folder / "trade_logs").write_text(OLD_LINE + "\n" + tail)
    fake_clock(f"{DAY} 14:30")
    service = trade(liveflow, "MINUTE", "old-log", MINUTE_STRATEGY)
    assert [e["quantity"] for e in service.get_tradelogs()] == kept + [500, 300]
    dropped = [m for m in recorded_logs.basic_system_log.messages("warn") if "unfinished last line" in m]
    assert len(dropped) == (1 if warned else 0)


# ---- the run's folder is its owner's alone ------------------------------------------------------------------

def modes(folder):
    """The permission bits of the folder and of everything in it, by the path relative to the folder."""
    found = {".": stat.S_IMODE(os.stat(folder).st_mode)}
    for top, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(top, name)
            found[os.path.relpath(path, folder)] = stat.S_IMODE(os.lstat(path).st_mode)
    return found


def private(found):
    """Each path's mode as it should be: 0700 for a folder, 0600 for a file (a folder's name has no dot but
    the step's)."""
    return {path: 0o700 if path == "." or os.path.basename(path).startswith(".step") else 0o600 for path in found}


@pytest.fixture(params=[0o000, 0o022], ids=lambda mask: "umask-%03o" % mask)
def umask(request):
    previous = os.umask(request.param)
    yield request.param
    os.umask(previous)


def run_minutes(liveflow, name, *minutes):
    """A minute run of MINUTE_STRATEGY stepped at the given minutes of the day; the service."""
    service = trade(liveflow, "MINUTE", name, MINUTE_STRATEGY, dry_run=True)
    for minute in minutes:
        dt = pd.Timestamp(f"{DAY} {minute}")
        service.run_one(dt, service.get_task_async(dt))
    return service


def test_a_runs_folder_its_files_and_its_step_folders_are_its_owners_alone(liveflow, fake_clock, runs, monkeypatch,
                                                                          persist_folder, umask):
    fake_clock(f"{DAY} 14:30")
    at_start = []
    launcher = liveflow.main

    def run(config, source_code=None):
        # the step's folder as the system made it: its record and the committed state copied in
        at_start.append(modes(config.mod.liveflow.persist_path))
        return launcher.run(config, source_code=source_code)

    monkeypatch.setattr(liveflow, "main", types.SimpleNamespace(run=run))
    service = run_minutes(liveflow, "private", "14:31", "14:32")
    assert [sorted(step) for step in at_start] == [[".", "__step__"], [".", "__step__", "broker", "portfolio"]]
    assert all(step == private(step) for step in at_start), at_start
    folder = modes(persist_folder("private"))
    assert sorted(folder) == [".", "__attrs__", "broker", "portfolio", "trade_logs"]
    assert folder == private(folder)
    assert [e["quantity"] for e in service.get_tradelogs()] == [500]


@pytest.mark.parametrize("owner", ["this user", "another user"])
def test_a_run_folder_an_older_version_left_open_to_others_is_made_private_and_runs_on(
        liveflow, fake_clock, runs, persist_folder, owner):
    if owner == "another user" and os.geteuid() != 0:
        pytest.skip("giving a folder to another user needs root")
    fake_clock(f"{DAY} 14:30")
    run_minutes(liveflow, "older", "14:31")
    gc.collect()  # the first service is gone, and its lock with it
    folder = persist_folder("older")
    for entry in folder.iterdir():
        entry.chmod(0o644)
    folder.chmod(0o755)
    if owner == "another user":
        os.chown(folder, 65534, 65534)
    service = run_minutes(liveflow, "older", "14:32", "14:45")
    found = modes(folder)
    if owner == "this user":
        assert found == private(found)
    else:  # not this process's to change: it stays as it was, and the files written since are private
        assert found == {".": 0o755, "__attrs__": 0o600, "broker": 0o600, "portfolio": 0o600, "trade_logs": 0o644}
    assert [e["quantity"] for e in service.get_tradelogs()] == [500, 300]
