"""quorvel.mod.stock.data.equity_price_board: prices at the run's current time, over the package's bar map and a
fake data source that answers set records and records its calls."""
import datetime
import math

import numpy as np
import pandas as pd
import pytest

from quorvel.mod.stock.bar import BarMap, BarObject
from quorvel.mod.stock.data.equity_price_board import EquityPriceBoard
from quorvel.mod.stock.utils.custom_bar import DateTime
from tvquant.core.bar_dict_price_board import BarDictPriceBoard

CODE = "000001.XSHE"
EMPTY = "600000.XSHG"  # an instrument without data at the current time
RECORD = {"open": 10.0, "close": 11.0, "high": 12.5, "low": 9.5, "settle": 10.5, "prev_close": 9.8,
          "high_limit": 12.1, "low_limit": 8.8, "a1_p": 11.01, "b1_p": 10.99, "volume": 1000.0}


def ns(time):
    return pd.Timestamp(time).value


@pytest.fixture
def run(make_env, make_instrument):
    """`run(frequency, time, bar_name=..., bar_time=..., record=...)`: an installed run whose bar map stands at
    `time` (a `DateTime` carrying `bar_name` when one is given, as the paper event feed stamps it; no time when
    None), with `CODE`'s bar at `bar_time` over `record`. Answers (board, data source, data proxy)."""
    def make(frequency, time, bar_name=..., bar_time=None, record=RECORD):
        env = make_env(frequency=frequency, start_date="2020-01-02", end_date="2024-05-31",
                       instruments=[make_instrument(CODE), make_instrument(EMPTY)])
        env.data_proxy.prev_close[EMPTY] = 7.7
        bar_map = BarMap(env.data_proxy, frequency)
        env.set_bar_dict(bar_map)
        board = EquityPriceBoard()
        if time is not None:
            time = pd.Timestamp(time).to_pydatetime()
            if bar_name is not ...:
                time = DateTime(*time.timetuple()[:6], bar_name=bar_name)
            env.data_proxy.set_bar(CODE, BarObject(env.data_proxy.instruments(CODE), dict(record),
                                                   bar_time or time), frequency=frequency)
            bar_map.update_dt(time)
        return board, env.data_source, env.data_proxy

    return make


def offset_calls(source):
    return [args for name, args in source.calls if name == "get_offset_bars"]


def test_a_board_is_the_engines_price_board_and_reads_the_current_environment(run, make_env):
    board, _, _ = run("1d", "2024-05-10 15:00")
    assert isinstance(board, BarDictPriceBoard)
    replaced = make_env(frequency="1m")
    assert board._env is replaced


SIMPLE = ["get_last_price", "get_open_price", "get_next_open", "get_close_price", "get_prev_close_price",
          "get_settle_price", "get_limit_up", "get_limit_down"]


@pytest.mark.parametrize("frequency", ["1d", "1m"])
def test_without_a_current_time(run, frequency):
    board, source, proxy = run(frequency, None)
    for getter in SIMPLE:
        assert math.isnan(getattr(board, getter)(CODE)), getter
    assert (board.get_a1(CODE), board.get_b1(CODE)) == (0, 0) and type(board.get_a1(CODE)) is int
    assert [board.is_exist_bar(CODE, f) for f in ("tick", "1m", "1d", "5m")] == [True, False, False, False]
    assert source.calls == [] and [c for c in proxy.calls if c[0] == "get_bar"] == []


@pytest.mark.parametrize("frequency, getter, expected", [
    ("1d", "get_last_price", 10.0), ("1m", "get_last_price", 11.0), ("1m", "get_open_price", 10.0),
    ("1m", "get_prev_close_price", 9.8), ("1m", "get_settle_price", 10.5), ("1m", "get_limit_up", 12.1),
    ("1m", "get_limit_down", 8.8),
])
def test_simple_getters_answer_the_bars_members(run, frequency, getter, expected):
    board, source, _ = run(frequency, "2024-05-10 10:15")
    assert getattr(board, getter)(CODE) == expected
    assert getattr(board, getter)(order_book_id=CODE) == expected
    assert source.calls == []


def test_an_instrument_without_data_has_no_limit_but_a_previous_close(run):
    board, _, _ = run("1m", "2024-05-10 10:15")
    assert math.isnan(board.get_limit_up(EMPTY)) and board.get_prev_close_price(EMPTY) == 7.7


DAILY_OPEN, NEXT_OPEN, HALF_HOUR_CLOSE = 20.0, 30.0, 40.0

# run frequency, bar name (... for a plain time), getter, answer; "bar" answers come from the current bar
NAMED = [
    ("1d", ..., "get_next_open", 10.0), ("1d", ..., "get_close_price", 11.0),
    ("1m", ..., "get_next_open", NEXT_OPEN), ("1m", ..., "get_close_price", 11.0),
    ("1m", "open_auction", "get_next_open", DAILY_OPEN), ("1m", "open_auction", "get_close_price", DAILY_OPEN),
    ("1d", "open_auction", "get_next_open", 10.0), ("1d", "open_auction", "get_close_price", DAILY_OPEN),
    ("1m", "open_bar", "get_close_price", HALF_HOUR_CLOSE), ("1m", "open_bar", "get_next_open", NEXT_OPEN),
    ("1d", "open_bar", "get_close_price", 11.0), ("1d", "open_bar", "get_next_open", 10.0),
    ("1m", None, "get_close_price", 11.0), ("1m", None, "get_next_open", NEXT_OPEN),
    ("1m", "other", "get_close_price", 11.0), ("1m", "other", "get_next_open", NEXT_OPEN),
    ("1d", "other", "get_next_open", 10.0),
]


@pytest.mark.parametrize("frequency, bar_name, getter, expected", NAMED)
def test_next_open_and_close_by_run_frequency_and_bar_name(run, frequency, bar_name, getter, expected):
    time = "2024-05-10 09:25"
    board, source, _ = run(frequency, time, bar_name=bar_name)
    source.set_offset_bar(CODE, ns(time), "1d", 0, {"open": DAILY_OPEN, "close": -1.0})
    source.set_offset_bar(CODE, ns(time), frequency, 1, {"open": NEXT_OPEN, "close": -1.0})
    source.set_offset_bar(CODE, ns("2024-05-10 09:31"), "1m", 0, {"open": -1.0, "close": HALF_HOUR_CLOSE})
    assert getattr(board, getter)(CODE) == expected
    reads = {DAILY_OPEN: [(CODE, ns(time), "1d", 0)], NEXT_OPEN: [(CODE, ns(time), frequency, 1)],
             HALF_HOUR_CLOSE: [(CODE, ns("2024-05-10 09:31"), "1m", 0)]}
    assert offset_calls(source) == reads.get(expected, [])


@pytest.mark.parametrize("time, read", [
    ("09:25", "09:31"), ("09:26", "09:31"), ("09:30", "09:31"), ("09:31", "10:01"), ("11:29", "11:31"),
    ("12:59", "13:01"), ("13:00", "13:01"), ("20:56", "21:01"), ("09:30:30", "09:31:30"), ("10:00:59", "10:01:59"),
])
def test_an_open_bar_time_reads_the_next_minute_one_or_thirty_one(run, time, read):
    board, source, _ = run("1m", "2024-05-10 " + time, bar_name="open_bar")
    source.set_offset_bar(CODE, ns("2024-05-10 " + read), "1m", 0, {"close": 42.0})
    assert board.get_close_price(CODE) == 42.0
    assert offset_calls(source) == [(CODE, ns("2024-05-10 " + read), "1m", 0)]


@pytest.mark.parametrize("time, bar_time, frequency, expected", [
    ("2020-01-02 15:00", "2020-01-02", "1d", True),
    ("2020-01-03 15:00", "2020-01-02", "1d", False),
    ("2020-01-02 15:00:30", "2020-01-02", "1d", True),  # seconds go too: the day's bar exists
    ("2020-01-02 15:00:30.250", "2020-01-02", "1d", True),
    ("2020-01-02 10:15", "2020-01-02 10:14", "1m", False),
    ("2020-01-02 10:15", "2020-01-02 10:15", "1m", True),
    ("2020-01-02 10:15", "2020-01-02", "5m", True),  # any other frequency compares days
    ("2020-01-02 10:15", "2020-01-02 10:14", "tick", True),
])
def test_is_exist_bar(run, time, bar_time, frequency, expected):
    board, _, _ = run("1m", time, bar_time=pd.Timestamp(bar_time).to_pydatetime())
    assert board.is_exist_bar(CODE, frequency) is expected
    assert board.is_exist_bar(order_book_id=CODE, frequency=frequency) is expected


@pytest.mark.parametrize("frequency", ["1m", "1d", "5m", "tick"])
def test_a_time_carrying_a_bar_name_always_has_its_bar(run, frequency):
    board, _, _ = run("1m", "2020-01-03 15:00", bar_name=None, bar_time=datetime.datetime(2019, 1, 1))
    assert board.is_exist_bar(CODE, frequency) is True


@pytest.mark.parametrize("time, frequency, expected", [
    ("2020-01-02 10:15", "1m", True), ("2020-01-02 10:15", "1d", False), ("2020-01-02 00:00", "1d", True),
])
def test_an_instrument_without_data_has_its_bar_at_the_current_time(run, time, frequency, expected):
    board, _, _ = run("1m", time)
    assert board.is_exist_bar(EMPTY, frequency) is expected


@pytest.mark.parametrize("record, a1, b1", [
    ({"close": 1.0}, 0, 0),
    (dict(RECORD, a1_p=float("nan"), b1_p=np.float64("nan")), 0, 0),
    (dict(RECORD, a1_p=None, b1_p=10.5), 0, 10.5),
    (dict(RECORD, a1_p=10.5, b1_p=10.49), 10.5, 10.49),
])
def test_quotes(run, record, a1, b1):
    board, _, _ = run("1m", "2024-05-10 10:15", record=record)
    assert (board.get_a1(CODE), board.get_b1(CODE)) == (a1, b1)
    assert type(board.get_a1(CODE)) is type(a1)


def test_errors_reach_the_caller_unchanged(run):
    board, source, _ = run("1m", "2024-05-10 10:15", record=dict(RECORD, a1_p="11.0"))
    with pytest.raises(TypeError):
        board.get_a1(CODE)
    with pytest.raises(ValueError, match=r"invalid order book id or symbol: NOPE"):
        board.get_close_price("NOPE")
    with pytest.raises(ValueError, match=r"invalid key 5 \(use order_book_id please\)"):
        board.get_last_price(5)
    with pytest.raises(KeyError, match="open"):
        board.get_next_open(CODE)  # the data source has no record there
