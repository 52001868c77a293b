"""A thread the host ends inside the helpers' C++ (native/qv/thread_end.hpp), driven through the probe module.

When the main thread ends, the host ends each daemon thread still running where it next asks for the GIL; up to 3.13
it does so by unwinding the thread's stack. The process must then end as if the thread were Python's alone: exit
status 0, nothing on stderr (no "exception not rethrown", no "terminate called", no crash of the collector)."""
import threading

import pytest

import _qv_probe as probe

GUARD = 20  # seconds: a hang guard, never a measure


# ---- the unwind goes on through each helper -------------------------------------------------------------------

@pytest.mark.parametrize("helper", ["set_error_from_current_exception", "current_exception_as_error",
                                    "pass_on_unless_ordinary", "on_thread_end", "host_call"])
def test_a_thread_ended_by_unwinding_goes_on_through_the_helper_to_its_start(run_python, helper):
    # A thread the host is not finalising for (here one ended by pthread_exit from C++) is not held: its unwind is
    # handed on. A helper that kept it would abort the process, so each runs in a process of its own.
    done = run_python(f"import _qv_probe\nprint(_qv_probe.ended_through({helper!r}))", check=False)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "True\n")


# ---- the main thread ends while a daemon thread is inside a helper ----------------------------------------------

MAIN_ENDS = """
import threading, time
import _qv_probe as probe

entered = threading.Event()

def forever(*args, **kwargs):
    entered.set()
    while True:
        time.sleep(0.001)  # asks for the GIL again every millisecond, so it is met as the host ends

class Endless:
    append = staticmethod(forever)

class Noted:
    # A manager and a file whose exit would run Python code on a thread the host no longer lets run.
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        print("__exit__ ran", flush=True)

    def close(self):
        print("close ran", flush=True)

def inside():
{form}

threading.Thread(target=inside, daemon=True).start()
assert entered.wait({guard})
print("main ends", flush=True)
"""

FORMS = {
    "a call made through native/qv": "probe.call_with_keyword(forever, 1, 2)",
    "a method's body (a fast function)": "probe.Sample().relay(forever)",
    "a function wrapper's call": "probe.counted(forever)()",
    "a loop form's shared part": "probe.prepared = Endless()\n    probe.Looped().bump(1)",
    "a catch of ordinary errors": "probe.ordinary_passed_on(forever)",
    "a with block": "probe.with_context(Noted(), forever)",
    "a file used and closed": "probe.closing_file(Noted(), forever)",
    "a lazy iterator's step": "next(probe.lazy_iterator(forever))",
    "a wait without the GIL": "entered.set()\n    while True:\n        probe.wait_without_gil(0.001)",
}


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_the_process_ends_with_its_main_thread_while_a_daemon_thread_is_inside(run_python, form):
    done = run_python(MAIN_ENDS.format(form="    " + form, guard=GUARD), check=False)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "main ends\n")


# ---- work without the GIL ---------------------------------------------------------------------------------------

def test_work_without_the_gil_lets_other_threads_run_until_it_ends():
    outcome = []
    waiter = threading.Thread(target=lambda: outcome.append(probe.wait_without_gil(GUARD)))
    waiter.start()
    # Only while the waiter has let the GIL go can this thread see it waiting and wake it; were the GIL kept,
    # the waiter would wait out its time and answer False.
    while probe.without_gil_waiting() == 0:
        assert waiter.is_alive()
    probe.wake_without_gil_waiters()
    waiter.join(GUARD)
    assert outcome == [True]


def test_work_without_the_gil_that_fails_gives_the_gil_back_with_its_error():
    with pytest.raises(IndexError, match="past the last bar"):
        probe.without_gil_failing("past the last bar")
