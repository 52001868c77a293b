"""quorvel.mod.talvo.data._cal_adapter: dispatchers sending a numpy array's column 0 to the array calendar helpers
and every other container, unchanged, to `_cal_search`."""
import json

import bcolz
import numpy as np
import pytest

from quorvel.mod.talvo.data import _cal_adapter as adapter
from quorvel.mod.talvo.data import _cal_search, _calendar_helpers


class Recorder:
    def __init__(self, name):
        self.name = name
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.name


class Table:
    """A 2-D table that is not an array."""
    ndim = 2

    def __init__(self, keys):
        self.keys = keys

    def __len__(self):
        return len(self.keys)

    def __getitem__(self, index):
        return self.keys[index[0]]


@pytest.fixture
def dispatcher():
    array_fn, bcolz_fn = Recorder("array"), Recorder("bcolz")
    return adapter._wrapfunc(bcolz_fn=bcolz_fn, array_fn=array_fn), array_fn, bcolz_fn


def test_an_array_sends_its_column_0_and_the_arguments_in_order(dispatcher):
    divide, array_fn, bcolz_fn = dispatcher
    table = np.array([[10, 1, 2], [20, 3, 4], [30, 5, 6]])
    assert divide(table, 20, 0, 0) == "array"
    (keys, *rest), kwargs = array_fn.calls[0]
    assert keys.ndim == 1 and keys.tolist() == [10, 20, 30] and rest == [20, 0, 0] and kwargs == {}
    assert bcolz_fn.calls == []


@pytest.mark.parametrize("container", [Table([10, 20, 30]), [10, 20, 30], "bcolz"])
def test_any_other_container_is_passed_itself(dispatcher, container, tmp_path):
    divide, array_fn, bcolz_fn = dispatcher
    if container == "bcolz":
        container = bcolz.carray(np.array([10, 20, 30], dtype="f8"), rootdir=str(tmp_path / "t"), mode="w")
    assert divide(container, 20, match_plus=1) == "bcolz"
    assert bcolz_fn.calls == [((container, 20), {"match_plus": 1})] and array_fn.calls == []


def test_dividers_given_as_a_keyword_reaches_the_search_first(dispatcher):
    divide, array_fn, bcolz_fn = dispatcher
    table = Table([10, 20, 30])
    assert divide(minute_val=25, dividers=table) == "bcolz"
    assert bcolz_fn.calls == [((table,), {"minute_val": 25})]
    assert divide(dividers=np.array([[10], [20]]), minute_val=15) == "array"
    (keys,), kwargs = array_fn.calls[0]
    assert keys.tolist() == [10, 20] and kwargs == {"minute_val": 15}


def test_a_dispatcher_needs_dividers_and_a_1d_array_fails_in_numpy(dispatcher):
    divide, array_fn, bcolz_fn = dispatcher
    with pytest.raises(TypeError, match=r"^_wrapfunc\.<locals>\._divider_func\(\) missing 1 required positional "
                                        r"argument: 'dividers'$"):
        divide(minute_val=3)
    with pytest.raises(IndexError):
        divide(np.array([10, 20]), 15)
    assert array_fn.calls == [] and bcolz_fn.calls == []
    assert divide.__name__ == "_divider_func" and adapter._wrapfunc.__name__ == "_wrapfunc"


def test_errors_of_the_search_pass_unchanged():
    with pytest.raises(ValueError, match=r"^Cannot go earlier in calendar!$"):
        adapter.previous_divider_fdx(Table([10, 20]), 10)
    with pytest.raises(ValueError, match=r"^Cannot go earlier in calendar!$"):
        adapter.previous_divider_idx(np.array([[10], [20]]), 10)


def test_the_module_imports_both_searches():
    assert adapter.array_bisect is _calendar_helpers and adapter.bcolz_bisect is _cal_search
    assert adapter.ndarray is np.ndarray


PAIRS = {"get_divider_idx": "get_divider_fdx", "get_divider_fdx": "get_divider_fdx",
         "next_divider_idx": "next_divider_fdx", "next_divider_fdx": "next_divider_fdx",
         "previous_divider_idx": "previous_divider_fdx", "previous_divider_fdx": "previous_divider_fdx",
         "ensure_divider_idx": "ensure_divider_fdx", "ensure_divider_fdx": "ensure_divider_fdx"}


def test_each_dispatcher_is_built_over_its_pair_of_searches(run_python):
    # The dispatchers are built when the module is imported: replace both searches first.
    code = f"""
import json
import numpy as np
from quorvel.mod.talvo.data import _calendar_helpers, _cal_search
for name in {list(PAIRS)!r}:
    setattr(_calendar_helpers, name, lambda *a, _n=name, **k: "array:" + _n)
for name in set({list(PAIRS.values())!r}):
    setattr(_cal_search, name, lambda *a, _n=name, **k: "search:" + _n)
from quorvel.mod.talvo.data import _cal_adapter
print(json.dumps({{name: [getattr(_cal_adapter, name)(np.zeros((2, 2)), 1), getattr(_cal_adapter, name)([1], 1)]
                  for name in {list(PAIRS)!r}}}))
"""
    answers = json.loads(run_python(code).stdout)
    assert answers == {name: ["array:" + name, "search:" + search] for name, search in PAIRS.items()}


@pytest.mark.parametrize("value, offset", [(5, -1), (5, 2), (20, -1), (20, 0), (20, 1), (25, -1), (25, 1), (35, 1)])
def test_an_array_and_a_table_of_the_same_keys_agree(value, offset, tmp_path):
    array = np.array([[10.0, 0.5], [20.0, 0.5], [30.0, 0.5]])
    table = bcolz.carray(array, rootdir=str(tmp_path / "t"), chunklen=1, mode="w")
    for name in ("get_divider_fdx", "get_divider_idx", "next_divider_fdx", "next_divider_idx"):
        assert getattr(adapter, name)(array, value) == getattr(adapter, name)(table, value)
    assert adapter.ensure_divider_fdx(array, value, offset, offset) == adapter.ensure_divider_fdx(
        table, value, offset, offset)
    assert adapter.next_divider_fdx(dividers=table, minute_val=value) == adapter.next_divider_fdx(table, value)
