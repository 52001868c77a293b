"""What a power cut could lose: every rename a step or an attributes write depends on is preceded by a flush of
what it moves, and followed by a flush of the folder that holds it; a failed flush of a folder is the write's
error, unless the file system cannot flush a folder at all. Seen through a preloaded library that logs and fails
the system calls (tests/support/fs_calls.c), in processes of their own."""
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
