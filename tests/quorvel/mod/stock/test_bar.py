import datetime
import math

import numpy as np
import pandas as pd
import pytest

from quorvel.mod.stock import bar as bar_module
from quorvel.mod.stock.bar import NAMES, NANDict, BarMap, BarObject
from quorvel.mod.stock import model
from tvquant.const import BAR_STATUS, EXECUTION_PHASE, RUN_TYPE
from tvquant.environment import Environment
from tvquant.execution_context import ExecutionContext

NOW = datetime.datetime(2024, 1, 3, 10, 0)
PREVIOUS_DAY = datetime.datetime(2024, 1, 2)
MISSING = object()


def is_nan(value):
    return isinstance(value, float) and math.isnan(value)


class Untouchable(object):
    """A record the view must not read."""

    def __getitem__(self, key):
        raise AssertionError("record read for {}".format(key))

    def get(self, key, default=None):
        raise AssertionError("record read for {}".format(key))


@pytest.fixture
def stock(make_instrument):
    return make_instrument("000001.XSHE", symbol="PAB")


@pytest.fixture
def future(make_instrument):
    return make_instrument("IF2401", type="futures", symbol="IF2401 contract", underlying_symbol="IF")


@pytest.fixture
def option(make_instrument):
    return make_instrument("10006000", type="option")


@pytest.fixture
def run(make_env, stock, future, option):
    """Installs a run of the given frequency at NOW knowing the three instruments."""
    def make(frequency="1d", run_type=RUN_TYPE.BACKTEST, **kwargs):
        return make_env(frequency=frequency, run_type=run_type, current_dt=NOW,
                        instruments=[stock, future, option], **kwargs)
    return make


def stock_record(**changes):
    record = {"open": 10.1, "close": 10.3, "high": 10.5, "low": 10.0, "volume": 1000, "turnover": 10250.0,
              "high_limit": 11.0, "low_limit": 9.0, "prev_close": 10.0, "is_st": 0, "is_paused": 0,
              "trade_date": 20240103000000}
    for name, value in changes.items():
        if value is MISSING:
            del record[name]
        else:
            record[name] = value
    return record


class TestModuleConstants:
    def test_names_of_an_empty_bar_in_order(self):
        assert NAMES == ["open", "close", "low", "high", "settle", "high_limit", "low_limit", "volume", "turnover",
                         "discount_rate", "acc_net_value", "unit_net_value", "open_interest", "basis_spread",
                         "prev_settle", "datetime"]

    def test_nan_dict_holds_numpy_nan_under_each_name(self):
        assert list(NANDict) == NAMES
        assert all(value is np.nan for value in NANDict.values())


class TestConstruction:
    def test_fields_in_order_and_nothing_asked_of_the_engine(self, run, stock):
        env = run()
        record = {"close": 1.0}
        dt = datetime.datetime(2024, 1, 3, 9, 31)
        view = BarObject(stock, record, dt)
        assert list(view.__dict__) == [
            "_dt", "_data", "_prev_close", "_prev_settlement", "_basis_spread", "_limit_up", "_limit_down",
            "_BarObject__internal_limit_up", "_BarObject__internal_limit_down", "_instrument"]
        assert view._data is record and view._dt is dt and view._instrument is stock
        assert all(view.__dict__[name] is None for name in list(view.__dict__)[2:9])
        assert env.data_proxy.calls == []

    def test_keywords_and_defaults(self, stock):
        view = BarObject(instrument=stock, data=None)
        assert view._data is NANDict and view._dt is None

    def test_subscript_reads_instance_fields_not_properties(self, stock):
        record = {"close": 1.0}
        view = BarObject(stock, record)
        assert view["_data"] is record and view["_instrument"] is stock
        assert view["_BarObject__internal_limit_up"] is None
        with pytest.raises(KeyError):
            view["close"]

    def test_properties_are_read_only(self, stock):
        view = BarObject(stock, {"close": 1.0})
        with pytest.raises(AttributeError):
            view.close = 2.0
        assert view.close == 1.0

    def test_class_has_no_documentation_and_an_index_map(self):
        assert BarObject.__doc__ is None
        assert list(BarObject.INDEX_MAP.items()) == [("IF", "000300.XSHG"), ("IH", "000016.XSHG"),
                                                      ("IC", "000905.XSHG")]


PLAIN_FIELDS = ["open", "close", "low", "high", "volume", "turnover", "discount_rate", "acc_net_value",
                "unit_net_value", "settle", "open_interest"]


class TestPlainFields:
    @pytest.mark.parametrize("name", PLAIN_FIELDS)
    def test_returned_exactly_as_stored(self, stock, name):
        stored = np.float32(1.5)
        assert getattr(BarObject(stock, {name: stored}), name) is stored

    @pytest.mark.parametrize("name", PLAIN_FIELDS)
    def test_missing_field_raises_the_records_key_error(self, stock, name):
        with pytest.raises(KeyError, match=name):
            getattr(BarObject(stock, {}), name)

    def test_structured_records_are_read_by_field_name(self, stock):
        record = np.array([(10.3, 500)], dtype=[("close", "f8"), ("volume", "i8")])[0]
        view = BarObject(stock, record)
        assert view.close == 10.3 and view.volume == 500
        with pytest.raises(ValueError):
            view.open

    @pytest.mark.parametrize("name", PLAIN_FIELDS + ["high_limit", "low_limit", "basis_spread", "prev_settle"])
    def test_empty_bar_reads_nan_without_the_engine(self, run, stock, name):
        env = run(frequency="1m")
        assert is_nan(getattr(BarObject(stock, None), name))
        assert env.data_proxy.calls == []


class TestLimitRule:
    @pytest.mark.parametrize("name", ["high_limit", "low_limit"])
    @pytest.mark.parametrize("frequency, stored, daily, expected, asks_proxy", [
        ("1d", 10.5, MISSING, 10.5, False),
        ("1m", 10.5, MISSING, 10.5, False),
        ("1m", 0, MISSING, np.nan, False),
        ("1m", 0.0, MISSING, np.nan, False),
        ("1m", None, MISSING, None, False),
        ("1m", np.nan, MISSING, np.nan, False),
        ("1m", MISSING, 11.0, 11.0, True),
        ("1m", MISSING, 0, np.nan, True),
        ("1m", MISSING, MISSING, np.nan, True),
        ("1d", MISSING, MISSING, np.nan, False),  # the view is its own daily bar
    ])
    def test_record_then_daily_bar_and_zero_means_none(self, run, stock, name, frequency, stored, daily, expected,
                                                       asks_proxy):
        env = run(frequency=frequency)
        data = {} if daily is MISSING else {name: daily}
        env.data_proxy.set_bar(stock.order_book_id, BarObject(stock, data))
        record = {} if stored is MISSING else {name: stored}
        value = getattr(BarObject(stock, record), name)
        np.testing.assert_equal(value, expected)  # NaN equals NaN here
        calls = [call for call in env.data_proxy.calls if call[0] == "get_bar"]
        assert calls == ([("get_bar", (stock.order_book_id, NOW, "1d"))] if asks_proxy else [])

    def test_structured_minute_record_falls_back_to_the_daily_bar(self, run, stock):
        env = run(frequency="1m")
        env.data_proxy.set_bar(stock.order_book_id, BarObject(stock, {"high_limit": 11.0}))
        record = np.array([(10.3,)], dtype=[("close", "f8")])[0]
        assert BarObject(stock, record).high_limit == 11.0

    def test_missing_daily_bar_fails_in_minute_runs(self, run, stock):
        run(frequency="1m")
        with pytest.raises(AttributeError):
            BarObject(stock, {}).high_limit

    def test_other_record_errors_pass_through(self, run, stock):
        run(frequency="1m")
        with pytest.raises(TypeError):
            BarObject(stock, 42).low_limit


class TestPreviousValues:
    @pytest.mark.parametrize("name, field", [("prev_close", "prev_close"), ("prev_settle", "prev_settle")])
    @pytest.mark.parametrize("stored", [9.8, 0, np.nan])
    def test_the_record_wins_as_stored(self, run, stock, name, field, stored):
        env = run()
        value = getattr(BarObject(stock, {field: stored}), name)
        assert value is stored
        assert env.data_proxy.calls == []

    @pytest.mark.parametrize("name, cache, expected_call", [
        ("prev_close", "_prev_close", ("get_prev_close", ("000001.XSHE", NOW, "1m"))),
        ("prev_settle", "_prev_settlement", ("get_prev_settlement", ("000001.XSHE", NOW))),
    ])
    def test_fetched_once_and_cached(self, run, stock, name, cache, expected_call):
        env = run(frequency="1m")
        env.data_proxy.prev_close["000001.XSHE"] = 9.8
        env.data_proxy.prev_settlement["000001.XSHE"] = 9.8
        view = BarObject(stock, {})
        assert getattr(view, name) == 9.8 and getattr(view, name) == 9.8
        assert env.data_proxy.calls == [expected_call]
        assert view[cache] == 9.8

    @pytest.mark.parametrize("name", ["prev_close", "prev_settle"])
    def test_an_answer_of_none_is_asked_again(self, run, stock, name):
        env = run()
        env.data_proxy.prev_close["000001.XSHE"] = None
        env.data_proxy.prev_settlement["000001.XSHE"] = None
        view = BarObject(stock, {})
        assert getattr(view, name) is None and getattr(view, name) is None
        assert len(env.data_proxy.calls) == 2

    def test_a_nan_answer_is_kept(self, run, stock):
        env = run()
        view = BarObject(stock, None)
        assert is_nan(view.prev_close) and is_nan(view.prev_close)
        assert len(env.data_proxy.calls) == 1


class TestDailyBar:
    def test_in_daily_runs_the_view_itself(self, run, stock):
        env = run()
        view = BarObject(stock, {})
        assert view.daily_bar is view and env.data_proxy.calls == []

    @pytest.mark.parametrize("daily", [None, "a daily bar"])
    def test_in_minute_runs_asked_on_every_read(self, run, stock, daily):
        env = run(frequency="1m")
        env.data_proxy.set_bar(stock.order_book_id, daily)
        view = BarObject(stock, {})
        assert view.daily_bar == daily and view.daily_bar == daily
        assert env.data_proxy.calls == [("get_bar", ("000001.XSHE", NOW, "1d"))] * 2


class TestBarStatus:
    @pytest.mark.parametrize("changes, expected", [
        ({}, BAR_STATUS.NORMAL),
        ({"close": 11.0}, BAR_STATUS.LIMIT_UP),
        ({"close": 11.2}, BAR_STATUS.LIMIT_UP),
        ({"close": 9.0}, BAR_STATUS.LIMIT_DOWN),
        ({"close": 8.9}, BAR_STATUS.LIMIT_DOWN),
        ({"close": np.nan}, BAR_STATUS.NORMAL),
        ({"high_limit": 0}, BAR_STATUS.ERROR),
        ({"high_limit": np.nan}, BAR_STATUS.ERROR),
        ({"low_limit": 0}, BAR_STATUS.NORMAL),
        ({"is_st": 1, "close": 11.0}, BAR_STATUS.ERROR),
        ({"is_st": 1.0}, BAR_STATUS.ERROR),
    ])
    def test_daily_status(self, run, stock, changes, expected):
        run()
        assert BarObject(stock, stock_record(**changes))._bar_status == expected

    def test_empty_bar_of_a_daily_run_is_an_error(self, run, stock):
        run()
        view = BarObject(stock, None)
        assert view.is_st is False and view.is_paused is False
        assert view._bar_status == BAR_STATUS.ERROR

    @pytest.mark.parametrize("st_flag, expected", [(None, BAR_STATUS.NORMAL), (1, BAR_STATUS.ERROR)])
    def test_minute_status_asks_the_data_source_for_st(self, run, stock, st_flag, expected):
        env = run(frequency="1m")
        env.data_proxy._data_source.st_flags[("000001.XSHE", 20240103)] = st_flag
        record = stock_record(trade_date=20240103100000)
        assert BarObject(stock, record)._bar_status == expected

    def test_empty_bar_of_a_minute_run_is_an_error_without_raising(self, run, stock):
        env = run(frequency="1m")
        assert BarObject(stock, None, NOW)._bar_status == BAR_STATUS.ERROR
        assert env.data_proxy._data_source.calls == []

    def test_a_none_limit_fails_the_nan_test(self, run, stock):
        run()
        with pytest.raises(TypeError):
            BarObject(stock, stock_record(high_limit=None))._bar_status


class TestLastPrice:
    @pytest.mark.parametrize("which, frequency, expected", [
        ("option", "1m", 1.0), ("stock", "1m", 2.0), ("future", "1m", 2.0),
        ("option", "1d", 1.0), ("stock", "1d", 1.0), ("future", "1d", 1.0),
    ])
    def test_open_for_options_and_daily_runs_else_close(self, request, run, which, frequency, expected):
        run(frequency=frequency)
        instrument = request.getfixturevalue(which)
        assert BarObject(instrument, {"open": 1.0, "close": 2.0}).last == expected


class TestBasisSpread:
    def test_the_record_wins(self, run, future):
        run(run_type=RUN_TYPE.PAPER_TRADING)
        assert BarObject(future, {"basis_spread": 3.5}).basis_spread == 3.5

    @pytest.mark.parametrize("which, run_type", [
        ("stock", RUN_TYPE.PAPER_TRADING), ("stock", RUN_TYPE.BACKTEST), ("future", RUN_TYPE.BACKTEST),
        ("future", RUN_TYPE.LIVE_TRADING),
    ])
    def test_missing_outside_paper_traded_futures_raises(self, request, run, which, run_type):
        run(run_type=run_type)
        with pytest.raises(KeyError, match="basis_spread"):
            BarObject(request.getfixturevalue(which), {"close": 1.0}).basis_spread

    @pytest.mark.parametrize("product, index_code", [("IF", "000300.XSHG"), ("IH", "000016.XSHG"),
                                                     ("IC", "000905.XSHG")])
    def test_index_futures_against_the_index_minute_bar_once(self, run, make_instrument, product, index_code):
        env = run(run_type=RUN_TYPE.PAPER_TRADING)
        contract = make_instrument(product + "2401", type="futures", underlying_symbol=product)
        env.data_proxy.set_bar(index_code, BarObject(contract, {"close": 3500.0}), frequency="1m")
        view = BarObject(contract, {"close": 3512.4})
        assert view.basis_spread == pytest.approx(12.4)
        assert view.basis_spread == pytest.approx(12.4)
        assert env.data_proxy.calls == [("get_bar", (index_code, None, "1m"))]

    def test_other_products_are_nan_and_kept(self, run, make_instrument):
        env = run(run_type=RUN_TYPE.PAPER_TRADING)
        view = BarObject(make_instrument("T2403", type="futures", underlying_symbol="T"), {"close": 101.0})
        assert is_nan(view.basis_spread) and is_nan(view["_basis_spread"])
        assert env.data_proxy.calls == []

    def test_a_missing_index_bar_gives_nan_and_is_asked_again(self, run, future):
        env = run(run_type=RUN_TYPE.PAPER_TRADING)
        view = BarObject(future, {"close": 3512.0})
        assert is_nan(view.basis_spread)
        assert view["_basis_spread"] is None
        env.data_proxy.set_bar("000300.XSHG", BarObject(future, {"close": 3500.0}), frequency="1m")
        assert view.basis_spread == 12.0

    def test_structured_record_without_the_field_raises_its_value_error(self, run, stock):
        run(run_type=RUN_TYPE.PAPER_TRADING)
        with pytest.raises(ValueError):
            BarObject(stock, np.array([(1.0,)], dtype=[("close", "f8")])[0]).basis_spread


class TestDateTime:
    def test_a_given_time_is_returned_itself(self, stock):
        dt = datetime.datetime(2024, 1, 3, 9, 31)
        assert BarObject(stock, {"trade_date": 0}, dt).datetime is dt

    @pytest.mark.parametrize("trade_date, expected", [
        ("2020-01-02", datetime.datetime(2020, 1, 2)),
        ("2020-01-02 09:31:00", datetime.datetime(2020, 1, 2, 9, 31)),
        (pd.Timestamp("2020-01-02 09:31"), datetime.datetime(2020, 1, 2, 9, 31)),
        # Numbers are read as their digits, never as nanoseconds since 1970.
        (20200102093100, datetime.datetime(2020, 1, 2, 9, 31)),
        (np.int64(20200102150000), datetime.datetime(2020, 1, 2, 15, 0)),
        (np.uint64(20200102150000), datetime.datetime(2020, 1, 2, 15, 0)),
        (20200102093100.0, datetime.datetime(2020, 1, 2, 9, 31)),
        (np.float64(20200102000000.0), datetime.datetime(2020, 1, 2)),
        (20200102, datetime.datetime(2020, 1, 2)),
    ])
    def test_converted_from_the_trade_date(self, run, stock, trade_date, expected):
        run()
        value = BarObject(stock, {"trade_date": trade_date}).datetime
        assert type(value) is datetime.datetime and value == expected

    @pytest.mark.parametrize("trade_date", [2020, 202001021, 20201302093100, 20200102093100.5, -20200102])
    def test_numbers_that_do_not_spell_a_time_fail(self, run, stock, trade_date):
        run()
        with pytest.raises(ValueError):
            BarObject(stock, {"trade_date": trade_date}).datetime

    @pytest.mark.parametrize("frequency, expected", [("1d", datetime.datetime(2024, 1, 2)),
                                                     ("1m", datetime.datetime(2024, 1, 3, 9, 31))])
    def test_options_of_daily_runs_read_the_date(self, run, option, frequency, expected):
        run(frequency=frequency)
        record = {"date": "2024-01-02", "trade_date": 20240103093100}
        assert BarObject(option, record).datetime == expected

    def test_missing_time_raises_the_records_error(self, run, stock):
        run()
        with pytest.raises(KeyError, match="trade_date"):
            BarObject(stock, None).datetime


class TestIdentityAndTrading:
    def test_instrument_symbol_and_alias(self, stock):
        view = BarObject(stock, {})
        assert view.instrument is stock and view.symbol == "000001.XSHE" and view.symbol_alias == "PAB"

    @pytest.mark.parametrize("volume, expected", [(0, False), (100, True), (np.nan, False)])
    def test_is_trading(self, stock, volume, expected):
        assert BarObject(stock, {"volume": volume}).is_trading == expected

    def test_is_trading_is_the_comparisons_own_object(self, stock):
        assert type(BarObject(stock, {"volume": np.int64(5)}).is_trading) is np.bool_

    @pytest.mark.parametrize("volume, turnover, expected", [
        (0, 100.0, 0), (0.0, 100.0, 0), (100, 1050, 10.5), (np.int64(4), np.int64(10), np.float64(2.5)),
    ])
    def test_avg_price(self, stock, volume, turnover, expected):
        value = BarObject(stock, {"volume": volume, "turnover": turnover}).avg_price
        assert value == expected and type(value) is type(expected)

    def test_avg_price_of_an_empty_bar_is_nan(self, stock):
        assert is_nan(BarObject(stock, None).avg_price)


class TestStAndPausedFlags:
    @pytest.mark.parametrize("frequency", ["1d", "1m"])
    def test_futures_are_never_st_or_paused_and_the_record_is_not_read(self, run, future, frequency):
        env = run(frequency=frequency)
        view = BarObject(future, Untouchable())
        assert view.is_st is False and view.is_paused is False
        assert env.data_proxy._data_source.calls == []

    @pytest.mark.parametrize("stored, expected", [
        (1, True), (1.0, True), (np.int8(1), True), (0, False), (2, False), (MISSING, False),
        (np.nan, False),  # an unknown flag counts as not set
    ])
    def test_daily_st_and_paused_flags_from_the_record(self, run, stock, stored, expected):
        env = run()
        for field in ("is_st", "is_paused"):
            record = {} if stored is MISSING else {field: stored}
            assert getattr(BarObject(stock, record), field) is expected
        assert env.data_proxy._data_source.calls == []

    @pytest.mark.parametrize("answer, expected", [(1, True), (1.0, True), (0, False), (None, False),
                                                  (np.nan, False)])
    def test_minute_st_asks_the_data_source_for_the_day(self, run, stock, answer, expected):
        env = run(frequency="1m")
        source = env.data_proxy._data_source
        source.st_flags[("000001.XSHE", 20240103)] = answer
        assert BarObject(stock, {"trade_date": np.uint64(20240103093100), "is_st": 1}).is_st is expected
        assert source.calls == [("is_st", ("000001.XSHE", 20240103))]
        assert type(source.calls[0][1][1]) is int

    @pytest.mark.parametrize("record", [None, {"trade_date": np.nan}, {}])
    def test_minute_bar_without_a_trade_date_is_not_st(self, run, stock, record):
        env = run(frequency="1m")
        assert BarObject(stock, record).is_st is False
        assert env.data_proxy._data_source.calls == []

    def test_paused_ignores_the_run_frequency(self, run, stock):
        run(frequency="1m")
        assert BarObject(stock, {"is_paused": 1.0}).is_paused is True


class TestHistory:
    @pytest.fixture
    def env_with_history(self, run):
        def make(frequency):
            env = run(frequency=frequency)
            days = pd.DataFrame({"close": [10.0, 11.0, 12.0, 13.0], "volume": [100, 200, 300, 400]},
                                index=pd.to_datetime(["2023-12-28", "2023-12-29", "2024-01-02", "2024-01-03"]))
            minutes = pd.DataFrame({"close": [11.5, 12.5, 13.5], "volume": [20, 10, 30]},
                                   index=[datetime.datetime(2023, 12, 29, 15, 0), datetime.datetime(2024, 1, 3, 9, 59),
                                          NOW])
            env.data_proxy.set_history("000001.XSHE", days, frequency="1d")
            env.data_proxy.set_history("000001.XSHE", minutes, frequency="1m")
            return env
        return make

    @pytest.mark.parametrize("run_frequency, frequency, phase, asked_frequency, end", [
        ("1m", "1d", EXECUTION_PHASE.ON_BAR, "1d", PREVIOUS_DAY),
        ("1m", "day", EXECUTION_PHASE.ON_BAR, "1d", PREVIOUS_DAY),
        ("1m", "minute", EXECUTION_PHASE.ON_BAR, "1m", NOW),
        ("1m", "minute", EXECUTION_PHASE.BEFORE_TRADING, "1m", PREVIOUS_DAY),
        ("1d", "1d", EXECUTION_PHASE.ON_BAR, "1d", NOW),
        ("1d", "1d", EXECUTION_PHASE.BEFORE_TRADING, "1d", PREVIOUS_DAY),
        ("1d", "5m", EXECUTION_PHASE.ON_BAR, "5m", NOW),
    ])
    def test_history_window_asked(self, env_with_history, stock, run_frequency, frequency, phase,
                                  asked_frequency, end):
        env = env_with_history(run_frequency)
        env.data_proxy.set_history("000001.XSHE", pd.DataFrame({"close": [1.0], "volume": [1]}, index=[NOW]),
                                   frequency="5m")
        view = BarObject(stock, {})
        with ExecutionContext(phase):
            view.mavg(3, frequency)
            view.vwap(intervals=3, frequency=frequency)
        history_calls = [args for name, args in env.data_proxy.calls if name == "fast_history"]
        assert history_calls == [("000001.XSHE", 3, asked_frequency, "close", end),
                                 ("000001.XSHE", 3, asked_frequency, ["close", "volume"], end)]

    def test_averages_over_what_the_proxy_returns(self, env_with_history, stock):
        env_with_history("1d")
        view = BarObject(stock, {})
        assert view.mavg(3) == pytest.approx(12.0)
        assert view.vwap(3) == pytest.approx((11 * 200 + 12 * 300 + 13 * 400) / 900)
        assert view.mavg(10) == pytest.approx(11.5)

    def test_vwap_without_volume_is_the_integer_zero(self, run, stock):
        env = run()
        env.data_proxy.set_history("000001.XSHE", pd.DataFrame({"close": [1.0, 2.0], "volume": [0, 0]},
                                                               index=pd.date_range("2024-01-02", periods=2)))
        value = BarObject(stock, {}).vwap(2)
        assert value == 0 and type(value) is int


class TestText:
    def test_stock_of_a_daily_run(self, run, stock):
        run()
        assert repr(BarObject(stock, stock_record())) == (
            "Bar(symbol: '000001.XSHE', datetime: datetime.datetime(2024, 1, 3, 0, 0), high_limit: 11.0, "
            "low_limit: 9.0, prev_close: 10.0, avg_price: 10.25, is_st: False, is_paused: False, open: 10.1, "
            "close: 10.3, volume: 1000, turnover: 10250.0, high_limit: 11.0, low_limit: 9.0, prev_close: 10.0, "
            "is_st: False, is_paused: False)")

    def test_st_stock_lists_no_record_field(self, run, stock):
        run()
        text = repr(BarObject(stock, stock_record(is_st=1)))
        assert text.endswith("is_st: True, is_paused: False, error: 'DATA UNAVAILABLE' NaN BAR)")
        assert "open:" not in text

    def test_future_of_a_daily_run_shows_settlement(self, run, future):
        env = run()
        env.data_proxy.prev_settlement["IF2401"] = 3490.0
        record = {"close": 3512.0, "settle": 3510.0, "volume": 10, "turnover": 35120.0, "high_limit": 3800.0,
                  "low_limit": 3200.0, "prev_close": 3500.0}
        assert repr(BarObject(future, record, datetime.datetime(2024, 1, 3))) == (
            "Bar(symbol: 'IF2401', datetime: datetime.datetime(2024, 1, 3, 0, 0), high_limit: 3800.0, "
            "low_limit: 3200.0, prev_close: 3500.0, avg_price: 3512.0, settle: 3510.0, prev_settle: 3490.0, "
            "close: 3512.0, volume: 10, turnover: 35120.0, high_limit: 3800.0, low_limit: 3200.0, "
            "prev_close: 3500.0)")

    def test_empty_bar_of_a_minute_run(self, run, stock):
        run(frequency="1m")
        assert repr(BarObject(stock, None, NOW)) == (
            "Bar(symbol: '000001.XSHE', datetime: datetime.datetime(2024, 1, 3, 10, 0), high_limit: nan, "
            "low_limit: nan, prev_close: nan, avg_price: nan, is_st: False, is_paused: False, open: nan, "
            "close: nan, high_limit: nan, low_limit: nan, volume: nan, turnover: nan, "
            "datetime: 2024-01-03 10:00:00)")

    def test_structured_record_fields_come_from_its_names(self, run, option):
        env = run(frequency="1m")
        env.data_proxy.set_bar("10006000", BarObject(option, {"high_limit": 2.5, "low_limit": 0.5}))
        record = np.array([(1.5, 2.0, 3, 4.5)],
                          dtype=[("close", "f8"), ("prev_close", "f8"), ("volume", "i8"), ("turnover", "f8")])[0]
        assert repr(BarObject(option, record, NOW)) == (
            "Bar(symbol: '10006000', datetime: datetime.datetime(2024, 1, 3, 10, 0), high_limit: 2.5, "
            "low_limit: 0.5, prev_close: np.float64(2.0), avg_price: np.float64(1.5), close: 1.5, prev_close: 2.0, "
            "volume: 3, turnover: 4.5)")


# ---- bar map ------------------------------------------------------------------------------------

@pytest.fixture
def bar_map_env(run, stock, future, option):
    env = run(frequency="1m")
    env.universe = ["000001.XSHE", "IF2401"]
    return env


@pytest.fixture
def bar_map(bar_map_env):
    bars = BarMap(bar_map_env.data_proxy, "1m")
    bars.update_dt(NOW)
    return bars


def get_bar_calls(env):
    return [args for name, args in env.data_proxy.calls if name == "get_bar"]


class TestBarMapLookup:
    def test_construction_and_time(self, bar_map_env):
        bars = BarMap(data_proxy=bar_map_env.data_proxy, frequency="1m")
        assert list(bars.__dict__.items()) == [("_dt", None), ("_data_proxy", bar_map_env.data_proxy),
                                               ("_frequency", "1m"), ("_cache", {})]
        assert bars.dt is None
        bars.update_dt(NOW)
        assert bars.dt is NOW

    @pytest.mark.parametrize("key, shown", [(1, "1"), (None, "None"), (b"000001.XSHE", "b'000001.XSHE'"),
                                            (1.5, "1.5")])
    def test_keys_that_are_not_texts_are_refused_before_resolving(self, bar_map, bar_map_env, key, shown):
        with pytest.raises(ValueError) as caught:
            bar_map[key]
        assert str(caught.value) == "invalid key {} (use order_book_id please)".format(shown)
        assert caught.value._tvquant_user_exc is True
        assert bar_map_env.data_proxy.calls == []

    def test_unknown_instrument_is_the_users_error(self, bar_map):
        with pytest.raises(ValueError) as caught:
            bar_map["NOPE"]
        assert str(caught.value) == "invalid order book id or symbol: NOPE"
        assert caught.value._tvquant_user_exc is True

    def test_code_and_symbol_share_one_cached_bar(self, bar_map, bar_map_env, stock):
        bar = BarObject(stock, stock_record())
        bar_map_env.data_proxy.set_bar("000001.XSHE", bar, dt=NOW, frequency="1m")
        assert bar_map["PAB"] is bar and bar_map["000001.XSHE"] is bar
        assert get_bar_calls(bar_map_env) == [("000001.XSHE", NOW, "1m")]
        assert bar_map._cache == {"000001.XSHE": bar}

    def test_update_dt_empties_the_cache_even_for_the_same_time(self, bar_map, bar_map_env, stock):
        bar_map_env.data_proxy.set_bar("000001.XSHE", BarObject(stock, {}), dt=NOW, frequency="1m")
        bar_map["000001.XSHE"]
        bar_map.update_dt(NOW)
        assert bar_map._cache == {}
        bar_map["000001.XSHE"]
        assert len(get_bar_calls(bar_map_env)) == 2

    def test_instrument_without_a_bar_gets_a_new_empty_bar_each_time(self, bar_map, bar_map_env, stock):
        first, second = bar_map["000001.XSHE"], bar_map["000001.XSHE"]
        assert first is not second
        for empty in (first, second):
            assert type(empty) is BarObject and empty._data is NANDict
            assert empty._dt is NOW and empty.instrument is stock
        assert len(get_bar_calls(bar_map_env)) == 2 and bar_map._cache == {}

    def test_before_the_first_update_the_time_asked_is_none(self, bar_map_env):
        BarMap(bar_map_env.data_proxy, "1d")["IF2401"]
        assert get_bar_calls(bar_map_env) == [("IF2401", None, "1d")]

    @pytest.fixture
    def failing_fetch(self, bar_map_env, monkeypatch):
        """The data proxy's get_bar raises this error."""
        failure = RuntimeError("store unreadable")

        def get_bar(order_book_id, dt, frequency):
            raise failure
        monkeypatch.setattr(bar_map_env.data_proxy, "get_bar", get_bar)
        return failure

    def test_a_failing_fetch_is_logged_and_becomes_the_users_key_error(self, bar_map, failing_fetch, recorded_logs,
                                                                       monkeypatch):
        failure = failing_fetch
        monkeypatch.setattr("quorvel.mod.stock.utils.i18n.gettext", lambda text: "translated " + text)
        with pytest.raises(KeyError) as caught:
            bar_map["PAB"]
        assert caught.value.args == ("translated id_or_symbols PAB does not exist",)
        assert caught.value._tvquant_user_exc is True
        assert caught.value.__context__ is failure
        (record,) = recorded_logs.system_log.records
        assert record.level == "ERROR" and record.message is failure
        assert "store unreadable" in record.exc_text and "get_bar" in record.exc_text
        assert bar_map._cache == {}

    def test_a_failing_fetch_stays_the_context_inside_a_callers_except(self, bar_map, failing_fetch, recorded_logs):
        failure = failing_fetch
        outer = ZeroDivisionError("the strategy's own error")
        try:
            raise outer
        except ZeroDivisionError:
            with pytest.raises(KeyError) as caught:
                bar_map["PAB"]
        assert caught.value.__context__ is failure and failure.__context__ is outer

    def test_errors_outside_the_exception_family_pass_unchanged(self, bar_map, bar_map_env, recorded_logs,
                                                                monkeypatch):
        class Stop(BaseException):
            pass

        def get_bar(order_book_id, dt, frequency):
            raise Stop()
        monkeypatch.setattr(bar_map_env.data_proxy, "get_bar", get_bar)
        with pytest.raises(Stop):
            bar_map["PAB"]
        assert recorded_logs.system_log.records == []

    def test_resolution_errors_pass_unchanged_and_unlogged(self, bar_map, bar_map_env, recorded_logs, monkeypatch):
        def instruments(key):
            raise LookupError("catalogue down")
        monkeypatch.setattr(bar_map_env.data_proxy, "instruments", instruments)
        with pytest.raises(LookupError, match="catalogue down"):
            bar_map["PAB"]
        assert recorded_logs.system_log.records == []


class TestBarMapUniverse:
    def test_length_and_membership_follow_the_universe(self, bar_map, bar_map_env):
        assert len(bar_map) == 2
        assert "000001.XSHE" in bar_map and "PAB" not in bar_map and "10006000" not in bar_map
        assert bar_map["10006000"].instrument.order_book_id == "10006000"
        bar_map_env.universe.append("10006000")
        assert len(bar_map) == 3 and "10006000" in bar_map

    def test_keys_items_values_walk_the_universe_in_order(self, bar_map, bar_map_env, stock):
        bar = BarObject(stock, {})
        bar_map_env.data_proxy.set_bar("000001.XSHE", bar, dt=NOW, frequency="1m")
        assert list(bar_map.keys()) == ["000001.XSHE", "IF2401"]
        items = list(bar_map.items())
        assert [key for key, _ in items] == ["000001.XSHE", "IF2401"]
        assert items[0][1] is bar and items[1][1]._data is NANDict
        values = list(bar_map.values())
        assert values[0] is bar and values[1]._data is NANDict

    def test_the_universe_is_fetched_at_the_call_and_bars_only_when_reached(self, bar_map, bar_map_env):
        values = bar_map.values()
        bar_map_env.universe.append("10006000")
        assert get_bar_calls(bar_map_env) == []
        next(values)
        assert get_bar_calls(bar_map_env) == [("000001.XSHE", NOW, "1m")]
        assert len(list(values)) == 1

    def test_a_failing_entry_ends_the_walk_after_the_earlier_ones(self, bar_map, bar_map_env):
        bar_map_env.universe[1:1] = ["NOPE"]
        items = bar_map.items()
        assert next(items)[0] == "000001.XSHE"
        with pytest.raises(ValueError, match="invalid order book id or symbol: NOPE"):
            next(items)
        assert list(items) == []

    def test_lookups_go_through_the_maps_own_subscript(self, bar_map_env):
        class Labelled(BarMap):
            def __getitem__(self, key):
                return "bar of " + key
        assert list(Labelled(bar_map_env.data_proxy, "1m").values()) == ["bar of 000001.XSHE", "bar of IF2401"]

    def test_iterating_the_map_itself_is_refused(self, bar_map):
        with pytest.raises(ValueError, match=r"invalid key 0 \(use order_book_id please\)"):
            list(bar_map)

    @pytest.mark.parametrize("count, shown", [
        (0, "BarMap()"),
        (2, "BarMap(S0, S1)"),
        (10, "BarMap(" + ", ".join("S{}".format(i) for i in range(10)) + ")"),
        (11, "BarMap(" + ", ".join("S{}".format(i) for i in range(10)) + " ...)"),
    ])
    def test_text_lists_the_first_ten_entries(self, bar_map, bar_map_env, count, shown):
        bar_map_env.universe = ["S{}".format(i) for i in range(count)]
        assert repr(bar_map) == shown

    def test_text_shows_the_runtime_class_and_needs_text_entries(self, bar_map_env):
        class Bars(BarMap):
            pass
        assert repr(Bars(bar_map_env.data_proxy, "1m")) == "Bars(000001.XSHE, IF2401)"
        bar_map_env.universe = ["A", 1]
        with pytest.raises(TypeError):
            repr(Bars(bar_map_env.data_proxy, "1m"))


def test_module_body_order_builds_constants_before_the_classes():
    names = [name for name in vars(bar_module) if name in ("NAMES", "NANDict", "BarObject", "BarMap")]
    assert names == ["NAMES", "NANDict", "BarObject", "BarMap"]


def test_module_binds_what_it_imports_then_its_own_names():
    import numpy
    import pandas
    import six
    names = [name for name in vars(bar_module) if not name.startswith("__")]
    assert names == ["numpy", "pandas", "six", "Environment", "RUN_TYPE", "EXECUTION_PHASE", "BAR_STATUS",
                     "ExecutionContext", "INST_TYPE_IN_EQUITY_ACCOUNT", "INST_TYPE_IN_FUTURE_ACCOUNT",
                     "INST_TYPE_IN_OPTION_ACCOUNT", "NAMES", "NANDict", "BarObject", "BarMap"]
    assert (bar_module.numpy, bar_module.pandas, bar_module.six) == (numpy, pandas, six)
    assert bar_module.Environment is Environment and bar_module.ExecutionContext is ExecutionContext
    assert (bar_module.RUN_TYPE, bar_module.EXECUTION_PHASE, bar_module.BAR_STATUS) == (RUN_TYPE, EXECUTION_PHASE,
                                                                                      BAR_STATUS)
    assert bar_module.INST_TYPE_IN_FUTURE_ACCOUNT is model.INST_TYPE_IN_FUTURE_ACCOUNT


def test_the_run_is_reached_through_the_modules_own_environment(run, stock, environment_only_through):
    env = environment_only_through(bar_module, run(frequency="1m"))
    env.universe = ["000001.XSHE"]
    env.data_proxy.prev_close["000001.XSHE"] = 9.8
    view = BarObject(stock, {"close": 10.3, "open": 10.1, "trade_date": 20240103100000})
    assert view.daily_bar is None and view.last == 10.3 and view.prev_close == 9.8 and view.is_st is False
    bars = BarMap(env.data_proxy, "1m")
    assert len(bars) == 1 and "000001.XSHE" in bars
