"""quorvel.mod.talvo.data._cal_search: bisection over ascending time keys in every container the readers pass:
numpy arrays of one and two dimensions, bcolz tables on disk spanning several chunks, and any table indexed by
[row, 0]."""
import os

import bcolz
import numpy as np
import pytest

from quorvel.mod.talvo.data import _cal_search as cs


class RowTable:
    """A table that is not an array: a length, `ndim` and cells [row, 0], recording the rows it was asked for."""

    def __init__(self, keys, ndim=2):
        self.keys = list(keys)
        self.ndim = ndim
        self.read = []

    def __len__(self):
        return len(self.keys)

    def __getitem__(self, index):
        row = index[0] if isinstance(index, tuple) else index
        self.read.append(row)
        if self.ndim == 2 and not isinstance(index, tuple):
            raise TypeError("a row table is read by [row, 0]")
        return self.keys[row]


def numpy_1d(keys, dtype, tmp_path):
    return np.array(keys, dtype=dtype)


def numpy_2d(keys, dtype, tmp_path):
    table = np.full((len(keys), 3), 7, dtype=dtype)
    table[:, 0] = keys
    return table


def bcolz_2d(keys, dtype, tmp_path):
    # Two rows a chunk: the keys span several chunks.
    made = bcolz.carray(numpy_2d(keys, dtype, tmp_path), rootdir=str(tmp_path / "table"), chunklen=2, mode="w")
    made.flush()
    return bcolz.open(str(tmp_path / "table"), mode="r")


def bcolz_1d(keys, dtype, tmp_path):
    made = bcolz.carray(np.array(keys, dtype=dtype), rootdir=str(tmp_path / "keys"), chunklen=2, mode="w")
    made.flush()
    return bcolz.open(str(tmp_path / "keys"), mode="r")


def row_table(keys, dtype, tmp_path):
    return RowTable(np.array(keys, dtype=dtype).tolist())


CONTAINERS = [numpy_1d, numpy_2d, bcolz_2d, bcolz_1d, row_table]
DTYPES = ["int64", "float64"]


@pytest.fixture(params=[(c, d) for c in CONTAINERS for d in DTYPES], ids=lambda p: f"{p[0].__name__}-{p[1]}")
def make(request, tmp_path):
    build, dtype = request.param
    return lambda keys: build(keys, dtype, tmp_path)


DUPLICATE_KEYS = [10, 20, 20, 30]


@pytest.mark.parametrize("value, get, nxt, previous", [
    (5, -1, 0, None), (10, 0, 1, None), (15, 0, 1, 0), (20, 2, 3, 0), (30, 3, 4, 2), (35, 3, 4, 3),
])
def test_divider_searches_land_on_the_ends_of_equal_runs(make, value, get, nxt, previous):
    keys = make(DUPLICATE_KEYS)
    assert cs.get_divider_fdx(keys, value) == get
    assert cs.next_divider_fdx(dividers=keys, minute_val=value) == nxt
    if previous is None:
        with pytest.raises(ValueError, match=r"^Cannot go earlier in calendar!$"):
            cs.previous_divider_fdx(keys, value)
    else:
        assert cs.previous_divider_fdx(keys, value) == previous


@pytest.mark.parametrize("value, offset, match_plus, expected", [
    (20, -1, -1, 0), (20, 0, 0, 1), (20, 1, 1, 2),
    (25, -1, -1, 1), (25, 0, 0, 1), (25, 1, 1, 2),
    (5, -1, -1, 0), (5, 0, 0, 0), (5, 1, 1, 0), (5, 2, 2, 1),
    (35, 1, 1, 3),
    (20, 0, 5, 6), (25, 0, 5, 1),
])
def test_ensure_divider_counts_from_the_key_in_force(make, value, offset, match_plus, expected):
    assert cs.ensure_divider_fdx(make([10, 20, 30]), value, offset, match_plus) == expected


@pytest.mark.parametrize("offset, match_plus", [(-3, -3), (0, 0), (1, 7), (5, -2)])
def test_an_empty_container_has_no_key_to_stand_on(make, offset, match_plus):
    keys = make([])
    assert cs.get_divider_fdx(keys, 10) == -1
    assert cs.next_divider_fdx(keys, 10) == 0
    with pytest.raises(ValueError, match=r"^Cannot go earlier in calendar!$"):
        cs.previous_divider_fdx(keys, 10)
    assert cs.ensure_divider_fdx(keys, 10, offset, match_plus) == 0


# 1.6e18 is a double; the integers beside it are not and round onto it.
ROUNDED = 1_600_000_000_000_000_000
assert float(ROUNDED - 1) == float(ROUNDED + 1) == 1.6e18


@pytest.mark.parametrize("container", [numpy_1d, numpy_2d, bcolz_2d, row_table])
@pytest.mark.parametrize("value", [1.6e18, np.float64(1.6e18)], ids=["float", "np.float64"])
def test_integer_keys_one_nanosecond_around_a_float_value_are_told_apart(container, value, tmp_path):
    keys = container([ROUNDED - 1, ROUNDED + 1], "int64", tmp_path)
    assert cs.get_divider_fdx(keys, value) == 0
    assert cs.next_divider_fdx(keys, value) == 1
    assert cs.previous_divider_fdx(keys, value) == 0
    # Not an exact hit: between the keys, offset 1 is the key after the value.
    assert cs.ensure_divider_fdx(keys, value, 1, 9) == 1


@pytest.mark.parametrize("container", CONTAINERS)
@pytest.mark.parametrize("delta, get, previous, ensure", [(-1, -1, None, 0), (0, 0, None, 9), (1, 0, 0, 1)])
def test_integer_values_one_nanosecond_around_a_float_key(container, delta, get, previous, ensure, tmp_path):
    keys = container([1.6e18], "float64", tmp_path)
    value = np.int64(ROUNDED + delta)
    assert cs.get_divider_fdx(keys, value) == get
    assert cs.get_divider_fdx(keys, int(value)) == get
    if previous is None:
        with pytest.raises(ValueError, match="Cannot go earlier"):
            cs.previous_divider_fdx(keys, value)
    else:
        assert cs.previous_divider_fdx(keys, value) == previous
    assert cs.ensure_divider_fdx(keys, value, 1, 9) == ensure


def test_a_table_and_the_array_of_its_column_0_give_the_same_positions(tmp_path):
    keys = [3, 3, 8, 13, 21, 21, 21, 34, 55, 89]
    table = bcolz_2d(keys, "float64", tmp_path)
    column = np.array(keys, dtype="int64")
    for value in range(0, 95):
        for search in (cs.get_divider_fdx, cs.next_divider_fdx):
            assert search(table, value) == search(column, value)
        for offset in (-2, -1, 0, 1, 2):
            assert cs.ensure_divider_fdx(table, value, offset, offset) == cs.ensure_divider_fdx(
                column, value, offset, offset)


@pytest.mark.parametrize("chunklen", [1, 3, 4, 11, 64], ids=lambda n: f"chunklen-{n}")
def test_runs_across_chunk_boundaries_and_a_partial_last_chunk_give_the_column_positions(chunklen, tmp_path):
    # 11 keys: runs of equal keys that cross chunk boundaries, and (but for chunklen 1 and 11) a partial last chunk
    # kept in memory once the table is opened.
    keys = [3, 3, 3, 8, 13, 21, 21, 21, 21, 34, 55]
    made = bcolz.carray(numpy_2d(keys, "float64", tmp_path), rootdir=str(tmp_path / "t"), chunklen=chunklen,
                        mode="w")
    made.flush()
    table = bcolz.open(str(tmp_path / "t"), mode="r")
    column = np.array(keys, dtype="int64")
    for value in [v + d for v in range(0, 60) for d in (0, 0.5)]:
        for search in (cs.get_divider_fdx, cs.next_divider_fdx):
            assert search(table, value) == search(column, value), (search, value)
        if value > 3:
            assert cs.previous_divider_fdx(table, value) == cs.previous_divider_fdx(column, value), value
        for offset in (-2, -1, 0, 1, 2):
            assert cs.ensure_divider_fdx(table, value, offset, offset) == cs.ensure_divider_fdx(
                column, value, offset, offset), (value, offset)


@pytest.mark.parametrize("damage", ["overwritten", "padded"])
def test_a_damaged_chunk_of_an_opened_table_raises_naming_the_table_and_the_chunk(tmp_path, damage):
    table = bcolz_2d([10, 20, 30, 40, 50], "float64", tmp_path)
    chunk = tmp_path / "table" / "data" / "__0.blp"
    if damage == "overwritten":
        with open(chunk, "r+b") as f:
            f.seek(16)
            f.write(b"\xff" * 16)
    else:
        # The chunk's own bytes intact, then padding its header does not count: read within the header's bound,
        # it would still answer, from a file that is not what the table wrote.
        os.truncate(chunk, chunk.stat().st_size + 4096)
    assert cs.get_divider_fdx(table, 45) == 3            # chunk 0 is not needed here
    with pytest.raises(OSError) as raised:
        cs.get_divider_fdx(table, 15)
    assert str(raised.value).startswith(f"cannot read the table at {tmp_path / 'table'}: chunk file {chunk}: ")


@pytest.mark.parametrize("search, lo, hi, expected", [
    (cs.bisect_right, 0, None, 3), (cs.bisect_left, 0, None, 1),
    (cs.bisect_right, 2, None, 3), (cs.bisect_left, 2, None, 2),
    (cs.bisect_right, 0, 2, 2), (cs.bisect_left, 0, 1, 1),
])
def test_bisections_within_bounds(search, lo, hi, expected):
    table = numpy_2d([10, 20, 20, 30], "int64", None)
    assert search(table, 20, lo, hi) == expected
    assert search(a=table, x=20, lo=lo, hi=hi) == expected


def test_bisection_reads_only_the_cells_it_compares():
    table = RowTable(range(0, 1024 * 10, 10))
    assert cs.bisect_right(table, 5000) == 501
    assert len(table.read) <= 11
    assert cs.bisect_right(table, 5, 5, 3) == 5 and len(table.read) <= 11


@pytest.mark.parametrize("search", [cs.bisect_right, cs.bisect_left])
def test_a_negative_lo_is_refused_before_anything_else(search):
    with pytest.raises(ValueError, match=r"^lo must be non-negative$"):
        search(RowTable([]), 1, -1, 0)


def test_container_errors_pass_unchanged():
    with pytest.raises(AttributeError):
        cs.get_divider_fdx([10, 20], 15)
    with pytest.raises(AttributeError):
        cs.ensure_divider_fdx([10, 20], 15, 0, 0)
    with pytest.raises(TypeError):
        cs.get_divider_fdx(np.array([10, 20]), "15")
    # A hi past the rows reads a row that is not there.
    with pytest.raises(IndexError):
        cs.bisect_right(np.array([[10], [20]]), 25, 0, 5)


class Untold(Exception):
    """What the objects below raise when asked what they are."""


class Unclassifiable:
    """A value, or a table of cells [row, 0], whose class cannot be read: every isinstance test of it raises."""
    ndim = 2

    @property
    def __class__(self):
        raise Untold("no class to tell")

    def __len__(self):
        return 2

    def __getitem__(self, index):
        return 10 * index[0]


class UnreadableFloat(np.float32):
    def __float__(self):
        raise Untold("no float to tell")


class UnreadableInteger(np.int64):
    def __index__(self):
        raise Untold("no integer to tell")


SEARCHES = [
    lambda keys, value: cs.get_divider_fdx(keys, value),
    lambda keys, value: cs.next_divider_fdx(keys, value),
    lambda keys, value: cs.previous_divider_fdx(keys, value),
    lambda keys, value: cs.ensure_divider_fdx(keys, value, 1, 0),
    lambda keys, value: cs.bisect_right(keys, value),
    lambda keys, value: cs.bisect_left(keys, value),
]


@pytest.mark.parametrize("search", SEARCHES, ids=["get", "next", "previous", "ensure", "bisect_right", "bisect_left"])
@pytest.mark.parametrize("make_value", [Unclassifiable, lambda: UnreadableFloat(15), lambda: UnreadableInteger(15)],
                         ids=["class", "float", "integer"])
@pytest.mark.parametrize("container", [numpy_2d, bcolz_2d, row_table])
def test_an_error_of_a_value_being_told_apart_reaches_the_caller(search, make_value, container, tmp_path):
    keys = container([10, 20, 30], "int64", tmp_path)
    with pytest.raises(Untold):
        search(keys, make_value())


@pytest.mark.parametrize("search", SEARCHES, ids=["get", "next", "previous", "ensure", "bisect_right", "bisect_left"])
def test_an_error_of_a_container_being_told_apart_reaches_the_caller(search):
    with pytest.raises(Untold, match="^no class to tell$"):
        search(Unclassifiable(), 15)


def test_an_index_error_of_the_search_gives_the_first_row():
    # An empty second axis has no column 0.
    assert cs.ensure_divider_fdx(np.empty((3, 0)), 5, 1, 1) == 0


def test_keys_compared_by_the_host_when_they_are_not_numbers():
    days = np.array(["2024-01-02", "2024-01-03", "2024-01-05"], dtype="datetime64[ns]")
    assert cs.get_divider_fdx(days, np.datetime64("2024-01-04", "ns")) == 1
    assert cs.ensure_divider_fdx(days, np.datetime64("2024-01-03", "ns"), 0, 1) == 2


@pytest.mark.parametrize("dtype", ["int8", "int32", "uint16", "uint64", "float32"])
@pytest.mark.parametrize("shape", [numpy_1d, numpy_2d])
def test_narrower_and_unsigned_key_types(dtype, shape):
    keys = shape([10, 20, 20, 30], dtype, None)
    assert [cs.get_divider_fdx(keys, v) for v in (5, 10, 20, 25, 35)] == [-1, 0, 2, 2, 3]
    assert cs.previous_divider_fdx(keys, 20.5) == 2
    assert cs.ensure_divider_fdx(keys, 20, 0, 1) == 3


# A value whose comparison resizes the searched array in place (numpy allows it with refcheck=False, even while
# the array's buffer is held): the search must go on over the array as it now is, never over the freed block.
# The keys take 64 MiB, a block the allocator maps on its own and hands back to the system when it is freed.
RESIZING_COMPARISON = """
import numpy as np
from quorvel.mod.talvo.data import _cal_search as cs

ROWS = 1 << 23


class Resizing:
    \"\"\"Compares as `value`; its first comparison resizes `array` to `rows` rows.\"\"\"

    def __init__(self, array, value, rows):
        self.array, self.value, self.rows = array, value, rows

    def _resize(self):
        if self.rows is not None:
            shape = (self.rows,) + self.array.shape[1:]
            self.rows = None
            self.array.resize(shape, refcheck=False)

    def __lt__(self, other):
        self._resize()
        return self.value < other

    def __gt__(self, other):
        self._resize()
        return self.value > other


def keys(two_dimensional=True):
    array = np.arange(ROWS, dtype="int64")
    return array.reshape(ROWS, 1).copy() if two_dimensional else array


for name, search, two_dimensional in [("bisect_right", cs.bisect_right, True), ("bisect_left", cs.bisect_left, True),
                                      ("get_divider_fdx", cs.get_divider_fdx, False)]:
    for rows in (ROWS * 2, ROWS // 4):
        array = keys(two_dimensional)
        value = Resizing(array, ROWS - 10, rows)
        try:
            print(name, rows // ROWS, search(array, value))
        except IndexError:
            print(name, rows // ROWS, "IndexError")
"""


def test_a_comparison_that_resizes_the_array_never_reads_the_freed_block(run_python):
    result = run_python(RESIZING_COMPARISON, check=False)
    assert result.returncode == 0, result.stderr
    rows = 1 << 23
    # Grown: the rows searched keep their keys. Shrunk: the next row read is past the end, as the host reads it.
    assert result.stdout.splitlines() == [
        "bisect_right 2 %d" % (rows - 9), "bisect_right 0 IndexError",
        "bisect_left 2 %d" % (rows - 10), "bisect_left 0 IndexError",
        "get_divider_fdx 2 %d" % (rows - 10), "get_divider_fdx 0 IndexError"]


# Threads that reach the lookups kept for the process (numpy's scalar types, the table library's type) at once,
# before any other call made them. An import that lets go of the interpreter lock while it runs (an import hook,
# here one that sleeps) lets the other threads reach the same lookup meanwhile: none may then wait for it holding
# the lock, or the process hangs. The bar reader has read a bar at a plain time before, so only its numpy lookup is
# left to be made. Every answer is the one a single reader gets afterwards.
FIRST_REACHED_BY_THREADS = """
import bisect, builtins, os, threading, time
import bcolz
import numpy as np
from quorvel.mod.talvo.data import _cal_search as cs
from quorvel.mod.talvo.data.bar_column_store import BarColumnStore
from quorvel.mod.talvo.utils.tvbcolz import TvBcolz

KEYS = list(range(0, 4000, 4))
array = np.array(KEYS, dtype="int64")
made = bcolz.carray(np.array([[k, 1.0] for k in KEYS], dtype="float64"), rootdir=os.path.join({folder!r}, "t"),
                    chunklen=64, mode="w")
made.flush()
table = bcolz.open(os.path.join({folder!r}, "t"), mode="r")
TvBcolz("daily").create("T", np.array([[float(k)] + [float(k + c) for c in range(1, 17)] for k in KEYS]))
store = BarColumnStore("daily")
store.get_bar("T", 17)

real_import = builtins.__import__
def slow_import(name, *args, **kwargs):
    if name == "numpy":
        time.sleep(0.05)
    return real_import(name, *args, **kwargs)
builtins.__import__ = slow_import
THREADS = 8
start = threading.Barrier(THREADS)
answers = [None] * THREADS

def reach(n):
    start.wait()
    value = 17 + 500 * n
    answers[n] = (cs.get_divider_fdx(array, np.float32(value)), cs.get_divider_fdx(table, np.int64(value)),
                  float(store.get_bar("T", np.int64(value))["close"]))

threads = [threading.Thread(target=reach, args=(n,), daemon=True) for n in range(THREADS)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(timeout=30)
builtins.__import__ = real_import
print(sum(thread.is_alive() for thread in threads))
expected = []
for n in range(THREADS):
    row = bisect.bisect_right(KEYS, 17 + 500 * n) - 1
    expected.append((row, row, float(KEYS[row] + 4)))
print(answers == expected)
"""


def test_threads_reaching_the_kept_lookups_first_at_once_all_get_their_answers(run_python, tmp_path):
    assert run_python(FIRST_REACHED_BY_THREADS.format(folder=str(tmp_path))).stdout.splitlines() == ["0", "True"]
