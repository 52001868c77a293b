"""Reading saved jsonpickle text without running code: plain JSON and the tagged values states hold, as jsonpickle
reads them; everything else refused, by name, before any value is built."""
import datetime
import json

import jsonpickle
import numpy as np
import pytest

import _qv_probe as probe

DAY = datetime.date(2024, 1, 2)
UTC = datetime.timezone.utc
CST = datetime.timezone(datetime.timedelta(hours=8), "CST")

VALUES = {
    "plain json": {"a": [1, 2.5, "x", None, True], "b": {"c": float("inf")}, "big": 2 ** 70},
    "date": DAY,
    "date-time": datetime.datetime(2024, 1, 2, 9, 30, 1, 5),
    "time": datetime.time(9, 30),
    "folded times": [datetime.time(1, 30, fold=1), datetime.datetime(2024, 11, 3, 1, 30, 5, 999999, fold=1)],
    "time difference": datetime.timedelta(days=-1, seconds=3, microseconds=7),
    "date-times sharing a zone": [datetime.datetime(2024, 1, 2, tzinfo=UTC), datetime.datetime(2024, 1, 3, tzinfo=UTC)],
    "named zone": [datetime.time(1, tzinfo=CST), datetime.datetime(2024, 1, 2, tzinfo=CST)],
    "numpy numbers": [np.float64(1.5), np.int64(-3), np.float32(0.25), np.bool_(True), np.uint8(7), np.int8(-1)],
    "numpy numbers sharing a dtype": {"a": np.float64(1.0), "b": [np.float64(2.0), np.int64(1), np.int64(2)]},
    "tuples and sets": {"t": (1, (2, DAY)), "s": {1, "a"}},
    "a holding's state": {"order_book_id": "000001.XSHE", "quantity": 300, "avg_price": np.float64(10.05),
                          "positions_days": datetime.datetime(2024, 1, 2, 15), "last_price": float("nan")},
}


def same(a, b):
    """Equal values of the same types all the way down (NaN equal to NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, (float, np.floating)) and np.isnan(a):
        return np.isnan(b)
    return a == b and repr(a) == repr(b)


@pytest.mark.parametrize("name", list(VALUES))
def test_what_jsonpickle_writes_for_state_values_reads_back_as_jsonpickle_reads_it(name):
    text = jsonpickle.dumps(VALUES[name])
    assert same(probe.read_saved_json(text), jsonpickle.loads(text))


def test_a_value_written_twice_is_one_object_again():
    stamp = datetime.datetime(2024, 1, 2, 15)
    price = np.float64(2.0)
    read = probe.read_saved_json(jsonpickle.dumps({"a": stamp, "b": [stamp, price], "c": price}))
    assert read["a"] is read["b"][0] and read["b"][1] is read["c"]


def reduce_of(function, *arguments):
    return {"py/reduce": [{"py/function": function}, {"py/tuple": list(arguments)}]}


def date_with(**changes):
    document = json.loads(jsonpickle.dumps(DAY))
    document.update(changes)
    return document


def timedelta_of(parts):
    """A time difference as jsonpickle writes it, with `parts` (JSON text) for days, seconds, microseconds."""
    return json.loads(jsonpickle.dumps(datetime.timedelta(1)).replace("[1, 0, 0]", parts))


def numpy_scalar_with(code):
    document = json.loads(jsonpickle.dumps(np.float64(1.0)))
    document["py/reduce"][1]["py/tuple"][0]["py/reduce"][1]["py/tuple"][0] = code
    return document


# Each refused document, and the words the error must name.
REFUSED = {
    "a command": (reduce_of("os.system", "touch {marker}"), "'py/reduce' naming 'os.system'"),
    "any class": ({"py/object": "subprocess.Popen", "args": ["touch", "{marker}"]},
                  "'py/object' naming 'subprocess.Popen'"),
    "a class by reduce": ({"py/reduce": [{"py/type": "subprocess.Popen"}, {"py/tuple": [["touch", "{marker}"]]}]},
                          "'py/reduce' naming 'subprocess.Popen'"),
    "a new object": ({"py/newobj": [{"py/type": "subprocess.Popen"}]}, "'py/newobj'"),
    "a function": ({"py/function": "os.system"}, "'py/function' naming 'os.system'"),
    "a type": ({"py/type": "os.system"}, "'py/type' naming 'os.system'"),
    "a text to evaluate": ({"py/repr": "os/os.system('touch {marker}')"}, "'py/repr'"),
    "a module": ({"py/mod": "os"}, "'py/mod' naming 'os'"),
    "an iterator": ({"py/iterator": [1]}, "'py/iterator'"),
    "bytes": ({"py/b64": "YWI="}, "'py/b64'"),
    "an unknown tag": ({"py/whatever": 1}, "'py/whatever'"),
    "a date of another class": (date_with(**{"py/object": "os.system"}), "'py/object' naming 'os.system'"),
    "a date with extra keys": (date_with(**{"py/state": {}}), "'py/object' naming 'datetime.date'"),
    "a date with a wrong payload": (date_with(__reduce__=[{"py/type": "datetime.date"}, ["AAAA"]]), "wrong size"),
    "a date of day 40": (date_with(__reduce__=[{"py/type": "datetime.date"}, ["B+gBKA=="]]), "day is out of range"),
    "a time difference in floats": (timedelta_of("[1e99, 0, 0]"), "'py/reduce' naming 'datetime.timedelta'"),
    "a time difference past the largest": (timedelta_of("[10000000000, 0, 0]"), "not valid"),
    "a numpy object scalar": (numpy_scalar_with("O"), "'py/reduce' naming 'numpy._core.multiarray.scalar'"),
    "a reference to nothing": ({"py/id": 7}, "not met before"),
    "a reference past any number": ({"py/id": 2 ** 80}, "not met before"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_anything_else_is_refused_by_name_and_nothing_runs(tmp_path, case):
    document, named = REFUSED[case]
    marker = tmp_path / "marker"
    # A date the reader accepts comes first: it is checked, but nothing is built before the refusal.
    text = json.dumps({"start_date": json.loads(jsonpickle.dumps(DAY)), "accounts": {"STOCK": [1, document]}})
    with pytest.raises(ValueError) as refused:
        probe.read_saved_json(text.replace("{marker}", str(marker)))
    message = str(refused.value)
    assert named in message and "at /accounts/STOCK/1," in message
    assert not marker.exists()


def test_text_that_is_not_json_fails_as_json_does():
    with pytest.raises(json.JSONDecodeError):
        probe.read_saved_json("{not json")
