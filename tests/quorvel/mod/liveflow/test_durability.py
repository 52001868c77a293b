"""What a power cut could lose: every rename a step or an attributes write depends on is preceded by a flush of
what it moves, and followed by a flush of the folder that holds it; a failed flush of a folder is the write's
error, unless the file system cannot flush a folder at all. Seen through a preloaded library that logs and fails
the system calls (tests/support/fs_calls.c), in processes of their own."""
import pathlib

import pytest

from support.fs_calls import logged_calls, run_logged

STEP = """
import os, sys, types
import pandas as pd
from quorvel.mod.talvo.utils import paths
paths.User.user_id = "tester"
from quorvel.mod.liveflow import liveflow
from tvquant.utils.persisit_helper import DiskPersistProvider

def run(config, source_code=None):
    store = DiskPersistProvider(config["mod"]["liveflow"]["persist_path"])
    store.store("portfolio", b"{}")
    store.store("broker", b"{}")
liveflow.main = types.SimpleNamespace(run=run)
service = liveflow.LiveflowService("STOCK", "MINUTE", None, None, "run1", "", 1, None)
service.gen_mod_config = lambda cfg, market, capital, source_code=None: cfg
dt = pd.Timestamp("2024-06-04 09:31:00")
os.environ["FS_CALLS_LOG"] = sys.argv[1]  # the step alone, not the construction
service.run_one(dt, service.get_task_async(dt))
"""

# A live run's second step logs a fill and then returns, raises, is interrupted or is killed (`os._exit`);
# "restarted" is the start after the kill, which settles the step. Only what the second step (or the restart)
# does is logged.
SETTLE = """
import os, sys, types
import pandas as pd
from quorvel.mod.talvo.utils import paths
paths.User.user_id = "tester"
from quorvel.mod.liveflow import liveflow
from tvquant.utils.persisit_helper import DiskPersistProvider

how, log = sys.argv[1], sys.argv[2]
first, second = pd.Timestamp("2024-06-04 09:31:00"), pd.Timestamp("2024-06-04 09:32:00")

def run(config, source_code=None):
    folder = config["mod"]["liveflow"]["persist_path"]
    store = DiskPersistProvider(folder)
    store.store("portfolio", b"{}")
    store.store("broker", b"{}")
    if config["base"]["current_dt"] != second:
        return
    with open(os.path.join(folder, "trade_logs"), "a") as fh:
        fh.write('{"dt": "2024-06-04 09:32:00", "quantity": 100}\\n')
    if how == "raised":
        raise ValueError("the strategy failed after its fill")
    if how == "interrupted":
        raise KeyboardInterrupt()
    if how == "killed":
        os._exit(9)
liveflow.main = types.SimpleNamespace(run=run)

def service():
    made = liveflow.LiveflowService("STOCK", "MINUTE", None, None, "run1", "", 1, None, trade_api=object())
    made.gen_mod_config = lambda cfg, market, capital, source_code=None: cfg
    return made

if how == "restarted":
    os.environ["FS_CALLS_LOG"] = log
    service()
    sys.exit(0)
live = service()
live.run_one(first, live.get_task_async(first))
os.environ["FS_CALLS_LOG"] = log
try:
    live.run_one(second, live.get_task_async(second))
except (ValueError, KeyboardInterrupt):
    pass
"""

WRITE = """
import sys
from quorvel.mod.liveflow.liveflow import JSONAttrs
try:
    JSONAttrs(sys.argv[1])["a"] = 1
    print("written")
except OSError as error:
    print("failed", error.errno)
"""


def test_a_steps_renames_follow_the_flushes_they_depend_on(fs_calls, tmp_path):
    log = tmp_path / "calls"
    done = run_logged(fs_calls, STEP, log, home=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    folder = str(tmp_path / ".tvquant" / "users" / "tester" / "persist" / "run1")
    step, committed, old = folder + "/.step", folder + "/.step.commit", folder + "/.step.old"
    calls = logged_calls(log)

    def at(call):
        assert call in calls, calls
        return calls.index(call)

    commit = at(("rename", step, committed))
    # the state files and the step folder's own entries are on disk before the commit's rename
    for name in ("portfolio", "broker"):
        assert any(c == ("fsync", f"{step}/{name}", "") for c in calls[:commit])
    assert ("fsync", step, "") in calls[:commit]
    # then the commit itself, the moves into the run's folder, and only then the committed folder goes aside
    moved = at(("rename", committed + "/portfolio", folder + "/portfolio"))
    aside = at(("rename", committed, old))
    assert ("fsync", folder, "") in calls[commit:moved]
    assert ("fsync", folder, "") in calls[moved:aside]


@pytest.mark.parametrize("failure, outcome", [("EIO", "failed 5"), ("EINVAL", "written")])
def test_a_failed_folder_flush_fails_the_write_unless_the_folder_cannot_be_flushed(fs_calls, tmp_path, failure,
                                                                                     outcome):
    done = run_logged(fs_calls, WRITE, tmp_path / "attrs", home=tmp_path, FS_CALLS_FAIL_FOLDER=failure)
    assert done.stdout.strip() == outcome, done.stderr[-3000:]
    # the content reached its file either way: only the durability of its name is in doubt
    assert (tmp_path / "attrs").read_text() == '{"a": 1}'


# (how the step ends, the folder its lines come from when it is renamed aside)
ENDS = [("returned", ".step.commit"), ("raised", ".step.commit"), ("interrupted", ".step"), ("restarted", ".step")]


@pytest.mark.parametrize("how, source", ENDS, ids=[h for h, _ in ENDS])
def test_a_steps_fill_lines_are_flushed_with_their_folder_before_the_step_goes(fs_calls, tmp_path, how, source):
    log = tmp_path / "calls"
    if how == "restarted":
        killed = run_logged(fs_calls, SETTLE, "killed", log, home=tmp_path)
        assert killed.returncode == 9, killed.stderr[-3000:]
    done = run_logged(fs_calls, SETTLE, how, log, home=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    folder = str(tmp_path / ".tvquant" / "users" / "tester" / "persist" / "run1")
    calls = logged_calls(log)
    aside = calls.index(("rename", f"{folder}/{source}", f"{folder}/.step.old"))
    # the lines appended to the run's trade log, the log flushed, then its folder, then the step renamed aside
    appended = max(i for i, c in enumerate(calls[:aside]) if c == ("fsync", f"{folder}/trade_logs", ""))
    assert ("fsync", folder, "") in calls[appended:aside], calls
    lines = pathlib.Path(folder, "trade_logs").read_text().splitlines()
    assert lines == ['{"dt": "2024-06-04 09:32:00", "quantity": 100}']  # once
