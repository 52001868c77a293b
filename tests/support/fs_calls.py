"""The system-call logger of the tests (fs_calls.c): built once per session, preloaded into a process of its
own, its log read back as (call, path, second path) triples in the order the calls were made."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PYTHON_PATH = os.pathsep.join([str(ROOT / "build" / "stage"), str(ROOT / "platform")])


@pytest.fixture(scope="session")
def fs_calls(tmp_path_factory):
    """The logger's shared library."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the system-call logger")
    library = tmp_path_factory.mktemp("fs_calls") / "fs_calls.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(ROOT / "tests" / "support" / "fs_calls.c"),
                    "-ldl"], check=True)
    return library


def run_logged(library, code, *args, home, **env):
    """Runs `code` with `args` in a fresh interpreter with the logger preloaded and HOME at `home`; the code sets
    FS_CALLS_LOG itself when only a part of it is to be logged, or `env` gives it."""
    return subprocess.run([sys.executable, "-c", code] + [str(a) for a in args], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, PYTHONPATH=PYTHON_PATH, HOME=str(home),
                                                LD_PRELOAD=str(library), **env))


def logged_calls(log):
    return [tuple(line.split("\t")[:3]) for line in pathlib.Path(log).read_text().splitlines()]


def layout(folder):
    """The relative paths of everything under `folder`, folders ending with "/"."""
    found = []
    for top, folders, files in os.walk(folder):
        relative = os.path.relpath(top, folder)
        prefix = "" if relative == "." else relative + "/"
        found += [prefix + name + "/" for name in folders] + [prefix + name for name in files]
    return sorted(found)


def assert_flushed_deepest_first(calls, before, tree, entries):
    """Every one of `entries` (relative paths as `layout` gives them) under the folder `tree`, and `tree` itself,
    was flushed before the call at index `before`; each folder after everything in it, `tree` last."""
    flushed = {path: at for at, (call, path, _) in enumerate(calls[:before]) if call == "fsync"}
    paths = {entry: tree + "/" + entry.rstrip("/") for entry in entries}
    missing = [path for path in [tree, *paths.values()] if path not in flushed]
    assert missing == [], (missing, calls[:before])
    for entry, path in paths.items():
        assert flushed[path] < flushed[tree], (entry, calls[:before])
        if entry.endswith("/"):
            inside = [paths[other] for other in entries if other != entry and other.startswith(entry)]
            assert all(flushed[other] < flushed[path] for other in inside), (entry, calls[:before])
