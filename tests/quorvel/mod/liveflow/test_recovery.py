"""A paper or live run killed (SIGKILL) at any point of a step, or stopped by an error, and started again with
recovery, and two runs of one name at once: each in processes of their own (tests/support/paper_run.py), with a
time-out."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[4]
DRIVER = ROOT / "tests" / "support" / "paper_run.py"
PYTHON_PATH = os.pathsep.join([str(ROOT / "build" / "stage"), str(ROOT / "platform")])
KILL_AT = "14:45"  # the step of the second buy

pytestmark = pytest.mark.xdist_group("paper_run_subprocesses")


def driver(*args, env=None, timeout=240):
    return subprocess.run([sys.executable, str(DRIVER)] + [str(a) for a in args], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, PYTHONPATH=PYTHON_PATH, **(env or {})))


def finished(process):
    assert process.returncode == 0, process.stderr[-3000:]
    return json.loads(process.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    folder = tmp_path_factory.mktemp("paper-data")
    prepared = driver("prepare", folder, timeout=300)
    assert prepared.returncode == 0, prepared.stderr[-3000:]
    return folder


@pytest.fixture(scope="module")
def straight(data, tmp_path_factory):
    """The run from 14:30 to the day's end, never stopped."""
    return finished(driver("run", data, tmp_path_factory.mktemp("straight"), "run", "14:30", "false"))


def without_ids(entries):
    """Trade-log entries without the order and fill numbers, which each process counts afresh."""
    return [{k: v for k, v in e.items() if k not in ("order_id", "exec_id")} for e in entries]


def assert_the_straight_book(resumed, straight):
    """The resumed run ends with the uninterrupted run's book, to the cent, and its trade log."""
    assert (resumed["cash"], resumed["positions"], resumed["total_value"]) == \
        (straight["cash"], straight["positions"], straight["total_value"])
    assert without_ids(resumed["trade_logs"]) == without_ids(straight["trade_logs"])


def minutes(start, end):
    import pandas as pd
    return [str(t) for t in pd.date_range(f"2024-06-04 {start}", f"2024-06-04 {end}", freq="1min")]


def test_the_straight_run_fills_three_times(straight):
    assert [(e["dt"], e["quantity"], e["side"]) for e in straight["trade_logs"]] == [
        ("2024-06-04 14:31:00", 500, "BUY"), ("2024-06-04 14:45:00", 300, "BUY"), ("2024-06-04 15:00:00", 200, "SELL")]
    assert straight["positions"] == {"600000.SH": 600}
    assert straight["started"] == minutes("14:30", "15:30")
    assert straight["folder"] == ["__attrs__", "broker", "portfolio", "trade_logs"]


# (kill point, whether the step at 14:45 had committed when the process died)
KILL_POINTS = [
    ("opened", False),
    ("handle_bar", False),
    ("trade_log", False),
    ("between_files", False),
    ("before_commit", False),
    ("after_commit", True),
    ("applying", True),
]


@pytest.mark.parametrize("point, committed", KILL_POINTS, ids=[p for p, _ in KILL_POINTS])
def test_a_paper_run_killed_in_a_step_resumes_to_the_straight_book(data, straight, tmp_path, point, committed):
    killed = driver("run", data, tmp_path, "run", "14:30", "false", point, KILL_AT)
    assert killed.returncode == -signal.SIGKILL, killed.stderr[-3000:]
    resumed = finished(driver("run", data, tmp_path, "run", "14:50:30", "true"))

    assert_the_straight_book(resumed, straight)
    assert len({e["exec_id"] for e in resumed["trade_logs"]}) == 3  # no fill twice
    assert resumed["folder"] == straight["folder"]  # nothing of the stopped step left
    # The step that did not commit runs again, from the last committed state; a committed one does not.
    first = "14:46" if committed else KILL_AT
    assert resumed["started"] == minutes(first, "15:30")
    # Due when it starts at 14:50:30: from the resume point to 14:50.
    assert resumed["infos"] == [f"liveflow run: recovery replays {5 if committed else 6} missed steps from "
                                f"2024-06-04 {first}:00"]
    dropped = [w for w in resumed["warnings"] if "stopped before it was committed" in w]
    assert len(dropped) == (0 if committed else 1)
    if not committed:
        assert "paper step 2024-06-04 14:45:00" in dropped[0]


def test_a_live_step_killed_after_its_order_is_not_run_again(data, tmp_path):
    orders = tmp_path / "orders"
    live = {"PAPER_LIVE": str(orders)}
    killed = driver("run", data, tmp_path, "live", "14:30", "false", "handle_bar", KILL_AT, env=live)
    assert killed.returncode == -signal.SIGKILL, killed.stderr[-3000:]
    sent = [json.loads(line) for line in orders.read_text().splitlines()]
    assert sent == [["600000.SH", 500, None], ["600000.SH", 300, None]]

    resumed = finished(driver("run", data, tmp_path, "live", "14:50:30", "true", env=live))
    assert resumed["started"] == minutes("14:46", "15:30")  # not 14:45 again
    sent = [json.loads(line) for line in orders.read_text().splitlines()]
    assert sent == [["600000.SH", 500, None], ["600000.SH", 300, None], ["600000.SH", -200, None]]
    (warning,) = [w for w in resumed["warnings"] if "stopped before it was committed" in w]
    assert "live step 2024-06-04 14:45:00" in warning and "sync_trade_api" in warning
    assert resumed["last_run_dt"] == "2024-06-04 15:30:00"


HOLD = """
import sys
from quorvel.mod.talvo.utils import paths
paths.User.user_id = "paper"
from quorvel.mod.liveflow.liveflow import LiveflowService
service = LiveflowService("STOCK", "MINUTE", None, None, "twice", "", 1, None)
print("holding", flush=True)
sys.stdin.readline()
"""


def start_holder(home):
    holder = subprocess.Popen([sys.executable, "-c", HOLD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, PYTHONPATH=PYTHON_PATH, HOME=str(home)))
    assert holder.stdout.readline().strip() == "holding", holder.stderr.read()
    return holder


def second_run(home):
    code = HOLD.replace('print("holding", flush=True)\nsys.stdin.readline()', 'print("started")')
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=PYTHON_PATH, HOME=str(home)))


def folder_bytes(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir()}


@pytest.mark.parametrize("end", ["exit", "sigkill"])
def test_a_second_run_of_one_name_is_refused_while_the_first_lives(tmp_path, end):
    folder = tmp_path / ".tvquant" / "users" / "paper" / "persist" / "twice"
    holder = start_holder(tmp_path)
    try:
        (folder / "__attrs__").write_text('{"signal_mode": true, "last_run_dt": "2024-06-04 10:00:00"}')
        before = folder_bytes(folder)
        refused = second_run(tmp_path)
        assert refused.returncode != 0 and "started" not in refused.stdout
        assert f"persist folder {folder} is in use by another run" in refused.stderr
        assert folder_bytes(folder) == before
    finally:
        if end == "exit":
            holder.stdin.close()
        else:
            holder.send_signal(signal.SIGKILL)
        holder.wait(timeout=60)
    # Ended either way, the first run left no lock behind.
    assert second_run(tmp_path).stdout.strip() == "started"


def run_folder(home, name="run"):
    return pathlib.Path(home) / ".tvquant" / "users" / "paper" / "persist" / name


def test_a_new_live_run_killed_in_its_first_step_runs_again_from_a_fresh_book(data, tmp_path):
    orders = tmp_path / "orders"
    live = {"PAPER_LIVE": str(orders)}
    killed = driver("run", data, tmp_path, "live", "14:30", "false", "handle_bar", "14:30", env=live)
    assert killed.returncode == -signal.SIGKILL, killed.stderr[-3000:]
    assert not (run_folder(tmp_path, "live") / "portfolio").exists()  # no book was ever saved

    # Every later start runs: the killed step saved nothing, so the run goes on from a fresh book.
    first = finished(driver("run", data, tmp_path, "live", "14:35:30", "true", env=live))
    assert first["started"] == minutes("14:31", "15:30")
    again = finished(driver("run", data, tmp_path, "live", "15:40", "true", env=live))
    assert again["started"] == [] and again["last_run_dt"] == "2024-06-04 15:30:00"
    sent = [json.loads(line) for line in orders.read_text().splitlines()]
    assert sent == [["600000.SH", 500, None], ["600000.SH", 300, None], ["600000.SH", -200, None]]


# Kill points in the removal of the 14:45 step's folder once it was applied: after the rename aside, after each
# file, after the folder.
DISCARD_POINTS = ["discard:aside", "discard:unlink:1", "discard:unlink:2", "discard:rmdir"]


@pytest.mark.parametrize("point", DISCARD_POINTS)
def test_a_paper_run_killed_while_removing_a_committed_step_resumes_to_the_straight_book(
        data, straight, tmp_path, point):
    killed = driver("run", data, tmp_path, "run", "14:30", "false", point, KILL_AT)
    assert killed.returncode == -signal.SIGKILL, killed.stderr[-3000:]
    resumed = finished(driver("run", data, tmp_path, "run", "14:50:30", "true"))
    assert_the_straight_book(resumed, straight)
    assert resumed["started"] == minutes("14:46", "15:30")  # the step had committed
    assert resumed["folder"] == straight["folder"]


@pytest.mark.parametrize("point", ["discard:aside", "discard:unlink:1", "discard:rmdir"])
def test_a_recovery_killed_while_dropping_a_stopped_step_is_redone(data, straight, tmp_path, point):
    killed = driver("run", data, tmp_path, "run", "14:30", "false", "handle_bar", KILL_AT)
    assert killed.returncode == -signal.SIGKILL, killed.stderr[-3000:]
    killed = driver("run", data, tmp_path, "run", "14:50:30", "true", point, "recovery")
    assert killed.returncode == -signal.SIGKILL, killed.stderr[-3000:]
    resumed = finished(driver("run", data, tmp_path, "run", "14:50:40", "true"))
    assert_the_straight_book(resumed, straight)
    assert resumed["started"] == minutes(KILL_AT, "15:30")  # the dropped step runs again
    assert resumed["folder"] == straight["folder"]


# (stop point, the stopped process's exit status, a text of its error)
STOPS = [("raise:interrupt", -signal.SIGINT, "KeyboardInterrupt"), ("raise:exit", 3, ""),
         ("raise:memory", 1, "MemoryError"),
         ("raise:disk_full", 1, "OSError: [Errno 28]"), ("raise:commit", 1, "OSError: [Errno 5]")]


@pytest.mark.parametrize("point, status, error", STOPS, ids=[p for p, _, _ in STOPS])
def test_a_paper_step_stopped_by_an_interrupt_or_a_failed_write_commits_nothing(
        data, straight, tmp_path, point, status, error):
    stopped = driver("run", data, tmp_path, "run", "14:30", "false", point, KILL_AT)
    assert stopped.returncode == status and error in stopped.stderr, stopped.stderr[-3000:]
    # Settled at once, as a start after a kill would: the step's time is taken back and nothing of it is left.
    folder = run_folder(tmp_path)
    assert sorted(p.name for p in folder.iterdir()) == ["__attrs__", "broker", "portfolio", "trade_logs"]
    assert json.loads((folder / "__attrs__").read_text())["last_run_dt"] == "2024-06-04 14:44:00"
    assert len((folder / "trade_logs").read_text().splitlines()) == 1  # the 14:31 fill only

    resumed = finished(driver("run", data, tmp_path, "run", "14:50:30", "true"))
    assert resumed["started"] == minutes(KILL_AT, "15:30")  # the stopped step runs again
    assert_the_straight_book(resumed, straight)


@pytest.mark.parametrize("point", ["trade_log", "raise:log_interrupt"])
def test_a_live_step_stopped_after_its_fill_keeps_the_fill_line_once(data, tmp_path, point):
    orders = tmp_path / "orders"
    live = {"PAPER_LIVE": str(orders), "PAPER_FILLS": "1"}
    stopped = driver("run", data, tmp_path, "live", "14:30", "false", point, KILL_AT, env=live)
    assert stopped.returncode != 0, stopped.stderr[-3000:]
    if point == "raise:log_interrupt":
        assert "KeyboardInterrupt" in stopped.stderr
    resumed = finished(driver("run", data, tmp_path, "live", "14:50:30", "true", env=live))
    assert resumed["started"] == minutes("14:46", "15:30")  # not run again
    assert [(e["dt"], e["quantity"], e["side"]) for e in resumed["trade_logs"]] == [
        ("2024-06-04 14:31:00", 500, "BUY"), ("2024-06-04 14:45:00", 300, "BUY"), ("2024-06-04 15:00:00", 200, "SELL")]
    assert len(orders.read_text().splitlines()) == 3  # the stopped step's order was sent once
    if point == "trade_log":  # the start that settled it warned; an interrupt was settled and warned before
        (warning,) = [w for w in resumed["warnings"] if "stopped before it was committed" in w]
        assert "live step 2024-06-04 14:45:00" in warning and "the 1 fill lines it logged are kept" in warning


def broker_fills(orders):
    """What the broker double filled, numbered as its fill lines number them: every order it took."""
    taken = [json.loads(line) for line in orders.read_text().splitlines()]
    return [(n, code, "BUY" if amount > 0 else "SELL", abs(amount)) for n, (code, amount, _) in enumerate(taken, 1)]


def logged_fills(entries):
    return [(e["order_id"], e["order_book_id"], e["side"], e["quantity"]) for e in entries]


def test_a_live_step_that_raised_after_its_fill_keeps_the_fill_line_once(data, tmp_path):
    orders = tmp_path / "orders"
    live = {"PAPER_LIVE": str(orders), "PAPER_FILLS": "1"}
    raised = driver("run", data, tmp_path, "live", "14:30", "false", "raise:error", KILL_AT, env=live)
    assert raised.returncode == 1 and "ValueError: the strategy failed after its order" in raised.stderr, \
        raised.stderr[-3000:]
    (warning,) = [w for w in json.loads(raised.stdout.splitlines()[-1])["warnings"] if "raised" in w]
    assert "live step 2024-06-04 14:45:00" in warning and "the 1 fill lines it logged are kept" in warning
    # The step counts as run, and the 300 shares the broker bought are in the run's trade log.
    folder = run_folder(tmp_path, "live")
    log = [json.loads(line) for line in (folder / "trade_logs").read_text().splitlines()]
    assert logged_fills(log) == broker_fills(orders) == [(1, "600000.SH", "BUY", 500), (2, "600000.SH", "BUY", 300)]
    assert [e["dt"] for e in log] == ["2024-06-04 14:31:00", "2024-06-04 14:45:00"]
    assert json.loads((folder / "__attrs__").read_text())["last_run_dt"] == "2024-06-04 14:45:00"
    assert sorted(p.name for p in folder.iterdir()) == ["__attrs__", "broker", "portfolio", "trade_logs"]

    resumed = finished(driver("run", data, tmp_path, "live", "14:50:30", "true", env=live))
    assert resumed["started"] == minutes("14:46", "15:30")  # the raised step is not run again
    assert logged_fills(resumed["trade_logs"]) == broker_fills(orders)
    assert [e["dt"] for e in resumed["trade_logs"]] == [
        "2024-06-04 14:31:00", "2024-06-04 14:45:00", "2024-06-04 15:00:00"]


# Points where a new paper run's very first step stops: killed once its folder is made, in handle_bar after its
# order, after the engine run returned; stopped by a write that failed on a full disk.
FIRST_STEP_STOPS = [("opened", -signal.SIGKILL), ("handle_bar", -signal.SIGKILL),
                    ("before_commit", -signal.SIGKILL), ("raise:disk_full", 1)]


@pytest.mark.parametrize("point, status", FIRST_STEP_STOPS, ids=[p for p, _ in FIRST_STEP_STOPS])
def test_a_new_paper_run_stopped_in_its_first_step_runs_it_again(data, straight, tmp_path, point, status):
    stopped = driver("run", data, tmp_path, "run", "14:31", "false", point, "14:31")
    assert stopped.returncode == status, stopped.stderr[-3000:]
    resumed = finished(driver("run", data, tmp_path, "run", "14:47", "true"))
    # The steps of a run started at 14:31 and never stopped (14:30, where the straight run began, orders
    # nothing), with the strategy's init run again by the first step that counts.
    assert resumed["started"] == minutes("14:31", "15:30")
    assert resumed["inits"] == ["2024-06-04 14:31:00"] and straight["inits"] == ["2024-06-04 14:30:00"]
    assert resumed["infos"] == ["liveflow run: recovery replays 17 missed steps from 2024-06-04 14:31:00"]
    assert_the_straight_book(resumed, straight)
    assert resumed["folder"] == straight["folder"]
    assert resumed["last_run_dt"] == "2024-06-04 15:30:00"


def test_what_a_killed_attributes_write_left_is_removed_at_the_start(data, straight, tmp_path):
    killed = driver("run", data, tmp_path, "run", "14:30", "false", "handle_bar", KILL_AT)
    assert killed.returncode == -signal.SIGKILL, killed.stderr[-3000:]
    folder = run_folder(tmp_path)
    (folder / "__attrs__.tmp4242-17").write_text('{"signal_mode": true')  # as an older version named it
    (folder / ".__attrs__.tmp4242-18").write_text('{"signal_mode"')
    resumed = finished(driver("run", data, tmp_path, "run", "14:50:30", "true"))
    assert resumed["folder"] == straight["folder"]
    assert (resumed["cash"], resumed["positions"]) == (straight["cash"], straight["positions"])


@pytest.fixture(scope="module")
def gap_data(tmp_path_factory):
    """The sample store, with no prices in 601318.SH's daily bars of 2024-06-05 and 2024-06-06."""
    folder = tmp_path_factory.mktemp("paper-gap-data")
    prepared = driver("prepare", folder, "gap", timeout=300)
    assert prepared.returncode == 0, prepared.stderr[-3000:]
    return folder


def test_a_paper_run_holding_a_stock_without_a_price_for_two_days_resumes_across_them(gap_data, tmp_path):
    daily = {"PAPER_DAILY": "1"}
    # started after the fourth day's end, each run replays the days from the first one's start
    straight = finished(driver("run", gap_data, tmp_path / "straight", "run", "2024-06-07 16:00",
                               "2024-06-04 04:00", env=daily))
    assert straight["positions"] == {"601318.SH": 1000}
    assert straight["last_run_dt"] == "2024-06-07 15:30:00"

    home = tmp_path / "stopped"
    killed = driver("run", gap_data, home, "run", "2024-06-07 16:00", "2024-06-04 04:00", "opened",
                    "2024-06-06 09:31", env=daily)
    assert killed.returncode == -signal.SIGKILL, killed.stderr[-3000:]
    resumed = finished(driver("run", gap_data, home, "run", "2024-06-07 16:00", "true", env=daily))
    assert resumed["started"][0] == "2024-06-06 09:31:00"
    assert_the_straight_book(resumed, straight)
    assert resumed["folder"] == straight["folder"]
