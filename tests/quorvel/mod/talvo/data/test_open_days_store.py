"""quorvel.mod.talvo.data.open_days_store: the trading calendar cached as a bcolz carray under INFO_PATH, fetched
from the loopback data service when missing."""
import datetime
import fcntl
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys

import bcolz
import pandas as pd
import pytest

from quorvel.mod.talvo import setting
from quorvel.mod.talvo.data import open_days_store
from quorvel.mod.talvo.data.open_days_store import OpenDaysStore
from quorvel.utils.exception import APIException
from support.cache_writers import (FAILED_FETCHES, Recorder, fail_fetch, leftovers, fix_today, run_writers,
                                  start_writer, writer_script)
from support.data_service import Reply
from support.fs_calls import assert_flushed_deepest_first, layout, logged_calls, run_logged

ROOT = pathlib.Path(__file__).resolve().parents[5]
PYTHON_PATH = os.pathsep.join([str(ROOT / "build" / "stage"), str(ROOT / "platform")])

MAY = [20240506, 20240507, 20240508, 20240509, 20240510, 20240513]
MAY_INDEX = pd.DatetimeIndex(["2024-05-06", "2024-05-07", "2024-05-08", "2024-05-09", "2024-05-10", "2024-05-13"])


@pytest.fixture
def cache(client_folders, monkeypatch):
    """The cache path under a temporary INFO_PATH (its folder made, as the data source does), on 2024-05-08."""
    folder = os.path.join(setting.INFO_PATH, "stock")
    os.makedirs(folder)
    fix_today(monkeypatch, datetime.date(2024, 5, 8))
    return os.path.join(folder, "trading_dates.bcolz")


def write_cache(path, dates):
    bcolz.carray(dates, rootdir=path).flush()


def stored(path):
    return list(bcolz.open(path, mode="r")[:])




def test_module_and_class_texts():
    assert OpenDaysStore.__doc__ == "合约交易日获取方式，缓存方式为bcolz"
    assert open_days_store.tv_api is __import__("quorvel.mod.talvo.utils.tvrpc", fromlist=["tv_api"]).tv_api


def test_a_present_cache_is_read_without_any_call(cache, signed_in_tv_api, data_service):
    write_cache(cache, MAY)
    process_fn = Recorder(MAY)
    store = OpenDaysStore(cache, "stock", process_fn)
    assert store.get_trading_calendar().equals(MAY_INDEX)
    assert store.get_trading_calendar() is store.get_trading_calendar()
    assert process_fn.calls == [] and data_service.requests == []


def test_a_missing_cache_is_fetched_once_and_written(cache, signed_in_tv_api, data_service):
    data_service.answer("trading_dates", Reply.msgpack([20050104, 20050105, 20050105] + MAY))
    first = OpenDaysStore(cache, "stock").get_trading_calendar()
    assert list(first[:3]) == [pd.Timestamp("2005-01-04"), pd.Timestamp("2005-01-05"), pd.Timestamp("2005-01-05")]
    assert first.dtype == "datetime64[ns]"
    (request,) = data_service.operation_requests("trading_dates")
    assert request.body == {"mod": "stock"}
    assert stored(cache) == [20050104, 20050105, 20050105] + MAY
    assert leftovers(cache) == []
    assert OpenDaysStore(cache, "stock").get_trading_calendar().equals(first)
    assert len(data_service.operation_requests("trading_dates")) == 1


def test_a_given_process_fn_replaces_the_fetcher_and_writes_nothing(cache, signed_in_tv_api, data_service):
    process_fn = Recorder(MAY)
    assert OpenDaysStore(cache, "futures", process_fn=process_fn).get_trading_calendar().equals(MAY_INDEX)
    OpenDaysStore(cache, "futures", process_fn=process_fn)
    assert process_fn.calls == [((cache, "futures"), {})] * 2
    assert not os.path.lexists(cache) and data_service.requests == []


@pytest.mark.parametrize("false_value", [None, 0, ""])
def test_a_false_process_fn_uses_the_built_in_fetcher(cache, signed_in_tv_api, data_service, false_value):
    data_service.answer("trading_dates", Reply.msgpack(MAY))
    assert OpenDaysStore(cache, "stock", false_value).get_trading_calendar().equals(MAY_INDEX)
    assert stored(cache) == MAY


@pytest.mark.parametrize("signed_in, failure, message", FAILED_FETCHES)
def test_a_failed_fetch_leaves_no_file(cache, tv_api, data_service, signed_in, failure, message):
    reply = Reply.error(500, "service down") if failure == "error 500" else Reply.msgpack(MAY)
    fail_fetch(tv_api, data_service, "trading_dates", signed_in, reply)
    with pytest.raises(APIException) as raised:
        OpenDaysStore(cache, "stock")
    assert raised.value.error == message
    assert not os.path.lexists(cache) and leftovers(cache) == []


def test_an_answer_that_does_not_parse_writes_nothing(cache, signed_in_tv_api, data_service):
    data_service.answer("trading_dates", Reply.msgpack([20240506, "not a date"]))
    with pytest.raises(ValueError):
        OpenDaysStore(cache, "stock")
    assert not os.path.lexists(cache) and leftovers(cache) == []


def test_an_empty_answer_serves_once_and_is_not_cached(cache, signed_in_tv_api, data_service):
    data_service.answer("trading_dates", Reply.msgpack([]))
    assert len(OpenDaysStore(cache, "stock").get_trading_calendar()) == 0
    assert not os.path.lexists(cache)
    data_service.answer("trading_dates", Reply.msgpack(MAY))
    assert OpenDaysStore(cache, "stock").get_trading_calendar().equals(MAY_INDEX)
    assert len(data_service.operation_requests("trading_dates")) == 2


def damage(path, how):
    if how == "empty folder":
        os.mkdir(path)
        return
    write_cache(path, MAY)
    if how == "no metadata":
        shutil.rmtree(os.path.join(path, "meta"))
    elif how == "garbled sizes":
        with open(os.path.join(path, "meta", "sizes"), "w") as sizes:
            sizes.write("{not json")
    elif how == "garbled chunk":
        data = os.path.join(path, "data")
        (chunk,) = os.listdir(data)
        with open(os.path.join(data, chunk), "r+b") as f:
            f.write(b"\xff" * 64)


@pytest.mark.parametrize("how", ["empty folder", "no metadata", "garbled sizes", "garbled chunk"])
def test_a_damaged_cache_names_the_file_and_is_never_refetched(cache, signed_in_tv_api, data_service, how):
    damage(cache, how)
    process_fn = Recorder(MAY)
    with pytest.raises(OSError) as raised:
        OpenDaysStore(cache, "stock", process_fn)
    assert str(raised.value) == ("trading-dates cache %s is incomplete or unreadable; remove it and it will be "
                                 "fetched again" % cache)
    assert raised.value.__cause__ is not None
    assert process_fn.calls == [] and data_service.requests == []


def test_the_loser_of_the_rename_uses_the_winners_cache(cache, signed_in_tv_api, data_service):
    store = OpenDaysStore(cache, "stock", Recorder(MAY))
    write_cache(cache, MAY)  # another writer finished first
    data_service.answer("trading_dates", Reply.msgpack([20050104]))
    assert list(store._process_fn(cache, "stock")[:]) == MAY
    assert stored(cache) == MAY and leftovers(cache) == []


def test_two_first_constructions_at_once_both_end_with_the_complete_cache(cache, data_service, tmp_path):
    data_service.answer("trading_dates", Reply.msgpack(MAY, delay=0.3))
    marks = [str(tmp_path / "ready-0"), str(tmp_path / "ready-1")]
    construct = ("list(__import__('quorvel.mod.talvo.data.open_days_store', fromlist=['x'])"
                 ".OpenDaysStore(%r, 'stock').get_trading_calendar().strftime('%%Y%%m%%d'))" % cache)
    results = run_writers([writer_script(construct, wait_for=marks, ready=mark) for mark in marks],
                          data_service.base_url, tmp_path)
    expected = repr([str(day) for day in MAY]) + "\n"
    assert [(code, out) for code, out, _ in results] == [(0, expected), (0, expected)], results
    assert stored(cache) == MAY and leftovers(cache) == []


@pytest.mark.parametrize("survive_limit, outcome", [(False, -signal.SIGXFSZ), (True, 1)])
def test_a_writer_killed_or_failing_half_way_leaves_no_cache(cache, signed_in_tv_api, data_service, tmp_path,
                                                             survive_limit, outcome):
    # Chunks of about 5 kB each: the first one already goes past the cap.
    many = [int(day.strftime("%Y%m%d")) for day in pd.date_range("1700-01-01", periods=60000)]
    data_service.answer("trading_dates", Reply.msgpack(many))
    construct = ("__import__('quorvel.mod.talvo.data.open_days_store', fromlist=['x'])"
                 ".OpenDaysStore(%r, 'stock')" % cache)
    script = writer_script(construct, fsize_limit=4096, survive_limit=survive_limit)
    ((code, _, err),) = run_writers([script], data_service.base_url, tmp_path)
    assert code == outcome, err
    if survive_limit:
        assert "File too large" in err and leftovers(cache) == []
    assert not os.path.lexists(cache)
    # The next construction finds no cache and fetches it whole; the killed writer's scratch folder goes.
    data_service.answer("trading_dates", Reply.msgpack(MAY))
    assert OpenDaysStore(cache, "stock").get_trading_calendar().equals(MAY_INDEX)
    assert leftovers(cache) == []


# ---- a calendar that ends before today --------------------------------------------------------------------

JUNE = MAY + [20240603, 20240604]


@pytest.mark.parametrize("today, reply, calendar, on_disk, fetches", [
    # last day today or later: no fetch
    (datetime.date(2024, 5, 13), Reply.msgpack(JUNE), MAY, MAY, 0),
    # stale: fetched once more and replaced
    (datetime.date(2024, 5, 14), Reply.msgpack(JUNE), JUNE, JUNE, 1),
    # stale, the fetch fails: the cached calendar serves
    (datetime.date(2024, 5, 14), Reply.error(502, "bad gateway"), MAY, MAY, 1),
    # stale, an empty answer: the cached calendar serves and stays
    (datetime.date(2024, 5, 14), Reply.msgpack([]), MAY, MAY, 1),
])
def test_a_stale_calendar_is_fetched_once_more(cache, signed_in_tv_api, data_service, recorded_logs, monkeypatch,
                                               today, reply, calendar, on_disk, fetches):
    write_cache(cache, MAY)
    fix_today(monkeypatch, today)
    data_service.answer("trading_dates", reply)
    expected = pd.DatetimeIndex([pd.Timestamp(str(day)) for day in calendar])
    assert OpenDaysStore(cache, "stock").get_trading_calendar().equals(expected)
    assert stored(cache) == on_disk and leftovers(cache) == []
    assert len(data_service.operation_requests("trading_dates")) == fetches
    failures = [r for r in recorded_logs.system_log.records if r.message == "trading_dates_refresh_fail"]
    if reply.status == 200:
        assert failures == []
    else:
        (failure,) = failures
        assert failure.level == "WARNING"
        assert failure.kwargs == {"extra": {"path": cache, "reason": "bad gateway"}}


# Metadata the table library would trust blindly: a chunk length of 0 divides by zero inside it (the process dies),
# a negative shape, a chunk file padded past what its header says. Each is a damaged cache, refused before the
# library opens it; run in a fresh interpreter, so that a crash shows as one.
LAYOUT_DAMAGE = [
    ("meta('storage', lambda s: s.update(chunklen=0))", "meta/storage: chunklen 0 is not a positive row count"),
    ("meta('sizes', lambda s: s.update(shape=[-5]))", "meta/sizes: shape [-5] holds -5"),
    ("os.truncate(CHUNK, os.path.getsize(CHUNK) + 100)", "chunk file data/__0.blp: has "),
]


@pytest.mark.parametrize("damage, why", LAYOUT_DAMAGE)
def test_a_cache_the_library_cannot_read_safely_is_refused_as_damaged(run_python, tmp_path, damage, why):
    path = str(tmp_path / "trading_dates.bcolz")
    script = f"""
import json, os
import bcolz
from quorvel.mod.talvo.data.open_days_store import OpenDaysStore
PATH = {path!r}
bcolz.carray({MAY!r}, rootdir=PATH).flush()
(CHUNK,) = [os.path.join(PATH, "data", name) for name in os.listdir(os.path.join(PATH, "data"))]
def meta(name, change):
    file = os.path.join(PATH, "meta", name)
    content = json.load(open(file))
    change(content)
    json.dump(content, open(file, "w"))
{damage}
try:
    OpenDaysStore(PATH, "stock", lambda f, table: 1 / 0)
except OSError as error:
    print(type(error).__name__, error, sep="|")
    print(type(error.__cause__).__name__, error.__cause__, sep="|")
"""
    printed = run_python(script).stdout.splitlines()
    assert len(printed) == 2, printed
    (kind, message), (cause_kind, cause) = (line.split("|") for line in printed)
    assert (kind, message) == ("OSError", "trading-dates cache %s is incomplete or unreadable; remove it and it will "
                                          "be fetched again" % path)
    assert cause_kind == "OSError" and cause.startswith(why)


# ---- a cache replaced while others read it ---------------------------------------------------------------

# Two calendars of realistic length (several chunk files each), both stale for the writer and both current for the
# reader; the writer's fetches answer them in turn, so every refresh replaces the cache with the other one.
LONG = [int(day.strftime("%Y%m%d")) for day in pd.bdate_range("2005-01-04", periods=4800)]
LONGER = LONG + [int(day.strftime("%Y%m%d")) for day in pd.bdate_range("2023-05-01", periods=40)]

# Both scripts fix their clock at noon of a day: the writer's makes every calendar here stale (each construction
# fetches and replaces the cache), the readers' makes both current (reading never refreshes).
FIXED_DAY = """
import datetime, time
noon = time.mktime(datetime.datetime({day}, 12).timetuple())
time.time = lambda: noon
"""

REPLACING_WRITER = FIXED_DAY + """
import os
from quorvel.mod.talvo.utils.tvrpc import tv_api
from quorvel.mod.talvo.data.open_days_store import OpenDaysStore
tv_api.login("user", "secret")
open({started!r}, "w").close()
for _ in range({replacements}):
    OpenDaysStore({cache!r}, "stock")
open({done!r}, "w").close()
"""

LOOPING_READER = FIXED_DAY + """
import collections, json, os
from quorvel.mod.talvo.data.open_days_store import OpenDaysStore
def never_fetch(f, table):
    raise AssertionError("the cache was taken for missing")
while not os.path.exists({started!r}):
    time.sleep(0.001)
seen, errors = collections.Counter(), []
while not os.path.exists({done!r}):
    try:
        calendar = OpenDaysStore({cache!r}, "stock", never_fetch).get_trading_calendar()
        seen[hash(tuple(calendar.asi8.tolist()))] += 1
    except Exception as error:
        errors.append("%s: %s" % (type(error).__name__, error))
print(json.dumps({{"seen": seen, "errors": errors[:3], "failed": len(errors)}}))
"""


def test_a_reader_meets_the_old_or_the_new_cache_while_another_process_replaces_it(cache, data_service, tmp_path):
    write_cache(cache, LONG)
    data_service.answer("trading_dates", *[Reply.msgpack(LONGER), Reply.msgpack(LONG)] * 200, Reply.msgpack(LONG))
    marks = {"started": str(tmp_path / "started"), "done": str(tmp_path / "done")}
    writer = start_writer(REPLACING_WRITER.format(day="2030, 1, 2", cache=cache, replacements=400, **marks),
                          data_service.base_url, tmp_path)
    readers = [start_writer(LOOPING_READER.format(day="2020, 1, 2", cache=cache, **marks), data_service.base_url,
                            tmp_path) for _ in range(2)]
    try:
        _, writer_err = writer.communicate(timeout=240)
        outputs = [reader.communicate(timeout=60) for reader in readers]
    finally:
        for process in [writer, *readers]:
            process.kill()
    assert writer.returncode == 0, writer_err
    assert len(data_service.operation_requests("trading_dates")) == 400
    for reader, (out, err) in zip(readers, outputs):
        assert reader.returncode == 0, err
        outcome = json.loads(out)
        assert (outcome["failed"], outcome["errors"]) == (0, [])
        calendars = {hash(tuple(pd.DatetimeIndex([str(day) for day in dates]).asi8.tolist()))
                     for dates in (LONG, LONGER)}
        counts = {int(calendar): times for calendar, times in outcome["seen"].items()}
        assert set(counts) <= calendars and sum(counts.values()) > 0, counts
    assert stored(cache) in (LONG, LONGER) and leftovers(cache) == []


# ---- an install that a power cut or a kill interrupts -------------------------------------------------------

# A construction in a process of its own, on a clock that makes a calendar ending in May stale, with the data
# service's answer given in place of the client; FS_CALLS_LOG (when given) logs the construction alone, KILL stops
# the process at one point of the install.
INSTALLING = FIXED_DAY.format(day="2024, 6, 5") + """
import json, os, shutil, signal, sys, types
import bcolz
from quorvel.mod.talvo.data import open_days_store
PATH, ANSWER, KILL = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
open_days_store.tv_api = types.SimpleNamespace(trading_dates=lambda mod: ANSWER)

def die():
    os.kill(os.getpid(), signal.SIGKILL)

if KILL == "build":  # the new cache written, not yet flushed or renamed
    def carray_then_die(*args, **kwargs):
        made = bcolz.carray(*args, **kwargs)
        made.flush()
        die()
    open_days_store.bcolz = types.SimpleNamespace(carray=carray_then_die, open=bcolz.open)
if KILL == "removal":  # swapped in; the old cache, moved to the scratch folder, not yet removed
    remove = shutil.rmtree
    def remove_after_the_swap(path, *args, **kwargs):
        if ".tmp-" in os.fspath(path):
            die()
        remove(path, *args, **kwargs)
    shutil.rmtree = remove_after_the_swap
if len(sys.argv) > 4:
    os.environ["FS_CALLS_LOG"] = sys.argv[4]
print(list(open_days_store.OpenDaysStore(PATH, "stock").get_trading_calendar().strftime("%Y%m%d")))
"""


@pytest.mark.parametrize("existing, renamed_by", [(None, "rename"), (MAY, "swap")], ids=["first", "refresh"])
def test_an_install_flushes_what_it_built_before_the_rename_and_the_folder_after(fs_calls, cache, tmp_path,
                                                                                  existing, renamed_by):
    if existing:
        write_cache(cache, existing)
    log = tmp_path / "calls"
    done = run_logged(fs_calls, INSTALLING, cache, json.dumps(JUNE), "none", log, home=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    assert stored(cache) == JUNE and leftovers(cache) == []
    calls = logged_calls(log)
    (install,) = [at for at, (call, _, target) in enumerate(calls) if call in ("rename", "swap") and target == cache]
    call, built, _ = calls[install]
    assert call == renamed_by and os.path.basename(built) == "new"
    # every chunk, metadata file and folder of the new cache is on disk before its name is
    assert_flushed_deepest_first(calls, install, built, layout(cache))
    assert ("fsync", os.path.dirname(cache), "") in calls[install + 1:]


def scratch_folder(cache, suffix, content=b"half a cache"):
    folder = os.path.join(os.path.dirname(cache), "." + os.path.basename(cache) + ".tmp-" + suffix)
    os.makedirs(os.path.join(folder, "new", "data"))
    with open(os.path.join(folder, "new", "data", "__0.blp"), "wb") as chunk:
        chunk.write(content)
    return folder


@pytest.mark.parametrize("replacing", [False, True], ids=["first", "refresh"])
def test_the_next_install_removes_the_scratch_folders_of_killed_writers_only(cache, signed_in_tv_api, data_service,
                                                                              monkeypatch, replacing):
    if replacing:
        write_cache(cache, MAY)
        fix_today(monkeypatch, datetime.date(2024, 6, 5))
    killed = scratch_folder(cache, "killed")
    older = os.path.join(os.path.dirname(cache), "." + os.path.basename(cache) + ".tmp-older")
    os.mkdir(older)  # empty, as a writer killed in its first moment leaves it
    other_cache = os.path.join(os.path.dirname(cache), ".instruments.pk.tmp-1")
    os.mkdir(other_cache)
    at_work = scratch_folder(cache, "at-work")
    held = os.open(at_work, os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)  # the lock a writer still building holds
    try:
        data_service.answer("trading_dates", Reply.msgpack(JUNE))
        OpenDaysStore(cache, "stock")
    finally:
        os.close(held)
    assert stored(cache) == JUNE
    assert leftovers(cache) == sorted([os.path.basename(at_work), os.path.basename(other_cache)])
    assert not os.path.lexists(killed) and not os.path.lexists(older)


# (where the writer is killed, the calendar a reader then finds)
KILLS = [("build", MAY), ("removal", JUNE)]


@pytest.mark.parametrize("point, found", KILLS, ids=[point for point, _ in KILLS])
def test_a_writer_killed_while_replacing_leaves_a_whole_cache_and_the_next_install_tidies_up(
        cache, signed_in_tv_api, data_service, monkeypatch, tmp_path, point, found):
    write_cache(cache, MAY)
    killed = subprocess.run([sys.executable, "-c", INSTALLING, cache, json.dumps(JUNE), point],
                            capture_output=True, text=True, timeout=120, env=dict(os.environ, PYTHONPATH=PYTHON_PATH))
    assert killed.returncode == -signal.SIGKILL, killed.stderr[-3000:]
    (scratch,) = leftovers(cache)
    # a reader meets a whole calendar, the old or the new one, and takes nothing for damaged
    fix_today(monkeypatch, datetime.date(2024, 5, 8))
    expected = pd.DatetimeIndex([pd.Timestamp(str(day)) for day in found])
    assert OpenDaysStore(cache, "stock", Recorder([])).get_trading_calendar().equals(expected)
    # the next install removes what the killed one left
    fix_today(monkeypatch, datetime.date(2024, 6, 5))
    data_service.answer("trading_dates", Reply.msgpack(JUNE + [20240605]))
    OpenDaysStore(cache, "stock")
    assert stored(cache) == JUNE + [20240605] and leftovers(cache) == []
