"""Flushing what a rename depends on: qv::flush_file and qv::flush_tree, seen through the preloaded system-call
logger (tests/support/fs_calls.c) in processes of their own."""
import json
import os

import pytest

from support.fs_calls import assert_flushed_deepest_first, layout, logged_calls, run_logged

FLUSH = """
import json, os, sys
import _qv_probe as probe
os.environ["FS_CALLS_LOG"] = sys.argv[1]
try:
    getattr(probe, sys.argv[2])(sys.argv[3])
    print(json.dumps("flushed"))
except OSError as error:
    print(json.dumps([type(error).__name__, error.errno, error.filename]))
"""


def flush(fs_calls, tmp_path, helper, path, **env):
    log = tmp_path / "calls"
    done = run_logged(fs_calls, FLUSH, log, helper, path, home=tmp_path, **env)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout), (logged_calls(log) if log.exists() else [])


def test_a_tree_is_flushed_file_by_file_and_folder_by_folder_deepest_first(fs_calls, tmp_path):
    tree = tmp_path / "built"
    (tree / "meta").mkdir(parents=True)
    (tree / "data" / "deeper").mkdir(parents=True)
    (tree / "empty").mkdir()
    for name in ("__attrs__", "meta/sizes", "meta/storage", "data/__0.blp", "data/deeper/__1.blp"):
        (tree / name).write_bytes(b"chunk")
    outside = tmp_path / "outside"
    outside.write_bytes(b"x")
    os.symlink(outside, tree / "data" / "link")
    outcome, calls = flush(fs_calls, tmp_path, "flush_tree", tree)
    assert outcome == "flushed"
    entries = [entry for entry in layout(tree) if entry != "data/link"]
    assert_flushed_deepest_first(calls, len(calls), str(tree), entries)
    # the link itself is neither followed nor flushed, and the tree's folder is the last call
    assert ("fsync", str(outside), "") not in calls and calls[-1] == ("fsync", str(tree), "")


@pytest.mark.parametrize("failure, fails", [("EIO", True), ("EINVAL", False)])
def test_a_failed_folder_flush_fails_the_tree_unless_the_folder_cannot_be_flushed(fs_calls, tmp_path, failure,
                                                                                     fails):
    tree = tmp_path / "built"
    (tree / "data").mkdir(parents=True)
    (tree / "data" / "__0.blp").write_bytes(b"chunk")
    outcome, calls = flush(fs_calls, tmp_path, "flush_tree", tree, FS_CALLS_FAIL_FOLDER=failure)
    # the deepest folder is the first one flushed, and the one a failure names
    assert outcome == (["OSError", 5, str(tree / "data")] if fails else "flushed")
    assert ("fsync", str(tree / "data" / "__0.blp"), "") in calls


@pytest.mark.parametrize("helper", ["flush_file", "flush_tree"])
def test_a_missing_path_is_the_systems_error_naming_it(fs_calls, tmp_path, helper):
    outcome, calls = flush(fs_calls, tmp_path, helper, tmp_path / "missing")
    assert outcome == ["FileNotFoundError", 2, str(tmp_path / "missing")] and calls == []


def test_a_file_is_flushed(fs_calls, tmp_path):
    (tmp_path / "state").write_bytes(b"x")
    outcome, calls = flush(fs_calls, tmp_path, "flush_file", tmp_path / "state")
    assert (outcome, calls) == ("flushed", [("fsync", str(tmp_path / "state"), "")])
