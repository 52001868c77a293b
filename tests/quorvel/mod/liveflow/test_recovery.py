"""A paper or live run killed (SIGKILL) at any point of a step and started again with recovery, and two runs of
one name at once: each in processes of their own (tests/support/paper_run.py), with a time-out."""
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

    assert (resumed["cash"], resumed["positions"], resumed["total_value"]) == \
        (straight["cash"], straight["positions"], straight["total_value"])
    assert without_ids(resumed["trade_logs"]) == without_ids(straight["trade_logs"])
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
