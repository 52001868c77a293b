"""The C++ sources: a host result checked by hand, where the pending error tells a failure from an answer, says so
with a `// by hand:` comment on the check's line or just above it, so every such place can be found and read."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SOURCES = sorted(p for folder in ("quorvel", "native") for p in (ROOT / folder).rglob("*.[ch]pp"))
# Where a result is told apart from a failure by hand: the pending error asked for, or matched by kind.
ASKS_THE_ERROR = re.compile(r"PyErr_Occurred\(\)|PyErr_ExceptionMatches\(")
MARK = "// by hand:"


def unmarked(lines):
    """Numbers of the lines that ask for the pending error with no mark on them or on the three lines above (a
    check may run over a few lines)."""
    found = []
    for number, line in enumerate(lines, 1):
        near = lines[max(0, number - 4):number]
        if ASKS_THE_ERROR.search(line.split("//")[0]) and not any(MARK in text for text in near):
            found.append(number)
    return found


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: str(p.relative_to(ROOT)))
def test_every_check_by_hand_is_marked(source):
    lines = source.read_text(encoding="utf-8").splitlines()
    assert [f"{n}: {lines[n - 1].strip()}" for n in unmarked(lines)] == []


@pytest.mark.parametrize("code, marked", [
    (["PyObject* v = PyDict_GetItemWithError(d, k);",
      "if (!v && PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key"], True),
    (["// by hand: -1.0 is also a value", "if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();"], True),
    (["if (!v && PyErr_Occurred()) throw py::error_already_set();"], False),
    (["if (PyErr_ExceptionMatches(PyExc_TypeError)) PyErr_Clear();  // unhashable"], False),
], ids=["mark on the line", "mark above", "no mark", "a comment without the mark"])
def test_the_walk_tells_a_marked_check_from_an_unmarked_one(code, marked):
    assert (unmarked(code) == []) is marked
