"""quorvel.mod.talvo.data.security_store: instrument records cached as a pickle under INFO_PATH, fetched from the
loopback data service when missing."""
import builtins
import datetime
import os
import pickle
import signal

import pytest

from quorvel.mod.talvo import setting
from quorvel.mod.talvo.data.security_store import SecurityStore
from quorvel.utils.exception import APIException
from support.cache_writers import FAILED_FETCHES, Recorder, fail_fetch, fix_today, leftovers, run_writers, writer_script
from support.data_service import Reply
from tvquant.model.instrument import Instrument

RECORDS = [
    {"order_book_id": "000001.SZ", "type": "stock", "symbol": "平安银行", "round_lot": 100},
    {"order_book_id": "IF2406", "type": "futures", "contract_multiplier": 300.0},
    {"order_book_id": "510050.SH", "type": "fund", "listed_date": "2005-02-23"},
]


@pytest.fixture
def cache(client_folders):
    """The cache file under a temporary INFO_PATH, its folder made as the data source does."""
    folder = os.path.join(setting.INFO_PATH, "stock")
    os.makedirs(folder)
    return os.path.join(folder, "instruments.pk")


def write_cache(path, records):
    with open(path, "wb") as f:
        pickle.dump(records, f)




def ids(store):
    return [each.order_book_id for each in store.get_all_instruments()]


def test_class_text_and_default_record_class(cache):
    assert SecurityStore.__doc__ == "合约通用转换函数，将pg里面的基本信息表转换为instrument"
    write_cache(cache, RECORDS)
    assert all(type(each) is Instrument for each in SecurityStore(cache, "stock").get_all_instruments())


def test_a_present_cache_is_read_without_any_call(cache, signed_in_tv_api, data_service):
    write_cache(cache, RECORDS)
    process_fn = Recorder([])
    store = SecurityStore(cache, "stock", dict, process_fn)
    assert store.get_all_instruments() == RECORDS
    assert store.get_all_instruments() is store.get_all_instruments()
    store.get_all_instruments().append("seen by later callers")
    assert store.get_all_instruments()[-1] == "seen by later callers"
    assert process_fn.calls == [] and data_service.requests == []


def test_an_old_cache_is_never_fetched_again(cache, signed_in_tv_api, data_service, monkeypatch):
    write_cache(cache, RECORDS)
    long_ago = datetime.datetime(2001, 1, 2).timestamp()
    os.utime(cache, (long_ago, long_ago))
    fix_today(monkeypatch, datetime.date(2024, 5, 10))
    data_service.answer("instruments", Reply.msgpack(RECORDS[:1]))
    assert SecurityStore(cache, "stock", dict).get_all_instruments() == RECORDS
    assert data_service.requests == []


def test_a_missing_cache_is_fetched_once_and_written(cache, signed_in_tv_api, data_service):
    data_service.answer("instruments", Reply.msgpack(RECORDS))
    assert ids(SecurityStore(cache, "stock")) == ["000001.SZ", "IF2406", "510050.SH"]
    (request,) = data_service.operation_requests("instruments")
    assert request.body == {"mod": "stock"}
    with open(cache, "rb") as f:
        assert f.read() == pickle.dumps(RECORDS)  # the answer itself, default protocol
    assert leftovers(cache) == []
    # Another record class over the same file: no call, equal records.
    assert SecurityStore(cache, "stock", cls=dict).get_all_instruments() == RECORDS
    assert len(data_service.operation_requests("instruments")) == 1


def test_a_given_process_fn_replaces_the_fetcher_and_writes_nothing(cache, signed_in_tv_api, data_service):
    process_fn = Recorder(RECORDS)
    assert SecurityStore(cache, "futures", dict, process_fn).get_all_instruments() == RECORDS
    SecurityStore(cache, "futures", process_fn=process_fn)
    assert process_fn.calls == [((cache, "futures"), {})] * 2
    assert not os.path.lexists(cache) and data_service.requests == []


@pytest.mark.parametrize("false_value", [None, 0, ""])
def test_a_false_process_fn_uses_the_built_in_fetcher(cache, signed_in_tv_api, data_service, false_value):
    data_service.answer("instruments", Reply.pickle(RECORDS))
    assert SecurityStore(cache, "stock", dict, false_value).get_all_instruments() == RECORDS
    with open(cache, "rb") as f:
        assert pickle.load(f) == RECORDS


def test_a_record_the_class_rejects_fails_the_construction(cache):
    write_cache(cache, RECORDS)

    def strict(record):
        if record["type"] == "fund":
            raise ValueError("no funds here")
        return record

    with pytest.raises(ValueError, match="no funds here"):
        SecurityStore(cache, "stock", strict)


@pytest.mark.parametrize("signed_in, failure, message", FAILED_FETCHES)
def test_a_failed_fetch_leaves_no_file(cache, tv_api, data_service, signed_in, failure, message):
    reply = Reply.error(500, "service down") if failure == "error 500" else Reply.msgpack(RECORDS)
    fail_fetch(tv_api, data_service, "instruments", signed_in, reply)
    with pytest.raises(APIException) as raised:
        SecurityStore(cache, "stock")
    assert raised.value.error == message
    assert not os.path.lexists(cache) and leftovers(cache) == []


def test_an_empty_answer_serves_once_and_is_not_cached(cache, signed_in_tv_api, data_service):
    data_service.answer("instruments", Reply.msgpack([]))
    assert SecurityStore(cache, "stock").get_all_instruments() == []
    assert not os.path.lexists(cache)
    data_service.answer("instruments", Reply.msgpack(RECORDS))
    assert SecurityStore(cache, "stock", dict).get_all_instruments() == RECORDS
    assert len(data_service.operation_requests("instruments")) == 2


class RunsCommand:
    """Pickles as a call of os.system: loading it with plain pickle would run the command."""

    def __init__(self, command):
        self.command = command

    def __reduce__(self):
        return os.system, (self.command,)


def damage(path, how, marker):
    if how == "folder":
        os.mkdir(path)
    elif how == "empty file":
        open(path, "wb").close()
    elif how == "truncated":
        with open(path, "wb") as f:
            f.write(pickle.dumps(RECORDS)[:40])
    elif how == "not a pickle":
        with open(path, "wb") as f:
            f.write(b"order_book_id,type\n000001.SZ,stock\n")
    elif how == "forbidden global":
        write_cache(path, [{"order_book_id": RunsCommand("touch %s" % marker)}])


@pytest.mark.parametrize("how, cause", [
    ("folder", IsADirectoryError), ("empty file", EOFError), ("truncated", pickle.UnpicklingError),
    ("not a pickle", pickle.UnpicklingError), ("forbidden global", pickle.UnpicklingError),
])
def test_a_damaged_cache_names_the_file_and_is_never_refetched(cache, signed_in_tv_api, data_service, tmp_path,
                                                               how, cause):
    marker = tmp_path / "ran"
    damage(cache, how, marker)
    process_fn = Recorder(RECORDS)
    with pytest.raises(OSError) as raised:
        SecurityStore(cache, "stock", dict, process_fn)
    assert str(raised.value) == ("instruments cache %s is incomplete or unreadable; remove it and it will be "
                                 "fetched again" % cache)
    assert isinstance(raised.value.__cause__, cause)
    if how == "forbidden global":
        assert "'posix.system' is not admitted" in str(raised.value.__cause__)
    assert not marker.exists()
    assert process_fn.calls == [] and data_service.requests == []


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2), MemoryError()], ids=repr)
def test_an_interrupted_read_of_the_cache_is_no_damaged_cache(cache, signed_in_tv_api, data_service, monkeypatch,
                                                              error):
    write_cache(cache, RECORDS)
    opened = builtins.open

    def open_stopped(path, *args, **kwargs):
        if os.fspath(path) == os.fspath(cache):
            raise error
        return opened(path, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", open_stopped)
    with pytest.raises(BaseException) as raised:
        SecurityStore(cache, "stock", dict, Recorder(RECORDS))
    assert raised.value is error and data_service.requests == []


CONSTRUCT = ("__import__('quorvel.mod.talvo.data.security_store', fromlist=['x'])"
             ".SecurityStore(%r, 'stock', dict).get_all_instruments()")


def test_two_first_constructions_at_once_both_end_with_the_complete_cache(cache, data_service, tmp_path):
    data_service.answer("instruments", Reply.msgpack(RECORDS, delay=0.3))
    marks = [str(tmp_path / "ready-0"), str(tmp_path / "ready-1")]
    results = run_writers([writer_script(CONSTRUCT % cache, wait_for=marks, ready=mark) for mark in marks],
                          data_service.base_url, tmp_path)
    assert [(code, out) for code, out, _ in results] == [(0, repr(RECORDS) + "\n")] * 2, results
    with open(cache, "rb") as f:
        assert pickle.load(f) == RECORDS
    assert leftovers(cache) == []


@pytest.mark.parametrize("survive_limit, outcome", [(False, -signal.SIGXFSZ), (True, 1)])
def test_a_writer_killed_or_failing_half_way_leaves_no_file(cache, signed_in_tv_api, data_service, tmp_path,
                                                            survive_limit, outcome):
    many = [dict(record, order_book_id="%06d.SZ" % n) for n in range(3000) for record in RECORDS[:1]]
    data_service.answer("instruments", Reply.msgpack(many))
    script = writer_script(CONSTRUCT % cache, fsize_limit=4096, survive_limit=survive_limit)
    ((code, _, err),) = run_writers([script], data_service.base_url, tmp_path)
    assert code == outcome, err
    if survive_limit:
        assert "File too large" in err and leftovers(cache) == []
    assert not os.path.lexists(cache)
    data_service.answer("instruments", Reply.msgpack(RECORDS))
    assert SecurityStore(cache, "stock", dict).get_all_instruments() == RECORDS
