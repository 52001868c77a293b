"""quorvel.mod.talvo.utils.deferred_import: names resolved by dotted path on first use, cached per process."""
import builtins
import json
import os.path
import uuid

import pytest

from quorvel.mod.talvo.utils.deferred_import import DeferredImport


@pytest.fixture(autouse=True)
def clean_cache():
    saved = dict(DeferredImport.IMPORTED_MODULE)
    yield
    DeferredImport.IMPORTED_MODULE.clear()
    DeferredImport.IMPORTED_MODULE.update(saved)


@pytest.fixture
def imports(monkeypatch):
    """Records every name given to the host's __import__."""
    seen = []
    real = builtins.__import__

    def recording(name, *args, **kwargs):
        seen.append(name)
        return real(name, *args, **kwargs)
    monkeypatch.setattr(builtins, "__import__", recording)
    return seen


@pytest.fixture
def package(tmp_path, monkeypatch):
    """A fresh package whose sub-module `sub` its __init__ does not import."""
    name = "deferred_pkg_" + uuid.uuid4().hex
    root = tmp_path / name
    root.mkdir()
    (root / "__init__.py").write_text("")
    (root / "sub.py").write_text("def triple(x):\n    return 3 * x\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    return name


def test_class_surface():
    assert DeferredImport.__bases__ == (object,) and DeferredImport.__doc__ is None
    assert type(DeferredImport.IMPORTED_MODULE) is dict
    assert isinstance(vars(DeferredImport)["module"], property)


def test_constructing_imports_nothing(imports):
    deferred = DeferredImport("json")
    assert deferred.module_path == "json" and "json" not in imports
    assert DeferredImport(module_path="os.path").module_path == "os.path"


def test_top_level_module_is_resolved_once_per_process(imports):
    first = DeferredImport("json")
    assert first.module is json
    assert imports.count("json") == 1
    second = DeferredImport("json")
    assert second.module is json and second.dumps([1]) == "[1]"
    assert imports.count("json") == 1 and DeferredImport.IMPORTED_MODULE["json"] is json


def test_path_to_a_function_calls_it():
    join = DeferredImport("os.path.join")
    assert join("a", "b") == os.path.join("a", "b")
    assert join.module is os.path.join
    assert DeferredImport.IMPORTED_MODULE["os.path.join"] is os.path.join


def test_subclass_shares_the_one_cache():
    class Lazy(DeferredImport):
        pass
    assert Lazy("json").module is json
    assert "json" in DeferredImport.IMPORTED_MODULE and "IMPORTED_MODULE" not in vars(Lazy)


def test_sub_module_must_be_loaded_by_someone(package):
    deferred = DeferredImport(package + ".sub.triple")
    with pytest.raises(AttributeError):
        deferred.module
    assert package + ".sub.triple" not in DeferredImport.IMPORTED_MODULE
    __import__(package + ".sub")
    assert deferred(2) == 6


def test_unknown_module_raises_import_error_and_stores_nothing():
    with pytest.raises(ImportError):
        DeferredImport("no_such_module_anywhere").module
    assert "no_such_module_anywhere" not in DeferredImport.IMPORTED_MODULE


def test_missing_attribute_of_the_resolved_object():
    with pytest.raises(AttributeError):
        DeferredImport("json").no_such_function


def test_instance_without_its_path_does_not_recurse():
    bare = DeferredImport.__new__(DeferredImport)  # as unpickling makes it
    with pytest.raises(AttributeError):
        bare.module_path
    with pytest.raises(AttributeError):
        bare.anything
