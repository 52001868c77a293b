"""The research module's bars and trading days over the same data source (the stand-ins the candle and
dominant-contract functions read)."""
import pandas as pd
import pytest

from quorvel.mod.talvo.research import study_api as research
from quorvel.mod.talvo.utils.compat import pd_Panel


def days(values):
    return [pd.Timestamp(v).strftime("%Y-%m-%d") for v in values]


def test_bars_of_one_code_a_list_and_a_panel(store):
    one = research.get_price("M2005", "20200102", "20200108", "1d", ["close"], False, "pre")
    assert days(one.index) == ["2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07", "2020-01-08"]
    both = research.get_price(["M2005", "M2009"], "20200102", "20200108", "1d", ["close"], False, "pre")
    assert list(both) == ["M2005", "M2009"] and both["M2005"].equals(one)
    assert list(research.get_price(("M2009",), "20200102", "20200108", "1d", ["close"])) == ["M2009"]
    panel = research.get_price(["M2005", "M2009"], "20200102", "20200108", "1d", ["close"], is_panel=True)
    assert isinstance(panel, pd_Panel) and list(panel.minor_axis) == ["M2005", "M2009"]


@pytest.mark.parametrize("bar_count, expected", [
    (3, ["2020-01-06", "2020-01-07", "2020-01-08"]),
    (0, []),      # no start and no count: no bars
    (-1, []),
])
def test_the_last_bars_up_to_the_end(store, bar_count, expected):
    frame = research.get_price("M2005", None, "20200108", "1d", ["close", "volume"], bar_count=bar_count)
    assert days(frame.index) == expected and list(frame.columns) == ["close", "volume"]


@pytest.mark.parametrize("kwargs, expected", [
    ({"start_date": "2020-01-22", "end_date": "2020-02-04"}, ["2020-01-22", "2020-01-23", "2020-02-03", "2020-02-04"]),
    ({"end_date": pd.Timestamp("2020-02-04 15:00"), "count": 3}, ["2020-01-23", "2020-02-03", "2020-02-04"]),
    ({"end_date": "2020-02-04", "count": 0}, []),
    ({"start_date": "2020-01-27", "end_date": "2020-02-02"}, []),   # the holiday week
    ({"end_date": "2019-10-31", "count": 5}, []),                   # before the calendar
])
def test_trading_days(store, kwargs, expected):
    answer = research.get_trade_days(**kwargs)
    assert isinstance(answer, list) and all(isinstance(day, pd.Timestamp) for day in answer)
    assert days(answer) == expected


# ---- the data proxy's study members -------------------------------------------------------------------------------

@pytest.mark.parametrize("date, direction, expected", [
    ("2020-01-22 14:00", -1, "2020-01-22"),     # a trading day: itself
    ("2020-01-29", -1, "2020-01-23"),           # in the holiday week: the day before it
    ("2020-01-29", 1, "2020-02-03"),            # or the one after it
])
def test_execution_days(store, date, direction, expected):
    proxy = store[2]
    assert proxy.ensure_execution_day(pd.Timestamp(date), direction) == pd.Timestamp(expected)


def test_previous_execution_day_and_contracts(store):
    proxy = store[2]
    assert proxy.previous_execution_day(pd.Timestamp("2020-02-03 09:00")) == pd.Timestamp("2020-01-23")
    assert proxy.get_future_contracts("IF", pd.Timestamp("2020-01-17")) == ["IF2001", "IF2002", "IF2003"]
    assert proxy.get_future_contracts("IF", pd.Timestamp("2020-01-20")) == ["IF2002", "IF2003"]


def test_adjustment_records_merge_the_tables_by_ex_date(store):
    records = store[2]._dividends.get_pre_with_symbol("600036.SH", pd.Timestamp("2019-01-01").value,
                                                      pd.Timestamp("2020-12-31").value)
    assert records == [(pd.Timestamp("2019-07-11").value, 0.94, 0.0, 0.5, 0.0, 0.0, 0.0, 0.0, 0.0),
                       (pd.Timestamp("2020-03-02").value, 0.0, 0.2, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0)]
    assert store[2]._dividends.get_pre_with_symbol("600036.SH", pd.Timestamp("2019-07-12").value,
                                                   pd.Timestamp("2020-03-01").value) == []
