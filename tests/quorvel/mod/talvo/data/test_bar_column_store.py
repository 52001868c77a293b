"""quorvel.mod.talvo.data.bar_column_store: bars read from real daily tables on disk. The store root is fixed per
process, so each test runs its reads in a fresh interpreter whose HOME is the test's folder."""
import json
import textwrap

import pytest

PRELUDE = """
import json, os
import numpy as np
import pandas as pd
from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
from quorvel.mod.talvo.data.bar_column_store import BarColumnStore
store = BarColumnStore("daily")
DAYS = [pd.Timestamp(d).value for d in ("2024-01-02", "2024-01-03", "2024-01-04")]
table = np.array([[float(day)] + [float(10 * i + c) for c in range(1, 17)] for i, day in enumerate(DAYS)])
TvBcolz("daily").create("000001.SZ", table)
TvBcolz("daily").create("EMPTY", np.zeros((0, 17)))
def ns(text):
    return pd.Timestamp(text).value
"""


def run(run_python, body):
    return run_python(PRELUDE + textwrap.dedent(body)).stdout.splitlines()


@pytest.mark.parametrize("when, row", [
    ("ns('2024-01-03')", 1), ("ns('2024-01-03') - 1", 0), ("ns('2024-01-02')", 0), ("ns('2024-01-10')", 2),
    ("float(ns('2024-01-04'))", 2), ("np.int64(ns('2024-01-04') - 1)", 1),
    ("ns('2024-01-01')", None), ("ns('2024-01-02') - 1", None),
])
def test_get_bar_answers_the_bar_in_force_and_never_one_ahead(run_python, when, row):
    out = run(run_python, f"""
    bar = store.get_bar("000001.SZ", {when})
    print(json.dumps({{k: float(v) for k, v in bar.items()}}))
    print(json.dumps(list(bar)), all(type(v) is np.float64 for v in bar.values()))
    """)
    bar = json.loads(out[0])
    if row is None:
        assert bar == {}
    else:
        assert list(bar.values()) == [float(__import__("pandas").Timestamp(["2024-01-02", "2024-01-03",
                                                                           "2024-01-04"][row]).value)] + [
            float(10 * row + c) for c in range(1, 17)]
        assert out[1].startswith('["trade_date", "open", "high"') and out[1].endswith('"is_st"] True')


def test_empty_tables_and_incomparable_times_give_an_empty_bar(run_python):
    assert run(run_python, """
    print(store.get_bar("EMPTY", ns("2024-01-03")), store.get_bar("000001.SZ", "2024-01-03"))
    """) == ["{} {}"]


@pytest.mark.parametrize("untold", [
    "class Untold:\n    @property\n    def __class__(self):\n        raise LookupError('no class to tell')\n"
    "when = Untold()",
    "class Untold(np.float32):\n    def __float__(self):\n        raise LookupError('no float to tell')\n"
    "when = Untold(ns('2024-01-03'))",
], ids=["class", "float"])
def test_a_time_that_fails_being_told_apart_raises_its_error_naming_the_table(run_python, untold):
    # Read twice: the first read opens the table, the second answers from the table kept open.
    out = run(run_python, untold + textwrap.dedent("""
    for _ in range(2):
        try:
            store.get_bar("000001.SZ", when)
        except OSError as error:
            print(str(error).startswith("cannot read the daily table of 000001.SZ at "), repr(error.__cause__))
    """))
    assert len(out) == 2 and out[0] == out[1] and out[0].startswith("True LookupError('no ")


@pytest.mark.parametrize("error", ["KeyboardInterrupt()", "SystemExit(2)", "MemoryError()"])
@pytest.mark.parametrize("untold", ["class", "float"])
def test_an_interrupt_telling_a_time_apart_reaches_the_caller_unchanged(run_python, untold, error):
    out = run(run_python, f"""
    raised = {error}
    class ByClass:
        @property
        def __class__(self):
            raise raised
    class ByFloat(np.float32):
        def __float__(self):
            raise raised
    when = ByClass() if "{untold}" == "class" else ByFloat(ns("2024-01-03"))
    for _ in range(2):
        try:
            store.get_bar("000001.SZ", when)
        except BaseException as error:
            print(type(error).__name__, error is raised)
    """)
    assert out == [error.split("(")[0] + " True"] * 2


def test_missing_and_corrupt_tables_raise_naming_kind_code_and_path(run_python):
    out = run(run_python, """
    path = TvBcolz("daily").shm_path("000001.SZ")
    for call in (lambda: store.get_bar("NONE.SZ", 1), lambda: store.get_bars("NONE.SZ")):
        try:
            call()
        except FileNotFoundError as error:
            print(str(error) == "no daily table of NONE.SZ at " + TvBcolz("daily").shm_path("NONE.SZ"))
    os.remove(os.path.join(path, "meta", "sizes"))
    try:
        store.get_bar("000001.SZ", ns("2024-01-03"))
    except OSError as error:
        print(type(error).__name__, str(error).startswith("cannot open the daily table of 000001.SZ at " + path))
    """)
    assert out == ["True", "True", "OSError True"]


def test_a_damaged_chunk_read_after_opening_raises_instead_of_answering_nothing(run_python):
    out = run(run_python, """
    import bcolz
    path = TvBcolz("daily").shm_path("SMALL.SZ")
    # A writer outside the store may choose one row a chunk; the open reads only the last one.
    bcolz.carray(table, rootdir=path, chunklen=1, mode="w").flush()
    first_chunk = os.path.join(path, "data", "__0.blp")
    with open(first_chunk, "r+b") as chunk:
        chunk.seek(16)
        chunk.write(b"\\xff" * 64)
    print(float(store.get_bar("SMALL.SZ", ns("2024-01-09"))["open"]))
    try:
        print(store.get_bar("SMALL.SZ", ns("2024-01-02")))
    except OSError as error:
        print("OSError", str(error).startswith("cannot read the daily table of SMALL.SZ at " + path))
    """)
    assert out == ["21.0", "OSError True"]


def test_get_bars_slice_fields_and_date_range(run_python):
    out = run(run_python, """
    table = store.get_bars("000001.SZ")
    print(type(table).__name__, store.get_bars("000001.SZ", []) is not None, len(store.get_bars("000001.SZ", dt=5)))
    print(store.get_bars("000001.SZ", ["close", "open", "close"]).tolist()[0])
    print(store.slice_fields(np.arange(34.0).reshape(2, 17), fields=["high"]).tolist())
    try:
        store.get_bars("000001.SZ", ["nope"])
    except ValueError:
        print("ValueError")
    first, last = store.get_date_range("000001.SZ")
    print(first == DAYS[0], last == DAYS[2], type(first).__name__)
    try:
        store.get_date_range("EMPTY")
    except IndexError:
        print("IndexError")
    print(store.fields is TvBcolz("daily").fields, store.bz is TvBcolz("daily"), BarColumnStore.__doc__)
    """)
    assert out == ["carray True 3", "[4.0, 1.0, 4.0]", "[[2.0], [19.0]]", "ValueError", "True True float64",
                   "IndexError", "True True 行情数据通用读取方式，缓存方式为bcolz"]


def test_a_table_extended_between_two_reads_is_seen_by_the_second(run_python):
    assert run(run_python, """
    print(float(store.get_bar("000001.SZ", ns("2024-01-09"))["open"]))
    TvBcolz("daily").append("000001.SZ", np.array([[float(ns("2024-01-05"))] + [99.0] * 16]))
    print(float(store.get_bar("000001.SZ", ns("2024-01-09"))["open"]))
    """) == ["21.0", "99.0"]


# ---- tables of several chunks, kept open between reads -------------------------------------------------------------

CHUNKED = PRELUDE + """
import bcolz
DAY = 86400 * 10**9
FIRST = ns("2020-01-02")

def write(code, rows, chunklen, start=FIRST, base=0.0):
    # What a filling tool outside the store may write: any chunk length, the library's own format.
    data = np.array([[float(start + i * DAY)] + [base + i + c / 100 for c in range(1, 17)] for i in range(rows)])
    path = TvBcolz("daily").shm_path(code)
    bcolz.carray(data, rootdir=path, chunklen=chunklen, mode="w").flush()
    return data

def reference(code, when):
    # The library's own read: bisection over t[i, 0] on a freshly opened table, then the row. Times compared as
    # Python compares an int and a float: exactly.
    t = bcolz.open(TvBcolz("daily").shm_path(code), mode="r")
    when = int(when) if isinstance(when, np.integer) else when
    lo, hi = 0, len(t)
    while lo < hi:
        mid = (lo + hi) // 2
        if when < float(t[mid, 0]):
            hi = mid
        else:
            lo = mid + 1
    return {} if lo == 0 else dict(zip(TvBcolz("daily").fields, t[lo - 1]))
"""


def run_chunked(run_python, body, env=None):
    return run_python(CHUNKED + textwrap.dedent(body), env=env).stdout.splitlines()


@pytest.mark.parametrize("rows, chunklen", [(50, 7), (49, 7), (5, 7), (1, 1), (64, 1), (300, 128)],
                         ids=["leftover", "no-leftover", "leftover-only", "one-row", "row-chunks", "two-chunks"])
def test_reads_equal_the_library_read_over_every_chunk_layout(run_python, rows, chunklen):
    out = run_chunked(run_python, f"""
    write("T", {rows}, {chunklen})
    keys = [FIRST + i * DAY for i in range({rows})]
    times = [FIRST - DAY, FIRST - 1] + [k + d for k in keys for d in (-1, 0, 1)] + [keys[-1] + 10 * DAY]
    times += [float(t) for t in times[::3]] + [np.int64(t) for t in times[1::3]]
    bad = [t for t in times if store.get_bar("T", t) != reference("T", t)]
    again = [t for t in reversed(times) if store.get_bar("T", t) != reference("T", t)]
    print(len(times), bad, again)
    table = store.get_bars("T")
    columns = ["close", "trade_date", "close", "is_st"]
    full = bcolz.open(TvBcolz("daily").shm_path("T"), mode="r")[:]
    sliced = store.slice_fields(table, columns)
    print(np.array_equal(sliced, full[:, [4, 0, 4, 16]]), sliced.shape, sliced.dtype, sliced.flags.c_contiguous)
    print(np.array_equal(store.get_bars("T", columns), sliced))
    """)
    assert out[0].endswith(" [] []")
    assert out[1:] == [f"True ({rows}, 4) float64 True", "True"]


def test_times_one_nanosecond_apart_are_told_apart_in_full_and_partial_chunks(run_python):
    # Near 2024 a float64 time is exact only to 256 ns: an integer time one nanosecond away from a stored time must
    # not be rounded onto it.
    out = run_chunked(run_python, """
    data = write("T", 20, 8, start=ns("2024-01-02"))
    for row in (3, 8, 17):                      # inside a chunk, first of a chunk, in the partial last chunk
        key = int(data[row, 0])
        got = [float(store.get_bar("T", key + d)["open"]) for d in (-1, 0, 1)]
        got.append(float(store.get_bar("T", float(key - 1))["open"]))   # a float one ns off is the stored time
        print(row, got)
    """)
    assert out == [f"{row} [{row - 1 + 0.01}, {row + 0.01}, {row + 0.01}, {row + 0.01}]" for row in (3, 8, 17)]


WRITER = """
import sys
import numpy as np
from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
first, day, change = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
bz = TvBcolz("daily")
if change == "extend":
    bz.append("T", np.array([[float(first + 30 * day)] + [500.0] * 16]))
elif change == "replace":
    bz.delete("T")
    # The same shape, other values.
    bz.create("T", np.array([[float(first + i * day)] + [900.0 + i] * 16 for i in range(30)]))
else:
    # The same rows written anew: the metadata says the same, only its file is another.
    rows = bz.attach("T")[:]
    bz.delete("T")
    bz.create("T", rows)
"""


@pytest.mark.parametrize("change", ["extend", "replace"])
@pytest.mark.parametrize("writer", ["same-process", "other-process"])
@pytest.mark.parametrize("settle", [False, True], ids=["just-written", "written-earlier"])
def test_a_kept_table_changed_by_a_writer_is_seen_at_the_next_read(run_python, tmp_path, change, writer, settle):
    # A table written seconds before its first read has its metadata compared whole; one written earlier by its
    # file times (waited for here, since file times cannot be set back on a change).
    script = tmp_path / "writer.py"
    script.write_text(WRITER)
    out = run_chunked(run_python, f"""
    import subprocess, sys, time
    write("T", 30, 8)
    if {settle}:
        time.sleep(3.5)
    last = FIRST + 40 * DAY
    first = store.get_bars("T")
    print(float(store.get_bar("T", last)["open"]), store.get_bars("T") is first)
    arguments = [str(FIRST), str(DAY), "{change}"]
    if "{writer}" == "same-process":
        sys.argv = ["writer"] + arguments
        exec(open({str(script)!r}).read())
    else:
        subprocess.run([sys.executable, {str(script)!r}] + arguments, check=True)
    print(float(store.get_bar("T", last)["open"]), store.get_bars("T") is first)
    print(store.get_bar("T", last) == reference("T", last))
    """)
    expected_open = "500.0" if change == "extend" else "929.0"
    assert out == ["29.01 True", f"{expected_open} False", "True"]


def test_a_table_written_anew_with_the_same_rows_is_opened_again(run_python, tmp_path):
    script = tmp_path / "writer.py"
    script.write_text(WRITER)
    out = run_chunked(run_python, f"""
    import subprocess, sys, time
    write("T", 30, 8)
    time.sleep(3.5)
    first = store.get_bars("T")
    rows = first[:]
    print(store.get_bars("T") is first)
    subprocess.run([sys.executable, {str(script)!r}, str(FIRST), str(DAY), "rewrite"], check=True)
    second = store.get_bars("T")
    print(second is first, store.get_bars("T") is second, np.array_equal(rows, second[:]))
    """)
    assert out == ["True", "False True True"]


def test_a_settled_table_replaced_during_a_read_without_the_lock_is_read_again_under_it(run_python):
    # A table written earlier is looked at by its file times alone, without the lock. A writer replacing it may have
    # removed its chunks while its metadata is still in place: the read that finds a chunk missing looks again under
    # the lock, which waits for the writer, and reads the new table.
    out = run_chunked(run_python, """
    import shutil, time
    from quorvel.mod.talvo.utils import filelock
    write("T", 30, 8)
    time.sleep(3.5)
    print(float(store.get_bar("T", FIRST)["open"]), float(store.get_bar("T", FIRST + 29 * DAY)["open"]))
    shutil.rmtree(os.path.join(TvBcolz("daily").shm_path("T"), "data"))  # the writer's removal has begun
    pending = [True]

    class FinishingWriter(filelock.FileLock):
        def __enter__(self):
            if pending:  # the writer finishes before the reader gets the lock
                pending.clear()
                TvBcolz("daily").delete("T")
                write("T", 30, 8, base=900.0)
            return super().__enter__()

    filelock.FileLock = FinishingWriter
    print(float(store.get_bar("T", FIRST + 10 * DAY)["open"]), pending)
    print(float(store.get_bar("T", FIRST + 29 * DAY)["open"]), store.get_bar("T", FIRST) == reference("T", FIRST))
    """)
    assert out == ["0.01 29.01", "910.01 []", "929.01 True"]


def test_a_table_replaced_between_the_look_and_the_chunk_read_is_read_again(run_python):
    # The look at a kept table and the read of its chunk files are two steps; a writer may rename a new table in
    # between. Here the new table starts nine days earlier, so the chunk the kept boundaries point to ends before the
    # time asked: read with the kept boundaries, the answer would be an earlier bar of the new table.
    out = run_chunked(run_python, """
    pending = []

    class ReplacingStore(BarColumnStore):
        def get_bars(self, order_book_id, fields=None, **kwargs):
            rows = super().get_bars(order_book_id, fields)
            if pending:  # the writer renames its new table in after the reader's look
                pending.clear()
                TvBcolz("daily").delete("T")
                write("T", 30, 8, start=FIRST - 9 * DAY, base=900.0)
            return rows

    replacing = ReplacingStore("daily")
    write("T", 30, 8)
    print(float(replacing.get_bar("T", FIRST + DAY)["open"]))
    pending.append(True)
    print(float(replacing.get_bar("T", FIRST + 8 * DAY)["open"]), pending)
    print(replacing.get_bar("T", FIRST + 20 * DAY) == reference("T", FIRST + 20 * DAY))
    """)
    assert out == ["1.01", "917.01 []", "True"]


def test_threads_reading_one_store_get_the_rows_a_single_reader_gets(run_python):
    out = run_chunked(run_python, """
    import random, threading
    write("T", 200, 16)
    write("U", 90, 7)
    rng = random.Random(5)
    asks = [(code, FIRST + rng.randrange(-3, 210) * DAY + rng.choice((-1, 0, 1))) for code in ("T", "U")
            for _ in range(300)]
    expected = [reference(code, when) for code, when in asks]
    wrong = []
    def reader(part):
        for i in range(part, len(asks), 4):
            if store.get_bar(*asks[i]) != expected[i]:
                wrong.append(asks[i])
    threads = [threading.Thread(target=reader, args=(part,)) for part in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(len(asks), wrong)
    """)
    assert out == ["600 []"]


def test_reads_over_more_tables_than_are_kept_open_stay_right(run_python):
    out = run_chunked(run_python, """
    codes = ["S%04d" % i for i in range(2100)]  # the store keeps 2,048 tables open
    for i, code in enumerate(codes):
        write(code, 5, 2, base=1000.0 * i)
    when = FIRST + 3 * DAY
    rounds = [[float(store.get_bar(code, when)["open"]) for code in codes] for _ in range(2)]
    print(rounds[0] == rounds[1] == [1000.0 * i + 3.01 for i in range(2100)])
    TvBcolz("daily").append("S0000", np.array([[float(FIRST + 5 * DAY)] + [7.0] * 16]))
    print(float(store.get_bar("S0000", when + 10 * DAY)["open"]), float(store.get_bar("S2099", when)["open"]))
    """)
    assert out == ["True", "7.0 2099003.01"]


@pytest.mark.parametrize("damage", ["overwritten", "truncated", "removed"])
def test_a_damaged_chunk_names_kind_code_path_and_file(run_python, damage):
    out = run_chunked(run_python, f"""
    write("T", 30, 8)
    path = TvBcolz("daily").shm_path("T")
    store.get_bar("T", FIRST + 29 * DAY)                 # the table is kept open before the damage
    chunk = os.path.join(path, "data", "__1.blp")
    if "{damage}" == "overwritten":
        with open(chunk, "r+b") as f:
            f.seek(40)
            f.write(bytes(range(256)) * 4)
    elif "{damage}" == "truncated":
        os.truncate(chunk, 60)
    else:
        os.remove(chunk)
    print(float(store.get_bar("T", FIRST + 29 * DAY)["open"]))   # the rows past the last full chunk
    try:
        print(store.get_bar("T", FIRST + 10 * DAY))
    except OSError as error:
        message = str(error)
        print(type(error).__name__, message.startswith("cannot read the daily table of T at " + path + ": "),
              chunk in message)
    try:
        print(store.get_bars("T", ["open"]).shape)
    except Exception as error:
        print("slice refused")
    """)
    assert out == ["29.01", "OSError True True", "slice refused"]
