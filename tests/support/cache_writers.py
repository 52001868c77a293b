"""Helpers for the tests of the caches fetched from the data service: a fixed clock and constructions run in
fresh interpreters (signed in at the loopback double), to race two writers or to kill one half-way."""
import datetime
import os
import pathlib
import subprocess
import sys
import textwrap
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


class Recorder:
    """A `process_fn` that answers `answer` and records its calls as (args, kwargs)."""

    def __init__(self, answer):
        self.answer, self.calls = answer, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer


def leftovers(path):
    """What else lies beside the cache at `path` (scratch files of a writer, for instance)."""
    return sorted(set(os.listdir(os.path.dirname(path))) - {os.path.basename(path)})


def fail_fetch(tv_api, data_service, operation, signed_in, reply):
    """Scripts a failing `operation` (signing in first when asked)."""
    if signed_in:
        tv_api.login("user", "secret")
    data_service.answer(operation, reply)


# (signed in, reply, APIException text) of fetches that fail
FAILED_FETCHES = [
    (True, "error 500", "service down"),
    (False, "no login", "账号未登录, 请先登录!"),
]


def fix_today(monkeypatch, day):
    """`time.time()` answers noon of `day` (a date) in local time."""
    noon = time.mktime(datetime.datetime.combine(day, datetime.time(12)).timetuple())
    monkeypatch.setattr(time, "time", lambda: noon)


def writer_script(construct, fsize_limit=None, wait_for=None, ready=None, survive_limit=False):
    """A snippet that signs in, optionally waits until every file in `wait_for` exists (after creating
    `ready`), optionally caps the size of any file it writes (the kernel kills it with SIGXFSZ when a write
    goes past; with `survive_limit` the write fails with OSError instead), then runs `construct` and prints its
    result."""
    return textwrap.dedent(f"""
        import os, resource, signal, time
        from quorvel.mod.talvo.utils.tvrpc import tv_api
        tv_api.login("user", "secret")
        ready, wait_for = {ready!r}, {wait_for!r}
        if ready:
            open(ready, "w").close()
        while wait_for and not all(os.path.exists(p) for p in wait_for):
            time.sleep(0.01)
        # The interpreter ignores SIGXFSZ at start-up; the default action kills.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN if {survive_limit!r} else signal.SIG_DFL)
        limit = {fsize_limit!r}
        if limit:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        print(repr({construct}))
    """)


def start_writer(script, base_url, home):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "build" / "stage"), str(ROOT / "platform")])
    env["HOME"] = str(home)
    env["QUORVEL_URL"] = base_url
    return subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)


def run_writers(scripts, base_url, home):
    """Starts every script at once and waits for all; returns (returncode, stdout, stderr) per script."""
    running = [start_writer(script, base_url, home) for script in scripts]
    results = []
    for process in running:
        out, err = process.communicate(timeout=120)
        results.append((process.returncode, out, err))
    return results
