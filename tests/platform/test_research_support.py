"""The argument validators and the panel type the research functions use."""
import datetime

import pandas as pd
import pytest

from quorvel.mod.talvo.utils.compat import pd_Panel
from quorvel.mod.talvo.utils.pyvalid import ArgumentValidationError, DateValidator, accepts


@accepts((str, list), DateValidator(), int)
def checked(codes, day, count=0, extra=None):
    """Help text."""
    return codes, day, count, extra


@pytest.mark.parametrize("args, kwargs", [
    (("A", "20200102", 3), {}),
    ((["A", "B"], datetime.date(2020, 1, 2)), {}),
    (("A", datetime.datetime(2020, 1, 2, 9)), {"count": 1}),
    (("A", pd.Timestamp("2020-01-02")), {"extra": object()}),
    ((None, None, None), {}),                 # None always passes
    (("A",), {"day": None}),
    ((), {"codes": "A", "day": "2020-01-02"}),  # by keyword
    (("A", "20200102"), {}),                  # left out
])
def test_values_that_pass(args, kwargs):
    result = checked(*args, **kwargs)
    bound = dict(zip(["codes", "day", "count", "extra"], result))
    for name, value in zip(["codes", "day", "count"], args):
        assert bound[name] is value
    for name, value in kwargs.items():
        assert bound[name] is value


@pytest.mark.parametrize("args, kwargs, name", [
    ((5, "20200102"), {}, "codes"),
    (("A", 20200102), {}, "day"),
    (("A", "not a day"), {}, "day"),
    (("A", "20200102", "3"), {}, "count"),
    (("A",), {"day": 3.5}, "day"),
    ((), {"codes": ("A",), "day": "20200102"}, "codes"),
])
def test_values_that_are_refused_before_the_function_runs(args, kwargs, name):
    with pytest.raises(ArgumentValidationError, match=r"checked\(\) argument '{}'".format(name)):
        checked(*args, **kwargs)
    assert issubclass(ArgumentValidationError, TypeError)


def test_the_wrapper_keeps_name_and_help_text():
    assert checked.__name__ == "checked" and checked.__doc__ == "Help text."


def frames():
    a = pd.DataFrame({"close": [1.0, 2.0], "open": [0.5, 1.5]}, index=pd.DatetimeIndex(["2020-01-02", "2020-01-03"]))
    b = pd.DataFrame({"close": [5.0]}, index=pd.DatetimeIndex(["2020-01-03"]))
    return {"A": a, "B": b}


def test_a_minor_panel_has_fields_as_items_and_codes_as_minor_axis():
    panel = pd_Panel.from_dict(frames(), orient="minor")
    assert list(panel.items) == ["close", "open"] and list(panel.minor_axis) == ["A", "B"]
    assert list(panel.major_axis) == list(pd.DatetimeIndex(["2020-01-02", "2020-01-03"]))
    assert panel.shape == (2, 2, 2)
    close = panel["close"]
    assert close.loc["2020-01-03"].tolist() == [2.0, 5.0] and pd.isna(close.loc["2020-01-02", "B"])
    assert pd.isna(panel["open"]["B"]).all()


def test_an_items_panel_has_codes_as_items():
    panel = pd_Panel.from_dict(frames())
    assert list(panel.items) == ["A", "B"] and list(panel.minor_axis) == ["close", "open"]
    assert panel["B"].loc["2020-01-03", "close"] == 5.0


def test_a_panel_of_nothing():
    panel = pd_Panel.from_dict({}, orient="minor")
    assert panel.shape == (0, 0, 0) and len(panel) == 0
