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
