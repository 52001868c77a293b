"""Iterators whose steps run native code behave as generators when they are pulled while a step runs.

Each case runs in its own interpreter with a time-out, so a crash or a hang fails the case instead of the run.
The "host generator" rows run the same script over a Python generator: what the native iterators do is what the
host does.
"""
import json

import pytest

PULL_AGAIN = """
import json, threading
inner = []

def pull_again():
    try:
        next(it)
        inner.append("pulled")
    except ValueError as error:
        inner.append(type(error).__name__ + ": " + str(error))
"""

REPORT = """
print(json.dumps({"inner": inner, "outer": len(list(it))}))
"""

RUN = """
from tvquant.testing import install_environment
from quorvel.mod.stock.model import Instrument
env = install_environment(instruments=[Instrument({"order_book_id": c, "symbol": c, "type": "stock"})
                                       for c in ("A", "B", "C")])
env.universe = ["A", "B", "C"]
"""

# A walk over the bar map whose instrument lookups, made inside each step, call pull_again().
BAR_MAP_WALK = RUN + """
from quorvel.mod.stock.bar import BarMap
bars = BarMap(env.data_proxy, "1d")
lookup = env.data_proxy.instruments
def instruments(key):
    pull_again()
    return lookup(key)
env.data_proxy.instruments = instruments
it = bars.{method}()
"""

# Each case builds `it` so that its steps call pull_again() once, from inside the step.
REENTRANT_CASES = {
    "host generator": """
def host():
    for value in range(3):
        if value == 0:
            pull_again()
        yield value
it = host()
""",
    "probe": """
import _qv_probe
values = iter(range(3))
def step():
    value = next(values, None)
    if value == 0:
        pull_again()
    return value
it = _qv_probe.lazy_iterator(step)
""",
    "bar map items": BAR_MAP_WALK.replace("{method}", "items"),
    "bar map values": BAR_MAP_WALK.replace("{method}", "values"),
    "paper event source": """
import datetime
from tvquant.testing import install_environment
from quorvel.mod.stock_paper.paper_event_feed import SimulateEventSource
env = install_environment(current_dt="2024-01-03 09:31", start_date="2024-01-03", end_date="2024-01-05")

class Broker(object):
    @property
    def is_running_before(self):
        pull_again()
        return True

class Bars(object):
    def update_dt(self, dt):
        pass

env.broker, env.bar_dict = Broker(), Bars()
it = SimulateEventSource(env).events(datetime.date(2024, 1, 3), datetime.date(2024, 1, 5), "1d")
""",
    "mixed positions keys": """
import types
from tvquant.testing import install_environment
from quorvel.mod.stock.portfolio import MixedPositions
install_environment()

class Held(object):
    def keys(self):
        pull_again()
        return ["B", "A"]

it = iter(MixedPositions({"STOCK": types.SimpleNamespace(positions=Held())}))
""",
    "mixed positions items": """
import types
from tvquant.testing import install_environment
from quorvel.mod.stock.portfolio import MixedPositions
install_environment()

class Held(object):
    def items(self):
        pull_again()
        return [("B", 2), ("A", 1)]

it = MixedPositions({"STOCK": types.SimpleNamespace(positions=Held())}).items()
""",
}

REENTRANT_OUTER = {"host generator": 3, "probe": 3, "bar map items": 3, "bar map values": 3,
                   "paper event source": 1, "mixed positions keys": 2, "mixed positions items": 2}


@pytest.mark.parametrize("case", list(REENTRANT_CASES))
def test_a_pull_from_inside_a_step_is_refused_and_the_step_finishes(run_python, case):
    result = run_python(PULL_AGAIN + REENTRANT_CASES[case] + REPORT)
    report = json.loads(result.stdout)
    assert report["inner"] and set(report["inner"]) == {"ValueError: generator already executing"}
    assert report["outer"] == REENTRANT_OUTER[case]


# Each case builds `it` so that its first step waits, without the interpreter lock, until `tried` is set.
BLOCKING_CASES = {
    "host generator": """
def host():
    started.set()
    tried.wait(10)
    yield from range(3)
it = host()
""",
    "probe": """
import _qv_probe
values = iter(range(3))
def step():
    started.set()
    tried.wait(10)
    return next(values, None)
it = _qv_probe.lazy_iterator(step)
""",
    "bar map values": RUN + """
from quorvel.mod.stock.bar import BarMap
bars = BarMap(env.data_proxy, "1d")
lookup = env.data_proxy.instruments
def instruments(key):
    started.set()
    tried.wait(10)
    return lookup(key)
env.data_proxy.instruments = instruments
it = bars.values()
""",
}

FROM_TWO_THREADS = """
import json, threading
started, tried = threading.Event(), threading.Event()
other = []
""" + "{case}" + """
def pull_from_another_thread():
    started.wait(10)
    try:
        next(it)
        other.append("pulled")
    except ValueError as error:
        other.append(str(error))
    finally:
        tried.set()

thread = threading.Thread(target=pull_from_another_thread)
thread.start()
first = next(it)
thread.join(10)
print(json.dumps({"other": other, "rest": len(list(it))}))
"""


@pytest.mark.parametrize("case", list(BLOCKING_CASES))
def test_a_pull_from_another_thread_while_a_step_runs_is_refused(run_python, case):
    result = run_python(FROM_TWO_THREADS.replace("{case}", BLOCKING_CASES[case]))
    assert json.loads(result.stdout) == {"other": ["generator already executing"], "rest": 2}
