"""Damaged tables on every read path of the columnar store: the manager's `attach`, the bar column store's `get_bar`
and `get_bars` (with and without fields), the equity store's `get_bars`, the calendar search. A table whose metadata
the library cannot read safely is refused before the library sees it; a chunk that disagrees with its header or the
metadata is a damaged table, read no further than its header allows. Every error names the kind, the code and the
path. The store root is fixed per process, so each case runs in a fresh interpreter (crashes and hangs included)."""
import json
import textwrap

import pytest

PRELUDE = """
import json, os, tracemalloc
import numpy as np
import pandas as pd
import bcolz
from quorvel.mod.talvo.utils import tvbcolz
from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
from quorvel.mod.talvo.data import _cal_search
from quorvel.mod.talvo.data.bar_column_store import BarColumnStore
from quorvel.mod.stock.data.equity_bar_store import StockBarColumnStore

DAY = 86400 * 10**9
FIRST = pd.Timestamp("2020-01-02").value
bz = TvBcolz("daily")
PATH = bz.shm_path("T")
os.makedirs(bz.path, exist_ok=True)
# 30 rows of 8 a chunk: three full chunks, then 6 rows the library decompresses when it opens the table.
DATA = np.array([[float(FIRST + i * DAY)] + [i + c / 100 for c in range(1, 17)] for i in range(30)])
bcolz.carray(DATA, rootdir=PATH, chunklen=8, mode="w").flush()
store = BarColumnStore("daily")
equity = StockBarColumnStore("daily", {})


def meta(name, change):
    file = os.path.join(PATH, "meta", name)
    with open(file) as f:
        content = json.load(f)
    change(content)
    with open(file, "w") as f:
        json.dump(content, f)


def chunk(n):
    return os.path.join(PATH, "data", "__%d.blp" % n)


def snapshot():
    found = {}
    for folder, _, names in os.walk(PATH):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                found[os.path.join(folder, name)] = f.read()
    return found


def outcome(call):
    try:
        call()
        return None
    except Exception as error:
        cause = error.__cause__
        return [type(error).__name__, str(error), type(cause).__name__ if cause is not None else None]
"""


def run(run_python, body):
    return run_python(PRELUDE + textwrap.dedent(body)).stdout.splitlines()


# ---- metadata the library would trust ------------------------------------------------------------------------------

# (damage, what the refusal says after "cannot open the daily table of T at <path>: ", the library's error behind it)
METADATA = [
    ('meta("storage", lambda s: s.update(chunklen=0))', "meta/storage: chunklen 0 is not a positive row count", None),
    ('meta("storage", lambda s: s.update(chunklen=-8))', "meta/storage: chunklen -8 is not a positive row count",
     None),
    ('meta("storage", lambda s: s.update(chunklen="8"))', "meta/storage: chunklen '8' is not a positive row count",
     None),
    ('meta("storage", lambda s: s.update(chunklen=2**40))', "meta/storage: chunklen 1099511627776 makes chunks", None),
    ('meta("sizes", lambda s: s.update(shape=[-5, 17]))', "meta/sizes: shape [-5, 17] holds -5", None),
    ('meta("sizes", lambda s: s.update(shape=[30, -17]))', "meta/sizes: shape [30, -17] holds -17", None),
    ('meta("sizes", lambda s: s.update(shape=30))', "meta/sizes: shape 30 is not a list of dimensions", None),
    ('meta("sizes", lambda s: s.update(shape=[2**62, 17]))', "meta/sizes: shape [4611686018427387904, 17] is too "
                                                           "large", None),
    ('meta("storage", lambda s: s.update(dtype="O"))', "meta/storage: dtype 'O' holds Python objects", None),
    ('meta("storage", lambda s: s.update(dtype="no such type"))', "meta/storage: dtype 'no such type' is not a type",
     None),
    ('os.remove(os.path.join(PATH, "meta", "storage"))', "meta/storage: No such file or directory", None),
    ('open(os.path.join(PATH, "meta", "sizes"), "w").write("{")', "meta/sizes: not readable JSON", None),
    ('os.truncate(os.path.join(PATH, "meta", "sizes"), 2 << 20)', "meta/sizes: not a metadata file (2097152 bytes)",
     None),
    # The chunk decompressed on opening: a header that claims more rows than the metadata, or a padded file.
    ('f = open(chunk(3), "r+b"); f.seek(20); f.write(b"\\xff\\xff\\x00\\x00"); f.close()',
     "chunk file data/__3.blp: holds 65535 bytes where the table's metadata says 816", None),
    ('os.truncate(chunk(3), os.path.getsize(chunk(3)) + 100)', "chunk file data/__3.blp: has ", None),
    # What only the library checks is its own error, chained to the one naming the table.
    ('meta("storage", lambda s: s.pop("cparams"))', "'cparams'", "KeyError"),
]


@pytest.mark.parametrize("damage, why, cause", METADATA, ids=[why.split(":")[0] + " " + str(i)
                                                            for i, (_, why, _) in enumerate(METADATA)])
def test_metadata_the_library_cannot_read_safely_is_refused_on_every_path(run_python, damage, why, cause):
    out = run(run_python, f"""
    {damage}
    before = snapshot()
    calls = {{
        "TvBcolz.attach": lambda: bz.attach("T"),
        "get_bar": lambda: store.get_bar("T", FIRST + 10 * DAY),
        "get_bars": lambda: store.get_bars("T"),
        "get_bars fields": lambda: store.get_bars("T", ["open"]),
        "equity get_bars": lambda: equity.get_bars("T", FIRST + 10 * DAY),
        "equity get_bars fields": lambda: equity.get_bars("T", FIRST + 10 * DAY, ["open"]),
    }}
    print(json.dumps({{name: outcome(call) for name, call in calls.items()}}))
    print(json.dumps([outcome(lambda: tvbcolz.attach(PATH)), outcome(lambda: bz.append("T", DATA[:1]))]))
    print(before == snapshot())
    """)
    named = json.loads(out[0])
    for name, (kind, message, caused_by) in named.items():
        assert kind == "OSError", (name, message)
        assert message.startswith("cannot open the daily table of T at "), (name, message)
        assert message.split(": ", 1)[1].startswith(why), (name, message)
        assert caused_by == cause, name
    table_path = named["get_bar"][1][len("cannot open the daily table of T at "):].split(": ", 1)[0]
    module_attach, append = json.loads(out[1])
    assert module_attach[0] == "OSError"
    assert module_attach[1].startswith(f"cannot open the table at {table_path}: {why}")
    if cause is None:  # a write that would open the table is refused the same way
        assert append[0] == "OSError"
        assert append[1].startswith(f"cannot extend the daily table of T at {table_path}: {why}")
    assert out[2] == "True"  # nothing was written


# ---- chunks that disagree with their header or the metadata --------------------------------------------------------

CHUNKS = {
    # 64 MiB past the end of an intact chunk (a sparse file): read whole, it cost that much memory and still answered.
    "padded": 'os.truncate(chunk(1), os.path.getsize(chunk(1)) + (64 << 20))',
    "overwritten": 'f = open(chunk(1), "r+b"); f.seek(40); f.write(bytes(range(256)) * 4); f.close()',
    "cut short": 'os.truncate(chunk(1), 100)',
    "header claims more": ('f = open(chunk(1), "r+b"); f.seek(28); f.write((1 << 30).to_bytes(4, "little")); '
                           'f.close()'),
    "no header": 'os.truncate(chunk(1), 20)',
}


@pytest.mark.parametrize("damage", list(CHUNKS))
def test_a_damaged_chunk_is_refused_on_every_read_path_without_reading_past_its_header(run_python, damage):
    out = run(run_python, f"""
    opened = bz.attach("T")
    print(float(store.get_bar("T", FIRST + 29 * DAY)["open"]))      # the table opens: its last chunk is intact
    {CHUNKS[damage]}
    tracemalloc.start()
    calls = {{
        "get_bar": lambda: store.get_bar("T", FIRST + 10 * DAY),
        "get_bars fields": lambda: store.get_bars("T", ["open"]),
        "equity get_bars fields": lambda: equity.get_bars("T", FIRST + 10 * DAY, ["open"]),
        "slice_fields": lambda: store.slice_fields(opened, ["open"]),
    }}
    print(json.dumps({{name: outcome(call) for name, call in calls.items()}}))
    print(json.dumps(outcome(lambda: _cal_search.get_divider_fdx(opened, FIRST + 10 * DAY))))
    print(tracemalloc.get_traced_memory()[1] < (1 << 20), chunk(1), PATH)
    """)
    assert out[0] == "29.01"
    within_bound, chunk_file, path = out[3].split(" ")
    assert within_bound == "True"
    for name, (kind, message, cause) in json.loads(out[1]).items():
        assert kind == "OSError" and cause is None, (name, message)
        assert message.startswith(f"cannot read the daily table of T at {path}: chunk file {chunk_file}: "), name
    kind, message, cause = json.loads(out[2])
    assert kind == "OSError" and message.startswith(f"cannot read the table at {path}: chunk file {chunk_file}: ")


# Chunk damage a table handed back unread would meet in the library alone (its raw errors, or a padded chunk read
# whole): get_bars(code) compares each chunk file with its header and the metadata first, and refuses the table as
# the chunk reader refuses the chunk; a read of one bar still reads only the chunk holding it.
HANDED_BACK = dict(CHUNKS, padded='os.truncate(chunk(1), 3 << 30)')  # a sparse 3 GiB file


@pytest.mark.parametrize("opened_first", [False, True], ids=["opened by get_bars", "kept by get_bar"])
@pytest.mark.parametrize("damage", list(HANDED_BACK))
def test_a_table_with_a_damaged_chunk_is_not_handed_back_unread(run_python, damage, opened_first):
    out = run(run_python, f"""
    if {opened_first}:
        store.get_bar("T", FIRST + 29 * DAY)  # opened and kept, its chunk files not looked at yet
    {HANDED_BACK[damage]}
    before = snapshot() if {damage!r} != "padded" else None
    tracemalloc.start()
    calls = {{
        "get_bars": lambda: store.get_bars("T"),
        "get_bars again": lambda: store.get_bars("T"),
        "get_bar": lambda: store.get_bar("T", FIRST + 10 * DAY),
    }}
    print(json.dumps({{name: outcome(call) for name, call in calls.items()}}))
    print(float(store.get_bar("T", FIRST + 29 * DAY)["open"]))  # the intact rows still read
    print(tracemalloc.get_traced_memory()[1] < (1 << 20), chunk(1), PATH)
    print(before is None or before == snapshot())
    """)
    within_bound, chunk_file, path = out[2].split(" ")
    assert out[1] == "29.01" and within_bound == "True" and out[3] == "True"
    for name, (kind, message, cause) in json.loads(out[0]).items():
        assert kind == "OSError" and cause is None, (name, message)
        assert message.startswith(f"cannot read the daily table of T at {path}: chunk file {chunk_file}: "), name


def test_an_intact_table_is_handed_back_as_the_library_opened_it(run_python):
    out = run(run_python, """
    table = store.get_bars("T")
    print(type(table) is bcolz.carray, table.rootdir == PATH, np.array_equal(table[:], DATA))
    print(store.get_bars("T") is table)  # kept, not opened again
    """)
    assert out == ["True True True", "True"]


def test_a_kept_table_has_its_chunk_files_checked_once(run_python):
    # Damage after the table was handed back once is the library's to meet, as with any table a caller holds;
    # the check is made again when the table is opened afresh.
    out = run(run_python, """
    table = store.get_bars("T")
    os.truncate(chunk(1), 100)
    print(store.get_bars("T") is table)
    bz.append("T", DATA[-1:] + np.array([[DAY] + [0.0] * 16]))  # the table changed: it is opened afresh
    print(json.dumps(outcome(lambda: store.get_bars("T"))))
    print(chunk(1))
    """)
    assert out[0] == "True"
    kind, message, cause = json.loads(out[1])
    assert kind == "OSError" and f"chunk file {out[2]}: has 100 bytes where its header says " in message


def test_a_table_the_chunk_reader_leaves_to_the_library_names_the_table_with_the_library_error_as_cause(run_python):
    # A table opened for writing is read by the library itself; its error is chained to one naming the table.
    out = run(run_python, """
    f = open(chunk(1), "r+b"); f.seek(40); f.write(bytes(range(256)) * 4); f.close()
    writable = bz.attach("T", "a")
    print(json.dumps(outcome(lambda: store.slice_fields(writable, ["open", "close"]))))
    print(store.slice_fields(DATA, ["open", "close"]).shape, PATH)
    """)
    kind, message, cause = json.loads(out[0])
    shape, path = out[1].rsplit(" ", 1)
    assert kind == "OSError" and message.startswith(f"cannot read the daily table of T at {path}: ")
    assert cause == "RuntimeError" and shape == "(30, 2)"


def test_intact_tables_of_every_layout_still_open_and_read(run_python):
    # The checks refuse only what is damaged: tables of named columns, one-dimensional tables, empty tables, tables
    # without a partial last chunk and tables of one row a chunk open and read as before.
    out = run(run_python, """
    named = TvBcolz("index_weight")
    named.create("000300.SH", np.array([(1.5, "a,b"), (2.5, "c")], dtype=named.dtype))
    print(len(named.attach("000300.SH")), named.attach("000300.SH")[1]["stock_symbols"])
    for code, data, chunklen in (("ONE", np.arange(5.0), 2), ("EMPTY", np.zeros((0, 17)), 8),
                                 ("FULL", DATA[:16], 8), ("ROWS", DATA, 1)):
        bcolz.carray(data, rootdir=bz.shm_path(code), chunklen=chunklen, mode="w").flush()
        print(code, len(bz.attach(code)), len(tvbcolz.attach(bz.shm_path(code))))
    print(float(store.get_bar("ROWS", FIRST + 12 * DAY)["open"]), store.get_bars("FULL", ["close"]).shape)
    bz.append("FULL", DATA[16:17])
    print(len(bz.attach("FULL")))
    """)
    assert out == ["2 c", "ONE 5 5", "EMPTY 0 0", "FULL 16 16", "ROWS 30 30", "12.01 (16, 1)", "17"]


@pytest.mark.parametrize("names, why", [
    ('["date", "../../elsewhere"]', "__rootdirs__: '../../elsewhere' is not a column name"),
    ('"date"', "__rootdirs__: names 'date' is not a list of columns"),
])
def test_a_table_of_named_columns_lists_only_its_own_column_folders(run_python, names, why):
    out = run(run_python, f"""
    named = TvBcolz("index_weight")
    named.create("000300.SH", np.array([(1.5, "a,b")], dtype=named.dtype))
    path = named.shm_path("000300.SH")
    with open(os.path.join(path, "__rootdirs__"), "w") as f:
        json.dump({{"names": {names}}}, f)
    print(json.dumps(outcome(lambda: named.attach("000300.SH"))))
    print(path)
    """)
    kind, message, cause = json.loads(out[0])
    assert kind == "OSError" and message == f"cannot open the index_weight table of 000300.SH at {out[1]}: {why}"


def test_a_column_with_damaged_metadata_is_named(run_python):
    out = run(run_python, """
    named = TvBcolz("index_weight")
    named.create("000300.SH", np.array([(1.5, "a,b")], dtype=named.dtype))
    path = named.shm_path("000300.SH")
    file = os.path.join(path, "stock_symbols", "meta", "storage")
    content = json.load(open(file))
    content["chunklen"] = 0
    json.dump(content, open(file, "w"))
    print(json.dumps(outcome(lambda: named.attach("000300.SH"))))
    """)
    kind, message, cause = json.loads(out[0])
    assert kind == "OSError" and message.endswith(": column stock_symbols: meta/storage: chunklen 0 is not a positive "
                                                  "row count")
