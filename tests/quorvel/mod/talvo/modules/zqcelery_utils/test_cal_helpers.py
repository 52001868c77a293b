"""quorvel.mod.talvo.modules.zqcelery_utils.cal_helpers over the research API's calendar, served from a real
trading-dates cache under a temporary INFO_PATH."""
import datetime
import os
import types

import bcolz
import pandas as pd
import pytest

from quorvel.mod.talvo import setting
from quorvel.mod.talvo.modules.zqcelery_utils import cal_helpers
from quorvel.mod.talvo.research import study_api
from support.cache_writers import fix_today

DAYS = ["20240506", "20240507", "20240508", "20240509", "20240510", "20240513"]
KEYS = [None, "A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND"]


def at(text):
    return pd.Timestamp(text).to_pydatetime()


@pytest.fixture(autouse=True)
def calendar(client_folders, monkeypatch):
    """The six-day calendar as the trading-dates cache; the memos empty before and after."""
    folder = os.path.join(setting.INFO_PATH, "stock")
    os.makedirs(folder)
    bcolz.carray([int(day) for day in DAYS], rootdir=os.path.join(folder, "trading_dates.bcolz")).flush()
    fix_today(monkeypatch, datetime.date(2024, 5, 10))
    for memo in (cal_helpers.getRawTradeDays, cal_helpers.getAllTradeDays):
        memo.cache_clear()
    yield
    for memo in (cal_helpers.getRawTradeDays, cal_helpers.getAllTradeDays):
        memo.cache_clear()


@pytest.fixture
def fetches(monkeypatch):
    """Counts the calendar fetches per market key."""
    counted = []
    for key in KEYS:
        def counting(key=key):
            counted.append(key)
            return study_api.get_all_trade_days()
        monkeypatch.setitem(cal_helpers.Market_Calendar_API, key, counting)
    return counted


def test_every_market_key_reads_the_research_calendar():
    assert list(cal_helpers.Market_Calendar_API) == KEYS
    assert all(f is study_api.get_all_trade_days for f in cal_helpers.Market_Calendar_API.values())
    assert cal_helpers.getRawTradeDays().equals(pd.DatetimeIndex(DAYS))


NONE = object()  # the answer None

CASES = [
    ("getAllTradeDays", (), DAYS),
    ("getAllTradeDays", (None,), DAYS),
    ("judgeTradeDay", (at("2024-05-10 08:00"),), True),
    ("judgeTradeDay", (at("2024-05-11 10:00"),), False),
    ("isMarketOpen", (at("2024-05-10 09:29"),), False),
    ("isMarketOpen", (at("2024-05-10 09:30"),), True),
    ("isMarketOpen", (at("2024-05-10 23:00"),), True),
    ("isMarketOpen", (at("2024-05-11 10:00"),), False),
    ("prev_trade_day", (at("2024-05-10 14:00"),), pd.Timestamp("2024-05-10")),
    ("prev_trade_day", (at("2024-05-10 00:00"),), pd.Timestamp("2024-05-09")),
    ("prev_trade_day", (at("2024-05-06 00:01"),), pd.Timestamp("2024-05-06")),
    ("prev_trade_day", (at("2024-05-06 00:00"),), NONE),  # nothing before the first day
    ("prev_trade_day", (at("2024-05-01"),), NONE),
    ("next_trade_day", (at("2024-05-10 14:00"),), pd.Timestamp("2024-05-13")),
    ("next_trade_day", (at("2024-05-11"),), pd.Timestamp("2024-05-13")),
    ("next_trade_day", (at("2024-05-01"),), pd.Timestamp("2024-05-06")),
    ("next_trade_day", (at("2024-05-13 10:00"),), IndexError),
    ("getLastTradeDay", (at("2024-05-13"),), "20240510"),
    ("getLastTradeDay", (at("2024-05-12"),), "20240510"),
    ("getLastTradeDay", (at("2024-05-07 16:00"),), "20240506"),
    ("getLastTradeDay", (at("2024-05-06"),), NONE),  # not the calendar's last day
    ("getLastTradeDay", (at("2024-05-01"),), NONE),
    ("getDateRange", (at("2024-05-07"), at("2024-05-10")), DAYS[1:5]),
    ("getDateRange", (at("2024-05-11"), at("2024-05-12")), []),
    ("getDateRange", (at("2024-05-11"), at("2024-05-13")), ["20240513"]),
    ("getDateRange", (at("2024-05-10"), at("2024-05-07")), []),
    ("getDateRange", (at("2024-05-01"), at("2024-05-31")), DAYS),
    ("getDateCount", (at("2024-05-08"), 2), ["20240508", "20240509"]),
    ("getDateCount", (at("2024-05-11"), 1), ["20240513"]),
    ("getDateCount", (at("2024-05-08"), -2), ["20240507", "20240508"]),
    ("getDateCount", (at("2024-05-11"), -2), ["20240509", "20240510"]),
    ("getDateCount", (at("2024-05-08"), 0), []),
    ("getDateCount", (at("2024-05-10"), 5), ["20240510", "20240513"]),
    # a backward count past the calendar's start answers the days there are
    ("getDateCount", (at("2024-05-07"), -3), ["20240506", "20240507"]),
    ("getDateCount", (at("2024-05-13"), -100), DAYS),
    ("getDateCount", (at("2024-05-01"), -2), []),
    ("getDateCount", (at("2024-05-08"), 2.0), TypeError),
]


@pytest.mark.parametrize("function, args, expected", CASES)
def test_edge_cases_over_the_six_day_calendar(function, args, expected):
    call = getattr(cal_helpers, function)
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            call(*args)
        return
    answer = call(*args)
    if expected is NONE:
        assert answer is None
    else:
        assert answer == expected and type(answer) is type(expected)


def test_arguments_by_keyword_and_the_hosts_binding_errors():
    assert cal_helpers.getDateCount(count=1, startTime=at("2024-05-11"), market="STOCK") == ["20240513"]
    assert cal_helpers.prev_trade_day(market="FUND", myTime=at("2024-05-09 10:00")) == pd.Timestamp("2024-05-09")
    with pytest.raises(TypeError, match=r"getDateRange\(\) missing 1 required positional argument: 'endTime'"):
        cal_helpers.getDateRange(at("2024-05-07"))


def test_a_missing_time_means_now(monkeypatch):
    fake = types.SimpleNamespace(datetime=types.SimpleNamespace(now=lambda: at("2024-05-10 09:45")))
    monkeypatch.setattr(cal_helpers, "datetime", fake)
    assert cal_helpers.isMarketOpen() is True and cal_helpers.judgeTradeDay(None) is True
    assert cal_helpers.prev_trade_day() == pd.Timestamp("2024-05-10")
    assert cal_helpers.next_trade_day(0) == pd.Timestamp("2024-05-13")
    assert cal_helpers.getLastTradeDay("") == "20240509"


@pytest.mark.parametrize("memo, compare", [
    ("getAllTradeDays", lambda a, b: a == b),
    ("getRawTradeDays", lambda a, b: a.equals(b)),
])
def test_one_fetch_per_key_and_a_new_copy_per_call(fetches, memo, compare):
    function = getattr(cal_helpers, memo)
    first, second = function(), function()
    assert first is not second and compare(first, second)
    if memo == "getAllTradeDays":
        first.append("20991231")
        first.reverse()
        assert function() == DAYS
    assert fetches == ["A"]  # the call without arguments takes the default key
    function("STOCK"), function("STOCK"), function(None)
    assert fetches == ["A", "STOCK", None]


def test_the_memo_keeps_seven_keys_and_drops_the_least_recently_used(fetches):
    for key in KEYS:
        cal_helpers.getAllTradeDays(key)
    cal_helpers.getAllTradeDays(market="A")  # an eighth key: the keyword form
    assert fetches == KEYS + ["A"]
    cal_helpers.getAllTradeDays("FUND")
    cal_helpers.getAllTradeDays(None)
    assert fetches == KEYS + ["A", None]


def test_a_failed_fetch_stores_nothing(monkeypatch):
    answers = [RuntimeError("calendar unavailable"), pd.DatetimeIndex(DAYS)]

    def flaky():
        answer = answers.pop(0)
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setitem(cal_helpers.Market_Calendar_API, "A", flaky)
    with pytest.raises(RuntimeError, match="calendar unavailable"):
        cal_helpers.getAllTradeDays("A")
    assert cal_helpers.getAllTradeDays("A") == DAYS and answers == []


@pytest.mark.parametrize("function, args", [
    ("getRawTradeDays", ()), ("getAllTradeDays", ()), ("prev_trade_day", (at("2024-05-10"),)),
    ("next_trade_day", (at("2024-05-10"),)), ("judgeTradeDay", (at("2024-05-10"),)),
    ("isMarketOpen", (at("2024-05-10 10:00"),)), ("getLastTradeDay", (at("2024-05-10"),)),
    ("getDateRange", (at("2024-05-07"), at("2024-05-10"))), ("getDateCount", (at("2024-05-07"), 2)),
])
@pytest.mark.parametrize("market", ["HK", "a"])
def test_an_unknown_market_key_is_a_key_error_from_every_function(fetches, function, args, market):
    with pytest.raises(KeyError) as raised:
        getattr(cal_helpers, function)(*args, market=market)
    assert raised.value.args == (market,)
    assert fetches == []
