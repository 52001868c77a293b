"""JSONAttrs: the run attributes as one JSON file, read afresh at every access and replaced whole on a write."""
import builtins
import contextlib
import json
import os

import pytest


@pytest.fixture
def attrs_at(liveflow, tmp_path):
    def make(name="__attrs__"):
        return liveflow.JSONAttrs(str(tmp_path / name))
    return make


class TestReading:
    def test_a_missing_file_reads_empty(self, attrs_at):
        attrs = attrs_at()
        assert attrs.exists is False
        assert attrs.read() == {}
        assert attrs.get("signal_mode") is None
        assert attrs.get("signal_mode", 7) == 7
        with pytest.raises(KeyError):
            attrs["signal_mode"]

    def test_every_read_opens_the_file_again(self, attrs_at, tmp_path):
        attrs = attrs_at()
        (tmp_path / "__attrs__").write_text('{"a": 1}')
        assert attrs["a"] == 1
        (tmp_path / "__attrs__").write_text('{"a": 2}')
        assert attrs.get("a") == 2 and attrs.exists is True

    def test_invalid_json_fails_every_read(self, attrs_at, tmp_path):
        (tmp_path / "__attrs__").write_text('{"a": ')
        attrs = attrs_at()
        with pytest.raises(json.JSONDecodeError):
            attrs.read()
        with pytest.raises(json.JSONDecodeError):
            attrs["x"] = 1
        assert (tmp_path / "__attrs__").read_text() == '{"a": '

    @pytest.mark.parametrize("close_fails", [False, True])
    def test_a_failed_read_closes_the_file_and_leaves_as_a_with_over_it_does(
            self, attrs_at, tmp_path, monkeypatch, close_fails):
        (tmp_path / "__attrs__").write_text('{"a": 1}')
        opened = []

        class Failing:
            def __init__(self, *args, **kwargs):
                self.closed = False
                opened.append(self)

            def read(self):
                raise OSError("read failed")

            def close(self):
                self.closed = True
                if close_fails:
                    raise OSError("close failed")

        def left_by(run):
            with pytest.raises(OSError) as caught:
                run()
            return str(caught.value), str(caught.value.__context__)

        def python_read():
            with contextlib.closing(Failing()) as file:
                return file.read()

        expected = left_by(python_read)
        monkeypatch.setattr(builtins, "open", Failing)
        assert left_by(attrs_at().read) == expected
        assert [file.closed for file in opened] == [True, True]


class TestWriting:
    def test_the_file_is_one_line_as_json_dumps_writes_it(self, attrs_at, tmp_path):
        attrs = attrs_at()
        attrs["signal_mode"] = True
        attrs["last_run_dt"] = "2024-06-04 09:31:00"
        assert (tmp_path / "__attrs__").read_bytes() == \
            b'{"signal_mode": true, "last_run_dt": "2024-06-04 09:31:00"}'

    def test_an_existing_key_keeps_its_place(self, attrs_at):
        attrs = attrs_at()
        for key, value in (("a", 1), ("b", 2), ("c", 3), ("a", "new")):
            attrs[key] = value
        assert list(attrs.read().items()) == [("a", "new"), ("b", 2), ("c", 3)]

    def test_text_outside_ascii_is_escaped(self, attrs_at, tmp_path):
        attrs_at()["name"] = "策略"
        assert (tmp_path / "__attrs__").read_bytes() == b'{"name": "\\u7b56\\u7565"}'

    def test_a_missing_folder_raises_and_creates_nothing(self, liveflow, tmp_path):
        attrs = liveflow.JSONAttrs(str(tmp_path / "absent" / "__attrs__"))
        with pytest.raises(FileNotFoundError):
            attrs["signal_mode"] = True
        assert not (tmp_path / "absent").exists()

    @pytest.mark.parametrize("value", [object(), {1, 2}, b"bytes"])
    def test_a_value_json_cannot_hold_raises_and_leaves_the_file_whole(self, attrs_at, tmp_path, value):
        attrs = attrs_at()
        attrs["signal_mode"] = True
        before = (tmp_path / "__attrs__").read_bytes()
        with pytest.raises(TypeError):
            attrs["bad"] = value
        assert (tmp_path / "__attrs__").read_bytes() == before
        assert os.listdir(tmp_path) == ["__attrs__"]  # no temporary file left behind
