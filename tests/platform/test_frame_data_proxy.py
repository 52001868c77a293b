"""The back-test data proxy over frames: bars, trading dates and corporate actions."""

import datetime
import math

import pandas as pd
import pytest

from tvquant.data.frame_data_proxy import FrameDataProxy


@pytest.fixture
def proxy(make_instrument):
    days = pd.to_datetime(["2024-01-03", "2024-01-02", "2024-01-05"])
    bars = {"A": pd.DataFrame({"open": [1.0, 2.0, 3.0], "close": [1.5, 2.5, 3.5], "high_limit": [9.0] * 3},
                              index=days),
            "B": pd.DataFrame({"close": [7.0]}, index=pd.to_datetime(["2024-01-04"]))}
    return FrameDataProxy(bars, [make_instrument("A")],
                          dividends=[{"order_book_id": "A", "book_closure_date": "2024-01-03",
                                      "ex_date": "2024-01-05", "amount": 0.2}],
                          splits=[{"order_book_id": "A", "ex_date": "2024-01-05", "ratio": 1.5}])


def test_trading_dates_are_the_days_with_any_bar(proxy):
    assert list(proxy.get_trading_dates("2024-01-01", "2024-01-31")) == list(
        pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"]))


@pytest.mark.parametrize("dt, close", [(datetime.datetime(2024, 1, 2, 15, 0), 2.5),
                                       (pd.Timestamp("2024-01-03"), 1.5)])
def test_bar_of_the_day(proxy, dt, close):
    bar = proxy.get_bar("A", dt)
    assert bar.close == close and bar.last == close and bar.high_limit == 9.0
    assert math.isnan(bar.low_limit)


@pytest.mark.parametrize("code, dt", [("A", "2024-01-04"), ("C", "2024-01-02"), ("A", None)])
def test_missing_bars_are_nan(proxy, code, dt):
    bar = proxy.get_bar(code, dt)
    assert math.isnan(bar.close) and math.isnan(bar.last)


@pytest.mark.parametrize("date, previous", [("2024-01-04", "2024-01-03"), (datetime.date(2024, 1, 2), "2024-01-01"),
                                            ("2024-01-08", "2024-01-05")])
def test_previous_trading_date(proxy, date, previous):
    answer = proxy.get_previous_trading_date(date)
    assert answer == pd.Timestamp(previous)
    assert isinstance(answer.to_pydatetime(), datetime.datetime)


def test_corporate_actions_by_day(proxy):
    record = proxy.get_dividend_by_book_date("A", datetime.date(2024, 1, 3))
    assert (record.amount, record.ex_date) == (0.2, datetime.date(2024, 1, 5))
    assert proxy.get_dividend_by_book_date("A", datetime.date(2024, 1, 4)) is None
    assert proxy.get_split_by_ex_date("A", datetime.date(2024, 1, 5)) == 1.5
    assert proxy.get_split_by_ex_date("B", datetime.date(2024, 1, 5)) is None
    assert proxy.instruments("A").order_book_id == "A" and proxy.instruments("Z") is None
