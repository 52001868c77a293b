"""quorvel.mod.talvo.setting: user paths fixed at import and the YAML settings by dotted key.

Import-time behaviour runs in a fresh interpreter whose HOME is a temporary folder; the class methods run
in-process against a settings file in a temporary folder."""
import importlib
import json
import os
import stat

import pytest
import yaml


# ---- import time, in a subprocess -------------------------------------------------------------

IMPORT_AND_REPORT = """
import json, os
from quorvel.mod.talvo import setting
print(json.dumps({name: getattr(setting, name) for name in
                  ("USER_PATH", "ROOT_PATH", "CONF_PATH", "INFO_PATH", "DATA_PATH", "QUERRA_URL")}))
"""


def write_config(home, text):
    root = home / ".tvquant"
    root.mkdir(exist_ok=True)
    (root / "config.yml").write_text(text, encoding="utf-8")
    return root / "config.yml"


def import_paths(run_python):
    return json.loads(run_python(IMPORT_AND_REPORT).stdout)


def test_without_settings_file_paths_live_under_home_and_nothing_is_created(run_python, tmp_path):
    paths = import_paths(run_python)
    root = os.path.join(str(tmp_path), ".tvquant")
    assert paths == {
        "USER_PATH": str(tmp_path),
        "ROOT_PATH": root,
        "CONF_PATH": os.path.join(root, "config.yml"),
        "INFO_PATH": os.path.join(root, "tvquant"),
        "DATA_PATH": os.path.join(root, "tvdata"),
        "QUERRA_URL": "",
    }
    assert not (tmp_path / ".tvquant").exists()


def test_data_path_moves_the_data_directories(run_python, tmp_path):
    write_config(tmp_path, "data:\n  path: /srv/market\nother: 1\n")
    paths = import_paths(run_python)
    assert paths["INFO_PATH"] == os.path.join("/srv/market", "tvquant")
    assert paths["DATA_PATH"] == os.path.join("/srv/market", "tvdata")
    assert paths["ROOT_PATH"] == os.path.join(str(tmp_path), ".tvquant")


@pytest.mark.parametrize("text", ["data:\n  path: null\n", "data:\n  path:\n", "data: {}\n", "other: 1\n"])
def test_null_or_missing_data_path_counts_as_absent(run_python, tmp_path, text):
    write_config(tmp_path, text)
    paths = import_paths(run_python)
    assert paths["INFO_PATH"] == os.path.join(str(tmp_path), ".tvquant", "tvquant")
    assert paths["DATA_PATH"] == os.path.join(str(tmp_path), ".tvquant", "tvdata")


def test_non_text_data_path_fails_the_import(run_python, tmp_path):
    write_config(tmp_path, "data:\n  path: 5\n")
    result = run_python(IMPORT_AND_REPORT, check=False)
    assert result.returncode != 0 and result.stderr.strip().splitlines()[-1].startswith("TypeError")


@pytest.mark.parametrize("text, key, found", [
    ("- a\n- b\n", "the top level", "list"),
    ("just text\n", "the top level", "str"),
    ("data: 5\n", "'data'", "int"),
    ("data: [a]\n", "'data'", "list"),
    ("data:\n  path: 5\n", "'data.path'", "int"),
    ("data:\n  path: [a, b]\n", "'data.path'", "list"),
    ("data:\n  path: !!binary aGVsbG8=\n", "'data.path'", "bytes"),
])
def test_a_settings_file_of_the_wrong_shape_fails_the_import_naming_the_file_and_key(run_python, tmp_path, text,
                                                                                      key, found):
    path = write_config(tmp_path, text)
    result = run_python(IMPORT_AND_REPORT, check=False)
    last = result.stderr.strip().splitlines()[-1]
    assert result.returncode != 0 and last.startswith("TypeError: settings file {!r}: ".format(str(path)))
    assert key in last and last.endswith(", not " + found)


def test_an_empty_settings_file_leaves_the_default_paths(run_python, tmp_path):
    write_config(tmp_path, "")
    paths = import_paths(run_python)
    assert paths["DATA_PATH"] == os.path.join(str(tmp_path), ".tvquant", "tvdata")


def test_settings_file_is_read_with_the_safe_loader(run_python, tmp_path):
    marker = tmp_path / "constructed"
    write_config(tmp_path, "data: !!python/object/apply:os.system ['touch {}']\n".format(marker))
    result = run_python(IMPORT_AND_REPORT, check=False)
    assert result.returncode != 0
    assert any(line.startswith("yaml.constructor.ConstructorError") for line in result.stderr.splitlines())
    assert not marker.exists()


def test_module_surface(run_python):
    out = run_python("""
import json
from quorvel.mod.talvo import setting
print(json.dumps([setting.__doc__, [n for n in vars(setting) if not n.startswith("__")],
                  setting.confile.path == setting.CONF_PATH, setting.confile.conf]))
""").stdout
    doc, names, same_path, conf = json.loads(out)
    assert doc == "\n配置文件\n"
    assert names == ["USER_PATH", "ROOT_PATH", "CONF_PATH", "confile", "INFO_PATH", "DATA_PATH", "QUERRA_URL"]
    assert same_path and conf == {}


# ---- the class methods, in-process -----------------------------------------------------------

@pytest.fixture
def setting(tmp_home):
    # The first import in this process fixes the paths; an empty HOME keeps it harmless.
    return importlib.import_module("quorvel.mod.talvo.setting")


@pytest.fixture
def confile(setting, tmp_path, monkeypatch):
    """`confile` pointed at tmp_path/conf/config.yml (folder present, no file), cache empty."""
    folder = tmp_path / "conf"
    folder.mkdir()
    monkeypatch.setattr(setting.confile, "path", str(folder / "config.yml"))
    monkeypatch.setattr(setting.confile, "conf", None)
    return setting.confile


def test_load_caches_until_forced(confile):
    path = confile.path
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("a: 1\n")
    first = confile.load()
    assert first == {"a": 1} and confile.conf is first
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("a: 2\n")
    assert confile.load() is first and confile.load(0) is first
    assert confile.load(True) == {"a": 2} and confile.load(force=1) == {"a": 2}


def test_missing_file_loads_as_empty_mapping_without_creating_it(confile):
    assert confile.load() == {} and confile.get("data.path", "X") == "X"
    assert not os.path.exists(confile.path)


def test_empty_file_is_read_again_on_every_load(confile):
    open(confile.path, "w").close()
    assert confile.load() is None
    with open(confile.path, "w", encoding="utf-8") as fh:
        fh.write("a: 1\n")
    assert confile.load() == {"a": 1}


NESTED = "a:\n  b:\n    c: 3\n    n: null\n  x: 1\n'': top\n1: one\ntrue: yes\n"


@pytest.mark.parametrize("key, default, expected", [
    ("a.b.c", 5, 3),
    ("z.b.c", 5, 5),      # first level missing
    ("a.z.c", 5, 5),      # second level missing
    ("a.b.z", 5, 5),      # third level missing
    ("a.b.n", 5, None),   # a stored null is returned, not the default
    ("a.x", None, 1),
    ("", None, "top"),    # the empty name
    ("1", "d", "d"),      # numeric YAML keys are not found by their text
    ("true", "d", "d"),
])
def test_get_walks_dotted_keys(confile, key, default, expected):
    with open(confile.path, "w", encoding="utf-8") as fh:
        fh.write(NESTED)
    assert confile.get(key, default) == expected
    assert confile.get(key=key, default=default) == expected


def test_get_through_a_non_mapping_level_fails(confile):
    with open(confile.path, "w", encoding="utf-8") as fh:
        fh.write("a: 1\n")
    with pytest.raises(AttributeError):
        confile.get("a.b")


def test_get_returns_the_stored_object_itself(confile):
    with open(confile.path, "w", encoding="utf-8") as fh:
        fh.write("a:\n  b: [1]\n")
    confile.get("a.b").append(2)
    assert confile.get("a.b") == [1, 2]


def test_set_creates_the_file_with_the_nested_entry(confile):
    result = confile.set("data.path", 1)
    assert result == {"data": {"path": 1}} and confile.conf is result
    with open(confile.path, encoding="utf-8") as fh:
        assert yaml.safe_load(fh) == {"data": {"path": 1}}
    assert confile.get("data.path") == 1


def test_set_keeps_other_keys_including_ones_written_after_the_cache_was_filled(confile):
    with open(confile.path, "w", encoding="utf-8") as fh:
        fh.write("keep: 1\ndata:\n  other: x\n")
    confile.load()
    with open(confile.path, "a", encoding="utf-8") as fh:
        fh.write("later: 2\n")
    confile.set(key="data.path", value="/d")
    with open(confile.path, encoding="utf-8") as fh:
        assert yaml.safe_load(fh) == {"keep": 1, "later": 2, "data": {"other": "x", "path": "/d"}}


def test_set_replaces_the_file_through_a_rename_and_keeps_its_permissions(confile):
    with open(confile.path, "w", encoding="utf-8") as fh:
        fh.write("a: 1\n")
    os.chmod(confile.path, 0o640)
    before = os.stat(confile.path)
    reader = open(confile.path, encoding="utf-8")  # a reader of the old file keeps the whole old text
    try:
        confile.set("b", "中文")
        assert reader.read() == "a: 1\n"
    finally:
        reader.close()
    after = os.stat(confile.path)
    assert after.st_ino != before.st_ino
    assert stat.S_IMODE(after.st_mode) == 0o640
    assert os.listdir(os.path.dirname(confile.path)) == ["config.yml"]
    with open(confile.path, encoding="utf-8") as fh:
        assert yaml.safe_load(fh) == {"a": 1, "b": "中文"}


def test_failed_write_changes_neither_file_nor_cache(confile):
    with open(confile.path, "w", encoding="utf-8") as fh:
        fh.write("a: 1\n")
    with pytest.raises(yaml.representer.RepresenterError):
        confile.set("new.level", object())  # the safe loader could not read it back
    assert confile.conf == {"a": 1}
    with open(confile.path, encoding="utf-8") as fh:
        assert fh.read() == "a: 1\n"
    assert os.listdir(os.path.dirname(confile.path)) == ["config.yml"]


def test_set_without_root_folder_raises_and_leaves_cache_alone(confile, tmp_path, monkeypatch):
    monkeypatch.setattr(confile, "path", str(tmp_path / "missing" / "config.yml"))
    with pytest.raises(FileNotFoundError):
        confile.set("a.b", 1)
    assert confile.conf == {}
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("text, key", [("", "a.b"), ("a: text\n", "a.b"), ("a: 1\n", "a.b")])
def test_set_through_non_mapping_fails_without_writing(confile, text, key):
    with open(confile.path, "w", encoding="utf-8") as fh:
        fh.write(text)
    with pytest.raises(TypeError):
        confile.set(key, 1)
    with open(confile.path, encoding="utf-8") as fh:
        assert fh.read() == text
    assert confile.conf == yaml.safe_load(text)


def test_set_requires_both_arguments(confile):
    with pytest.raises(TypeError):
        confile.set("a")


def test_a_path_holding_a_nul_byte_is_refused_as_open_refuses_it_and_nothing_is_written(confile, monkeypatch):
    folder = os.path.dirname(confile.path)
    with open(confile.path, "w", encoding="utf-8") as fh:
        fh.write("a: 1\n")
    confile.load()
    cut_short = confile.path + "\0.bak"
    with pytest.raises(ValueError) as by_open:
        open(cut_short, "w")
    monkeypatch.setattr(confile, "path", cut_short)
    with pytest.raises(ValueError) as refused:
        confile.set("b", 2)
    assert str(refused.value) == str(by_open.value) == "embedded null byte"
    assert os.listdir(folder) == ["config.yml"] and confile.conf == {"a": 1}
    with open(os.path.join(folder, "config.yml"), encoding="utf-8") as fh:
        assert fh.read() == "a: 1\n"
