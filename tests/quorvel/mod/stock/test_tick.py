import datetime
import math

import numpy as np
import pandas as pd
import pytest

from quorvel.mod.stock import tick as tick_module
from quorvel.mod.stock.bar import BarObject
from quorvel.mod.stock.tick import TickObject
from tvquant.environment import Environment

CODE = "000001.XSHE"
NOW = datetime.datetime(2024, 1, 3, 9, 30, 3)
MISSING = object()
NO_BAR = object()

PLAIN = [("open", "open"), ("high", "high"), ("low", "low"), ("close", "close"), ("last", "close"),
         ("volume", "volume"), ("turnover", "turnover"), ("open_interest", "open_interest"),
         ("prev_settlement", "prev_settlement")]
LEVELS = [(side + str(n) + suffix, side + str(n) + ("_p" if not suffix else suffix))
          for n in range(1, 6) for side in "ba" for suffix in ("", "_v")]
PROPERTY_NAMES = sorted(
    [name for name, _ in PLAIN + LEVELS] + ["order_book_id", "datetime", "prev_close", "high_limit", "low_limit",
                                            "daily_bar"])


def is_nan(value):
    return isinstance(value, float) and math.isnan(value)


def full_record():
    record = {"trade_date": "2020-01-02 09:30:03", "open": 10.0, "high": 10.8, "low": 9.9, "close": 10.5,
              "volume": 12000, "turnover": 126000.0, "open_interest": 0, "prev_settlement": 0.0,
              "prev_close": 10.1, "high_limit": 11.11, "low_limit": 9.09}
    for n in range(1, 6):
        record["b{}_p".format(n)] = 10.5 - n / 100
        record["b{}_v".format(n)] = 100 * n
        record["a{}_p".format(n)] = 10.5 + n / 100
        record["a{}_v".format(n)] = 200 * n
    return record


@pytest.fixture
def env(make_env, make_instrument):
    return make_env(current_dt=NOW, instruments=[make_instrument(CODE)])


def get_bar_calls(env):
    return [args for name, args in env.data_proxy.calls if name == "get_bar"]


class TestFields:
    def test_constructor_keeps_the_code_and_the_record_itself(self):
        record = full_record()
        tick = TickObject(order_book_id=CODE, tick=record)
        assert tick.__dict__ == {"_order_book_id": CODE, "_tick": record}
        assert tick._tick is record and tick.order_book_id == CODE

    @pytest.mark.parametrize("name, field", PLAIN + LEVELS)
    def test_properties_read_their_field_as_stored(self, name, field):
        record = full_record()
        stored = np.float32(7.25)
        record[field] = stored
        assert getattr(TickObject(CODE, record), name) is stored

    @pytest.mark.parametrize("name, field", PLAIN + LEVELS)
    def test_a_missing_field_raises_the_records_key_error(self, name, field):
        record = full_record()
        del record[field]
        with pytest.raises(KeyError, match=field):
            getattr(TickObject(CODE, record), name)

    def test_last_is_the_close_and_later_record_changes_show(self):
        record = {"close": 10.5}
        tick = TickObject(CODE, record)
        assert tick.last == tick.close == 10.5
        record["close"] = 10.6
        assert tick.last == 10.6

    def test_properties_are_read_only(self):
        tick = TickObject(CODE, {"close": 10.5})
        with pytest.raises(AttributeError):
            tick.last = 11.0
        assert tick.last == 10.5

    @pytest.mark.parametrize("trade_date, expected", [
        ("2020-01-02 09:30:03", datetime.datetime(2020, 1, 2, 9, 30, 3)),
        (pd.Timestamp("2020-01-02 09:30:03"), datetime.datetime(2020, 1, 2, 9, 30, 3)),
        (20200102093003, datetime.datetime(2020, 1, 2, 9, 30, 3)),
        (np.int64(20200102093003), datetime.datetime(2020, 1, 2, 9, 30, 3)),
    ])
    def test_datetime_is_a_plain_date_time(self, trade_date, expected):
        value = TickObject(CODE, {"trade_date": trade_date}).datetime
        assert type(value) is datetime.datetime and value == expected and value.tzinfo is None

    def test_datetime_errors(self):
        with pytest.raises(KeyError):
            TickObject(CODE, {}).datetime
        with pytest.raises(ValueError):
            TickObject(CODE, {"trade_date": "not a time"}).datetime


class TestFallbackRule:
    @pytest.mark.parametrize("name", ["prev_close", "high_limit", "low_limit"])
    @pytest.mark.parametrize("stored, daily, expected, asks_proxy", [
        (9.8, MISSING, 9.8, False),
        (0, MISSING, np.nan, False),
        (0.0, MISSING, np.nan, False),
        (None, MISSING, np.nan, False),
        (np.nan, MISSING, np.nan, False),
        (MISSING, 9.8, 9.8, True),
        (MISSING, 0, np.nan, True),
        (MISSING, MISSING, np.nan, True),
        (MISSING, NO_BAR, np.nan, True),  # a missing daily bar reads as NaN
    ])
    def test_record_then_daily_bar_and_false_means_none(self, env, make_instrument, name, stored, daily, expected,
                                                        asks_proxy):
        if daily is not NO_BAR:
            data = {} if daily is MISSING else {name: daily}
            env.data_proxy.set_bar(CODE, BarObject(make_instrument(CODE), data))
        record = {} if stored is MISSING else {name: stored}
        value = getattr(TickObject(CODE, record), name)
        np.testing.assert_equal(value, expected)  # NaN equals NaN here
        assert get_bar_calls(env) == ([(CODE, NOW, "1d")] if asks_proxy else [])

    def test_structured_record_without_the_field_falls_back(self, env, make_instrument):
        env.data_proxy.set_bar(CODE, BarObject(make_instrument(CODE), {"prev_close": 9.8}))
        record = np.array([(10.5,)], dtype=[("close", "f8")])[0]
        assert TickObject(CODE, record).prev_close == 9.8

    def test_other_record_errors_pass_through(self, env):
        with pytest.raises(TypeError):
            TickObject(CODE, None).prev_close

    def test_daily_bar_is_asked_on_every_read(self, env):
        env.data_proxy.set_bar(CODE, "daily bar")
        tick = TickObject(CODE, {})
        assert tick.daily_bar == "daily bar" and tick.daily_bar == "daily bar"
        assert get_bar_calls(env) == [(CODE, NOW, "1d")] * 2


class TestSubscriptAndText:
    def test_subscript_is_attribute_access(self, env):
        record = full_record()
        tick = TickObject(CODE, record)
        assert tick["last"] == 10.5 and tick["order_book_id"] == CODE and tick["_tick"] is record
        with pytest.raises(AttributeError):
            tick["nope"]
        with pytest.raises(TypeError):
            tick[1]

    def test_text_lists_every_public_attribute_in_sorted_order(self, env, make_instrument):
        env.data_proxy.set_bar(CODE, "daily bar")
        tick = TickObject(CODE, full_record())
        text = repr(tick)
        assert text.startswith("Tick(a1: 10.51, a1_v: 200, a2: 10.52, ")
        assert text.endswith(", turnover: 126000.0, volume: 12000)")
        assert ", close: 10.5, daily_bar: daily bar, datetime: 2020-01-02 09:30:03, " in text
        pieces = text[len("Tick("):-1].split(", ")
        assert [piece.split(": ")[0] for piece in pieces] == PROPERTY_NAMES

    def test_attached_public_attributes_take_their_sorted_place(self, env):
        tick = TickObject(CODE, full_record())
        tick.mark = "seen"
        tick._hidden = "never"
        text = repr(tick)
        assert ", low_limit: 9.09, mark: seen, open: 10.0, " in text
        assert "never" not in text

    def test_text_fails_with_the_first_failing_property(self, env):
        record = full_record()
        del record["volume"]
        with pytest.raises(KeyError, match="volume"):
            repr(TickObject(CODE, record))


def test_module_binds_what_it_imports_then_its_class():
    assert [name for name in vars(tick_module) if not name.startswith("__")] == [
        "numpy", "pandas", "Environment", "TickObject"]
    assert (tick_module.numpy, tick_module.pandas, tick_module.Environment) == (np, pd, Environment)


def test_the_run_is_reached_through_the_modules_own_environment(env, make_instrument, environment_only_through):
    environment_only_through(tick_module, env)
    daily = BarObject(make_instrument(CODE), {"high_limit": 11.0})
    env.data_proxy.set_bar(CODE, daily)
    tick = TickObject(CODE, {})
    assert tick.daily_bar is daily and tick.high_limit == 11.0
