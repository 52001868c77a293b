"""quorvel.mod.talvo.utils.tvbcolz: the kind table, one manager per kind, and real bcolz tables created, extended,
listed and removed under their file locks. CACHE_PATH is fixed when the module is first imported, so every test that
touches disk runs in a fresh interpreter whose HOME is the test's folder."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
from support.fs_calls import assert_flushed_deepest_first, layout, logged_calls, run_logged

NAMED = {"index_stocks": ("stock_symbols", "<U70000"), "concept_stocks": ("stock_symbols", "<U20000"),
         "industry_stocks": ("stock_symbols", "<U6000"), "index_weight": ("stock_symbols", "<U65000")}
DATE_INDEXED = {"daily_option", "fund_net_value", "fund_ota_fee", "fund_ota_quota", "fund_ota_status", "index_stocks",
                "symbol_industry", "concept_stocks", "industry_stocks", "index_weight", "mtss", "money_flow"}
COUNTS = {"daily": 17, "minute": 10, "daily_fund": 16, "daily_futures": 31, "minute_futures": 11, "daily_repo": 10,
          "minute_repo": 10, "daily_option": 16, "minute_option": 12, "daily_metal": 10, "minute_metal": 7,
          "daily_forex": 5, "minute_forex": 5, "fund_net_value": 7, "fund_ota_fee": 11, "fund_ota_quota": 13,
          "fund_ota_status": 5, "index_stocks": 2, "symbol_industry": 16, "concept_stocks": 2, "industry_stocks": 2,
          "index_weight": 2, "mtss": 10, "money_flow": 18, "tick": 53}


def test_the_table_has_exactly_the_25_kinds_in_order():
    assert list(TvBcolz.name_config) == list(COUNTS)


@pytest.mark.parametrize("kind", list(COUNTS))
def test_each_kind(kind):
    manager = TvBcolz(kind)
    assert manager is TvBcolz(kind) and manager.name == kind
    assert len(manager.fields) == COUNTS[kind] and manager.index_col == 0
    assert manager.index == ("date" if kind in DATE_INDEXED else "trade_date") == manager.fields[0]
    assert manager.path == os.path.join(TvBcolz.CACHE_PATH, kind)
    if kind in NAMED or kind == "symbol_industry":
        assert manager.single is False
        names = manager.dtype.names
        assert names[0] == "date" and manager.dtype["date"] == np.float64
        second, width = NAMED.get(kind, (manager.fields[1], "<U21"))
        assert names[1] == second and all(manager.dtype[n] == np.dtype(width) for n in names[1:])
        if kind == "symbol_industry":
            assert list(names) == manager.fields
    else:
        assert manager.single is True and manager.dtype == np.float64


def test_field_orders_that_are_part_of_the_stored_format():
    tick = TvBcolz("tick").fields
    assert tick[29] == "b6_p" and tick[48] == "a10_v" and tick[9:11] == ["b1_p", "b1_v"] and tick[19] == "a1_p"
    assert tick[-4:] == ["total_bid", "average_bid", "total_ask", "average_ask"]
    assert TvBcolz("daily_fund").fields == TvBcolz("daily").fields[:-1]
    assert TvBcolz("minute_repo").fields == TvBcolz("daily_repo").fields
    assert TvBcolz("minute_forex").fields == TvBcolz("daily_forex").fields
    assert TvBcolz("index_weight").fields[-1] == "symbol_weight"
    assert TvBcolz("daily_futures").fields[-1] == "d3_sell_margin"


@pytest.mark.parametrize("name", ["Daily", "nope", ""])
def test_an_unknown_kind_is_refused_every_time(name):
    for _ in range(2):
        with pytest.raises(KeyError) as raised:
            TvBcolz(name)
        assert raised.value.args == (f"name ({name}) is not support.",)
    assert name not in TvBcolz._instance


def test_a_manager_has_room_for_its_seven_fields_only():
    with pytest.raises(AttributeError):
        TvBcolz("daily").other = 1
    assert set(TvBcolz.__slots__) == {"name", "path", "fields", "index", "index_col", "dtype", "single"}


@pytest.mark.parametrize("code", ["", ".", "..", "a/b", "../daily", "x\x00y", "a\\b"])
def test_codes_that_are_not_one_directory_are_refused_before_any_path(code):
    with pytest.raises(ValueError, match="invalid security code"):
        TvBcolz("daily").shm_path(code)
    with pytest.raises(ValueError, match="invalid security code"):
        TvBcolz("daily").delete(code, force=True)


def test_table_and_lock_paths():
    manager = TvBcolz("daily")
    assert manager.shm_path("000001.SZ") == os.path.join(TvBcolz.CACHE_PATH, "daily", "000001.SZ")


PRELUDE = """
import json, os, sys
import numpy as np
import bcolz
from quorvel.mod.talvo.utils import tvbcolz
from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
daily = TvBcolz("daily")
def rows(n, start=0):
    return np.array([[float(start + i)] * 17 for i in range(n)])
"""


def run(run_python, body):
    return run_python(PRELUDE + textwrap.dedent(body))


def test_create_append_delete_and_list_on_real_tables(run_python, tmp_path):
    out = run(run_python, """
    made = daily.create("000001.SZ", rows(3))
    grown = daily.append("000001.SZ", rows(2, 3))
    opened = daily.attach("000001.SZ")
    print(json.dumps({
        "made": [type(made).__name__, len(made)],
        "grown": [grown.mode, len(grown)],
        "on_disk": bcolz.open(daily.shm_path("000001.SZ"))[:, 0].tolist(),
        "attached": [type(opened).__name__, opened.mode, opened.shape[1]],
        "listed": sorted(daily.list()),
        "lock_path": os.path.exists(daily.shm_path("000001.SZ") + ".lock"),
    }))
    daily.delete("000001.SZ")
    print(json.dumps(sorted(daily.list())))
    """).stdout.splitlines()
    first = json.loads(out[0])
    assert first == {"made": ["carray", 3], "grown": ["a", 5], "on_disk": [0.0, 1.0, 2.0, 3.0, 4.0],
                     "attached": ["carray", "r", 17], "listed": ["000001.SZ", "000001.SZ.lock"], "lock_path": True}
    assert json.loads(out[1]) == ["000001.SZ.lock"]


def test_create_over_a_table_raises_and_changes_nothing(run_python):
    out = run(run_python, """
    daily.create("A", rows(2))
    try:
        daily.create("A", rows(5, 100))
    except OSError as error:
        print("refused", "already exists" in str(error))
    print(bcolz.open(daily.shm_path("A"))[:, 0].tolist(), sorted(daily.list()))
    """).stdout.splitlines()
    assert out == ["refused True", "[0.0, 1.0] ['A', 'A.lock']"]


def test_a_failed_create_leaves_no_half_table(run_python):
    out = run(run_python, """
    class Broken:
        def __len__(self): return 3
        def __iter__(self): raise RuntimeError("writer failed")
        def __array__(self, *a, **k): raise RuntimeError("writer failed")
    try:
        daily.create("B", Broken())
    except Exception as error:
        print(type(error).__name__)
    print(sorted(daily.list()))
    """).stdout.splitlines()
    assert out == ["RuntimeError", "['B.lock']"]


def test_create_makes_the_kind_directory_and_a_named_table(run_python):
    out = run(run_python, """
    weight = TvBcolz("index_weight")
    print(os.path.exists(weight.path))
    made = weight.create("000300.SH", np.array([(1.5, "a,b")], dtype=weight.dtype))
    print(type(made).__name__, list(made.names), made[0]["stock_symbols"])
    """).stdout.splitlines()
    assert out == ["False", "ctable ['date', 'stock_symbols'] a,b"]


def test_missing_tables(run_python):
    out = run(run_python, """
    for call in (lambda: daily.attach("none"), lambda: daily.append("none", rows(1)), lambda: daily.delete("none"),
                 lambda: TvBcolz("minute").list()):
        try:
            call()
        except FileNotFoundError:
            print("FileNotFoundError")
    daily.delete("none", force=True)
    # The failed attach left its lock free: a writer gets it at once.
    with tvbcolz.lock(daily.shm_path("none")):
        print("free")
    """).stdout.splitlines()
    assert out == ["FileNotFoundError"] * 4 + ["free"]


def test_lock_and_attach_module_functions(run_python):
    out = run(run_python, """
    held = tvbcolz.lock("/x/y/t", share=True)
    print(type(held).__name__, held.path, held.share, tvbcolz.lock("/x/y/t").share)
    daily.create("C", rows(2))
    print(tvbcolz.attach(daily.shm_path("C"), "a").mode, len(tvbcolz.attach(daily.shm_path("C"))))
    """).stdout.splitlines()
    assert out == ["FileLock /x/y/t.lock True False", "a 2"]


WRITER = PRELUDE + """
import time
for i in range(int(sys.argv[2])):
    daily.append("P", np.array([[float(sys.argv[1])] * 17]))
"""

READER = PRELUDE + """
import time
seen = 0
bad = []
deadline = time.monotonic() + 60
while seen < int(sys.argv[1]) and time.monotonic() < deadline:
    table = daily.attach("P")
    data = table[:]
    rows_ok = all(len(set(row.tolist())) == 1 for row in data)
    if not rows_ok:
        bad.append(len(data))
    seen = len(data)
print(json.dumps({"seen": seen, "bad": bad}))
"""


def spawn(code, home, *args):
    env = dict(os.environ, HOME=str(home), PYTHONPATH=os.pathsep.join(sys.path[:2]))
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def test_two_writers_lose_no_row_and_a_reader_never_sees_a_partial_one(run_python, tmp_path):
    run(run_python, 'daily.create("P", rows(1, 7))')
    per_writer = 150
    writers = [spawn(WRITER, tmp_path, value, per_writer) for value in (1, 2)]
    reader = spawn(READER, tmp_path, 1 + 2 * per_writer)
    for process in writers:
        assert process.wait(timeout=300) == 0, process.stderr.read()
    out, err = reader.communicate(timeout=300)
    assert reader.returncode == 0, err
    assert json.loads(out) == {"seen": 1 + 2 * per_writer, "bad": []}
    counts = json.loads(run(run_python, """
    column = daily.attach("P")[:, 0].tolist()
    print(json.dumps([column.count(7.0), column.count(1.0), column.count(2.0)]))
    """).stdout)
    assert counts == [1, per_writer, per_writer]


def test_a_killed_holder_frees_its_lock(run_python, tmp_path):
    holder = spawn(PRELUDE + """
    import time
    lock = tvbcolz.lock(daily.shm_path("K"))
    lock.__enter__()
    print("held", flush=True)
    time.sleep(600)
    """.replace("\n    ", "\n"), tmp_path)
    assert holder.stdout.readline().strip() == "held"
    holder.kill()
    holder.wait()
    out = run(run_python, """
    daily.create("K", rows(1))
    print(len(daily.attach("K")))
    """).stdout
    assert out.strip() == "1"


def test_a_read_takes_an_existing_lock_file_read_only_and_creates_no_directory(run_python, tmp_path):
    out = run(run_python, """
    daily.create("R", rows(2))
    held = tvbcolz.lock(daily.shm_path("R"), share=True)
    with held:
        with open(f"/proc/self/fdinfo/{held._fd}") as info:
            flags = int(next(line for line in info if line.startswith("flags:")).split()[1], 8)
        print(flags & os.O_ACCMODE == os.O_RDONLY)
    missing = os.path.join(TvBcolz.CACHE_PATH, "minute", "X")
    with tvbcolz.lock(missing, share=True):
        print(os.path.exists(os.path.dirname(missing)))
    """).stdout.splitlines()
    assert out == ["True", "False"]


# ---- writes never leave the store ----------------------------------------------------------------------------------

@pytest.mark.parametrize("target", ["outside-table", "dangling"])
def test_a_code_whose_folder_is_a_symbolic_link_is_never_written(run_python, target):
    out = run(run_python, f"""
    os.makedirs(daily.path, exist_ok=True)
    outside = os.path.join(os.environ["HOME"], "outside")
    if "{target}" == "outside-table":
        bcolz.carray(rows(2), rootdir=outside, mode="w").flush()
    os.symlink(outside, daily.shm_path("L"))
    writes = (("extend", lambda: daily.append("L", rows(1, 9))), ("create", lambda: daily.create("L", rows(3, 9))))
    for verb, write in writes:
        try:
            write()
        except OSError as error:
            print(type(error).__name__, str(error) == "cannot " + verb + " the daily table of L at " +
                  daily.shm_path("L") + ": its folder is a symbolic link")
    print(sorted(daily.list()), os.path.islink(daily.shm_path("L")))
    print(bcolz.open(outside)[:, 0].tolist() if os.path.exists(outside) else "none")
    # Reading through the link is not a write: it is allowed.
    print(len(daily.attach("L")) if os.path.exists(outside) else "none")
    """).stdout.splitlines()
    assert out[:2] == ["OSError True"] * 2
    assert out[2] == "['L', 'L.lock'] True"
    assert out[3:] == (["[0.0, 1.0]", "2"] if target == "outside-table" else ["none", "none"])


def test_a_create_whose_rename_fails_leaves_nothing_and_raises_the_rename_error(run_python):
    # os.link of a folder fails with EPERM, raised by a function of the host's C library: its error carries no
    # traceback when it reaches the lock's __exit__.
    out = run(run_python, """
    seen = []
    class RecordingLock(tvbcolz.filelock.FileLock):
        def __exit__(self, *exc):
            seen.append([type(e).__name__ for e in exc])
            return super().__exit__(*exc)
    tvbcolz.filelock.FileLock = RecordingLock
    real_rename = os.rename
    os.rename = os.link
    try:
        daily.create("E", rows(2))
    except OSError as error:
        print(type(error).__name__, error.errno, error.filename == daily.shm_path("E") + ".creating")
    os.rename = real_rename
    print(sorted(daily.list()), seen)
    daily.create("E", rows(2))     # the lock is free and the name unused: the next create succeeds
    print(len(daily.attach("E")))
    """).stdout.splitlines()
    assert out == ["PermissionError 1 True", "['E.lock'] [['type', 'PermissionError', 'NoneType']]", "2"]


def test_a_created_table_is_flushed_before_its_rename_and_its_kind_folder_after(fs_calls, tmp_path):
    log = tmp_path / "calls"
    done = run_logged(fs_calls, PRELUDE + """
os.environ["FS_CALLS_LOG"] = sys.argv[1]
daily.create("F", rows(3))
print(daily.shm_path("F"))
""", log, home=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    path = done.stdout.strip()
    calls = logged_calls(log)
    (install,) = [at for at, (call, _, target) in enumerate(calls) if call == "rename" and target == path]
    assert calls[install][1] == path + ".creating"
    assert_flushed_deepest_first(calls, install, path + ".creating", layout(path))
    assert ("fsync", os.path.dirname(path), "") in calls[install + 1:]


def test_what_a_killed_create_left_is_removed_by_the_next_create_of_the_code(run_python, tmp_path):
    killed = spawn(PRELUDE + """
import signal
def rename_never(source, target):
    os.kill(os.getpid(), signal.SIGKILL)
os.rename = rename_never
daily.create("K", rows(2))
""", tmp_path)
    killed.communicate(timeout=120)
    assert killed.returncode == -9
    out = run(run_python, """
    print(sorted(daily.list()))
    daily.create("K", rows(3))
    print(sorted(daily.list()), len(daily.attach("K")))
    """).stdout.splitlines()
    assert out == ["['K.creating', 'K.lock']", "['K', 'K.lock'] 3"]


PATH_OBJECTS = PRELUDE + """
class OncePath:
    # A path object whose first `__fspath__` raises `error`: an interrupt arriving while the path is read.
    def __init__(self, path, error):
        self.path, self.error = path, error
    def __fspath__(self):
        error, self.error = self.error, None
        if error is not None:
            raise error
        return self.path
    def __add__(self, other):
        return self.path + other
    def __str__(self):
        return self.path
class NotAPath:
    def __init__(self, path, error):
        self.path = path
    def __add__(self, other):
        return self.path + other
    def __str__(self):
        return self.path
daily.create("P", rows(2))
try:
    print("opened", len(tvbcolz.attach(GIVEN)))
except BaseException as error:
    print(type(error).__name__, error)
"""


@pytest.mark.parametrize("given, outcome", [
    ('OncePath(daily.shm_path("P"), None)', "opened 2"),
    ('OncePath(daily.shm_path("P"), KeyboardInterrupt())', "KeyboardInterrupt "),
    ('OncePath(daily.shm_path("P"), SystemExit(3))', "SystemExit 3"),
    ('OncePath(daily.shm_path("P"), MemoryError())', "MemoryError "),
    ('OncePath(daily.shm_path("P"), ValueError("unreadable path"))', "ValueError unreadable path"),
])
def test_an_error_of_a_path_objects_fspath_reaches_the_caller(run_python, given, outcome):
    out = run_python(PATH_OBJECTS.replace("GIVEN", given)).stdout.splitlines()
    assert out == [outcome]


def test_what_is_no_path_is_refused_by_the_library_in_its_own_words(run_python):
    out = run_python(PATH_OBJECTS.replace("GIVEN", 'NotAPath(daily.shm_path("P"), None)')).stdout.splitlines()
    assert out == ["TypeError stat: path should be string, bytes, os.PathLike or integer, not NotAPath"]


@pytest.mark.parametrize("name", ["\udc80", "date\udcff", ".", "", "a\x00b"])
def test_a_column_name_that_is_not_one_folder_is_refused(run_python, name):
    out = run(run_python, f"""
    named = TvBcolz("index_weight")
    named.create("000300.SH", np.array([(1.5, "a,b")], dtype=named.dtype))
    with open(os.path.join(named.shm_path("000300.SH"), "__rootdirs__"), "w") as f:
        json.dump({{"names": ["date", {name!r}]}}, f)
    try:
        named.attach("000300.SH")
    except OSError as error:
        print(str(error).split(": ", 1)[1])
    """).stdout.splitlines()
    assert out == [f"__rootdirs__: {name!r} is not a column name"]
