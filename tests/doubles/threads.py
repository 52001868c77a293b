"""Hang guards for tests that run threads: a call or a join that should end at once, bounded."""
import queue
import threading

import pytest

GUARD = 20.0  # seconds after which something that should end at once is taken as hung


def bounded(fn, *args, timeout=GUARD, **kwargs):
    """Run `fn` on a helper thread and return its result or raise its error; fail if it has not ended in time
    (a hang guard, not a speed check)."""
    outcome = {}

    def body():
        try:
            outcome["value"] = fn(*args, **kwargs)
        except BaseException as error:  # handed back to the test
            outcome["error"] = error

    worker = threading.Thread(target=body, daemon=True)
    worker.start()
    worker.join(timeout)
    if worker.is_alive():
        pytest.fail("{} did not return within {} s".format(getattr(fn, "__name__", fn), timeout))
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


def join(thread, timeout=GUARD):
    thread.join(timeout)
    assert not thread.is_alive(), "thread {} still running".format(thread.name)


def threads_named(part):
    return [t for t in threading.enumerate() if part in t.name]


def drain(q):
    items = []
    while True:
        try:
            items.append(q.get_nowait())
        except queue.Empty:
            return items
