"""quorvel.mod.talvo.data.extra_h5_store: the feather cache of extra query answers, filled through `tv_api`
from the loopback data-service double."""
import os

import pandas as pd
import pytest
from pyarrow import feather

from quorvel.mod.talvo.data import extra_h5_store
from quorvel.mod.talvo.data.extra_h5_store import ExtraH5Store
from quorvel.utils.exception import APIException
from support.data_service import Reply

FRAME = pd.DataFrame({"symbol": ["000001.SZ", "600000.SH"], "factor": [1.25, 3.5]})


@pytest.fixture
def store(signed_in_tv_api, client_folders):
    with ExtraH5Store() as entered:
        yield entered


def entries(store):
    return sorted(os.listdir(store.path))


def test_the_store_lives_under_info_path_and_is_created_on_entry(client_folders, signed_in_tv_api):
    made = ExtraH5Store()
    assert made.path == os.path.join(str(client_folders.info), "extra_store.h5")
    assert not os.path.exists(made.path) and made.__doc__ == "根据sql获取数据，将pg里面的基本信息存储为hdf文件"
    with made as entered:
        assert entered is made and os.path.isdir(made.path)
    with made:  # an existing folder is fine
        pass


def test_an_error_in_the_block_reaches_the_caller(client_folders):
    with pytest.raises(KeyError):
        with ExtraH5Store():
            raise KeyError("inside")


def test_abc_is_sent_as_its_base64_and_stored_under_the_md5_of_it(store, data_service):
    data_service.answer("extra_h5_store", Reply.pickle(FRAME))
    answer = store.read("abc")
    assert [r.body for r in data_service.operation_requests("extra_h5_store")] == [{"sql": "YWJj"}]
    assert entries(store) == ["f4c0128178a6a21b7a3dd76729725d91"]
    pd.testing.assert_frame_equal(answer, FRAME)
    pd.testing.assert_frame_equal(feather.read_feather(os.path.join(store.path, entries(store)[0])), FRAME)


def test_a_hit_reads_the_file_and_makes_no_call(store, data_service):
    data_service.answer("extra_h5_store", Reply.pickle(FRAME))
    store.read("select 1")
    data_service.answer("extra_h5_store", Reply.error(500, "must not be asked"))
    pd.testing.assert_frame_equal(store.read("select 1"), FRAME)
    assert len(data_service.operation_requests("extra_h5_store")) == 1


def test_the_service_answer_itself_is_returned_on_a_miss(store, data_service, monkeypatch):
    class Api:
        def extra_h5_store(self, **kwargs):
            return FRAME

    monkeypatch.setattr(extra_h5_store, "tv_api", Api())
    assert store.read("select 2") is FRAME


def test_an_empty_answer_is_stored_and_never_asked_again(store, data_service):
    data_service.answer("extra_h5_store", Reply.pickle(pd.DataFrame({"symbol": pd.Series([], dtype=object)})))
    assert store.read("nothing").empty
    assert store.read("nothing").empty
    assert len(data_service.operation_requests("extra_h5_store")) == 1 and len(entries(store)) == 1


def test_texts_differing_in_a_blank_or_letter_case_are_two_entries(store, data_service):
    data_service.answer("extra_h5_store", Reply.pickle(FRAME))
    for sql in ("select a", "select a ", "SELECT a"):
        store.read(sql)
    assert len(entries(store)) == 3


def test_a_store_never_entered_creates_its_folder_and_keeps_the_answer(signed_in_tv_api, client_folders,
                                                                       data_service):
    data_service.answer("extra_h5_store", Reply.pickle(FRAME))
    made = ExtraH5Store()
    made.read("select 3")
    assert len(os.listdir(made.path)) == 1


@pytest.mark.parametrize("reply, error", [
    (Reply.error(500, "查询失败"), APIException),            # the call fails
    (Reply.msgpack([1, 2, 3]), Exception),                  # feather cannot hold the answer
])
def test_a_failed_call_or_write_leaves_no_file(store, data_service, reply, error):
    data_service.answer("extra_h5_store", reply)
    with pytest.raises(error):
        store.read("select 4")
    assert entries(store) == []


def test_a_writer_failing_part_way_leaves_no_partial_entry(store, data_service, monkeypatch):
    class HalfWriter:
        read_feather = staticmethod(feather.read_feather)

        @staticmethod
        def write_feather(frame, destination):
            destination.write(b"ARROW1\x00\x00")
            raise OSError(28, "No space left on device")

    data_service.answer("extra_h5_store", Reply.pickle(FRAME))
    monkeypatch.setattr(extra_h5_store, "feather", HalfWriter)
    with pytest.raises(OSError, match="No space left"):
        store.read("select 5")
    assert entries(store) == []
    monkeypatch.setattr(extra_h5_store, "feather", feather)
    pd.testing.assert_frame_equal(store.read("select 5"), FRAME)


def test_an_unreadable_entry_fails_instead_of_asking_again(store, data_service):
    name = "f4c0128178a6a21b7a3dd76729725d91"
    with open(os.path.join(store.path, name), "wb") as broken:
        broken.write(b"not feather")
    with pytest.raises(Exception):
        store.read("abc")
    assert data_service.operation_requests("extra_h5_store") == []


def test_sql_must_be_text(store, data_service):
    with pytest.raises(TypeError, match="sql must be text, not bytes"):
        store.read(b"abc")
    assert data_service.requests == []
