import datetime

import numpy as np
import pandas as pd
import pytest

from tvquant.testing import FakeBroker, FakeDataProxy, FakeDataSource, FakePriceBoard


@pytest.fixture
def proxy(make_instrument):
    return FakeDataProxy(
        instruments=[make_instrument("000001.XSHE", symbol="PAB"), make_instrument("IF2401", type="futures")],
        trading_dates=["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"],
        prev_close={"000001.XSHE": 9.5})


class TestFakeDataProxy:
    @pytest.mark.parametrize("key, expected", [("000001.XSHE", "000001.XSHE"), ("PAB", "000001.XSHE"), ("NOPE", None)])
    def test_instruments_by_code_or_symbol(self, proxy, key, expected):
        assert getattr(proxy.instruments(key), "order_book_id", None) == expected

    def test_instruments_of_a_list(self, proxy):
        assert [getattr(i, "order_book_id", None) for i in proxy.instruments(["IF2401", "NOPE"])] == ["IF2401", None]

    def test_trading_dates_between_inclusive_as_date_times(self, proxy):
        days = proxy.get_trading_dates("2024-01-03", datetime.datetime(2024, 1, 8, 15, 0))
        assert [d.to_pydatetime() for d in days] == [datetime.datetime(2024, 1, d) for d in (3, 4, 5, 8)]

    @pytest.mark.parametrize("date, expected", [
        (datetime.datetime(2024, 1, 8, 10, 0), datetime.datetime(2024, 1, 5)),
        (datetime.date(2024, 1, 3), datetime.datetime(2024, 1, 2)),
        (datetime.datetime(2024, 1, 6), datetime.datetime(2024, 1, 5)),
    ])
    def test_previous_trading_date(self, proxy, date, expected):
        previous = proxy.get_previous_trading_date(date)
        assert previous == expected
        assert previous.replace(hour=15, minute=30) == expected.replace(hour=15, minute=30)

    def test_previous_trading_date_before_the_first_day_fails(self, proxy):
        with pytest.raises(LookupError):
            proxy.get_previous_trading_date(datetime.datetime(2024, 1, 2))

    def test_bars_by_time_with_a_timeless_fallback(self, proxy):
        t = datetime.datetime(2024, 1, 3, 9, 31)
        proxy.set_bar("A", "bar at t", dt=t, frequency="1m")
        proxy.set_bar("A", "any daily bar")
        assert proxy.get_bar("A", t, "1m") == "bar at t"
        assert proxy.get_bar("A", t + datetime.timedelta(minutes=1), "1m") is None
        assert proxy.get_bar("A", None, "1d") == "any daily bar"
        assert proxy.get_bar("B", t, "1d") is None
        assert ("get_bar", ("A", t, "1m")) in proxy.calls

    def test_previous_close_and_settlement_default_to_nan(self, proxy):
        assert proxy.get_prev_close("000001.XSHE", None, "1d") == 9.5
        assert np.isnan(proxy.get_prev_close("IF2401", None, "1d"))
        assert np.isnan(proxy.get_prev_settlement("IF2401", None))

    def test_dividends_and_splits_by_day_whatever_the_time(self, proxy):
        record = type("Dividend", (), {"amount": 0.5})()
        proxy.dividends[("000001.XSHE", datetime.date(2024, 1, 3))] = record
        proxy.splits[("000001.XSHE", "2024-01-03")] = 2
        assert proxy.get_dividend_by_book_date("000001.XSHE", datetime.datetime(2024, 1, 3, 14, 0)) is record
        assert proxy.get_split_by_ex_date("000001.XSHE", datetime.date(2024, 1, 3)) == 2
        assert proxy.get_dividend_by_book_date("000001.XSHE", datetime.date(2024, 1, 4)) is None
        assert proxy.get_split_by_ex_date("IF2401", datetime.date(2024, 1, 3)) is None
        assert ("get_split_by_ex_date", ("IF2401", datetime.date(2024, 1, 3))) in proxy.calls

    def test_fast_history_single_field_and_close_volume_records(self, proxy):
        frame = pd.DataFrame({"close": [10.0, 11.0, 12.0, 13.0], "volume": [100, 0, 300, 400]},
                             index=pd.date_range("2024-01-02", periods=4))
        proxy.set_history("A", frame)
        closes = proxy.fast_history("A", 2, "1d", "close", datetime.datetime(2024, 1, 4))
        assert closes.mean() == pytest.approx(11.5)
        bars = proxy.fast_history("A", 3, "1d", ["close", "volume"], None)
        assert bars["volume"].sum() == 700
        assert np.dot(bars["close"], bars["volume"]) == pytest.approx(11 * 0 + 12 * 300 + 13 * 400)

    def test_public_fund_commission_rates_by_side(self, proxy):
        proxy.public_fund_rates["110001"] = (0.015, 0.005)
        assert proxy.public_fund_commission("110001", True) == 0.015
        assert proxy.public_fund_commission("110001", False) == 0.005
        assert proxy.calls[-1] == ("public_fund_commission", ("110001", False))
        with pytest.raises(KeyError):
            proxy.public_fund_commission("000001.XSHE", True)
        assert FakeDataProxy(public_fund_rates={"F": (1, 2)}).public_fund_commission("F", False) == 2

    def test_invalid_date_flag_and_data_source_are_settable(self, proxy):
        assert proxy._is_invalid_date is False and proxy._data_source is None
        proxy._is_invalid_date = True
        assert proxy._is_invalid_date


def test_fake_data_source_answers_stored_st_flags_and_none_otherwise():
    source = FakeDataSource(st_flags={("000001.XSHE", 20240102): 1, ("000001.XSHE", 20240103): 0})
    assert source.is_st("000001.XSHE", 20240102) == 1
    assert source.is_st("000001.XSHE", 20240103) == 0
    assert source.is_st("000001.XSHE", 20240104) is None
    assert source.calls[0] == ("is_st", ("000001.XSHE", 20240102))


def test_installed_environment_gives_the_data_proxy_a_data_source(env):
    assert isinstance(env.data_proxy._data_source, FakeDataSource)
    assert env.data_proxy._data_source.is_st("000001.XSHE", 20240102) is None


class Order(object):
    def __init__(self, order_book_id):
        self.order_book_id = order_book_id


class TestFakeBroker:
    def test_open_orders_filtered_by_code(self):
        a1, b1, a2 = Order("A"), Order("B"), Order("A")
        broker = FakeBroker(open_orders=[a1, b1, a2])
        assert broker.get_open_orders("A") == [a1, a2]
        assert broker.get_open_orders("C") == []
        assert broker.get_open_orders() == [a1, b1, a2]

    def test_margin_rates_per_code_or_per_side(self):
        broker = FakeBroker(margin_rates={"IF2401": 0.12, "RB2405": {"long": 0.1, "short": 0.11}})
        assert broker.get_margin_rate("IF2401", "short") == 0.12
        assert broker.get_margin_rate("RB2405", "long") == 0.1
        assert broker.get_margin_rate("RB2405", "short") == 0.11
        with pytest.raises(KeyError):
            broker.get_margin_rate("CU2405", "long")

    def test_flags_and_lists(self):
        broker = FakeBroker(is_running_before=False)
        assert broker.is_running_before is False and broker.all_assers == []


def test_fake_price_board_answers_nan_for_unknown_codes():
    board = FakePriceBoard(last={"A": 10.0}, close={"A": 9.8}, limit_up={"A": 11.0}, limit_down={"A": 9.0})
    assert (board.get_last_price("A"), board.get_close_price("A")) == (10.0, 9.8)
    assert (board.get_limit_up("A"), board.get_limit_down("A")) == (11.0, 9.0)
    assert all(np.isnan(f("B")) for f in (board.get_last_price, board.get_close_price,
                                            board.get_limit_up, board.get_limit_down))


def test_fake_price_board_open_prices():
    board = FakePriceBoard(open={"A": 10.2})
    assert board.get_open_price("A") == 10.2 and np.isnan(board.get_open_price("B"))


def test_fake_data_proxy_settle_prices(proxy):
    proxy.settlement["IF2401"] = 3500.0
    assert proxy.get_settle_price("IF2401", datetime.datetime(2024, 1, 3)) == 3500.0
    assert np.isnan(proxy.get_settle_price("000001.XSHE", datetime.datetime(2024, 1, 3)))
    assert proxy.calls[-1] == ("get_settle_price", ("000001.XSHE", datetime.datetime(2024, 1, 3)))


class TestFakeDataSource:
    @pytest.fixture
    def source(self):
        return FakeDataSource(trading_dates=["2024-01-02", "2024-01-03", "2024-01-05"])

    @pytest.fixture
    def option(self, make_instrument):
        return make_instrument("10006001.XSHG", type="option")

    def test_settle_prices_by_day(self, source, option):
        source.set_settle(option.order_book_id, "2024-01-03", 0.8)
        assert source.get_settle_price(option, datetime.datetime(2024, 1, 3, 15, 0)) == 0.8
        assert np.isnan(source.get_settle_price(option, datetime.datetime(2024, 1, 5)))

    @pytest.mark.parametrize("day, expected", [
        (datetime.datetime(2024, 1, 5, 9, 30), pd.Timestamp("2024-01-03")),
        (datetime.datetime(2024, 1, 4), pd.Timestamp("2024-01-03")),
        (datetime.datetime(2024, 1, 2), None),
    ])
    def test_previous_trading_date(self, source, day, expected):
        assert source.get_pre_trade_date(day) == expected

    def test_previous_settle_from_the_day_bar_or_the_day_before(self, source, option):
        source.set_settle(option.order_book_id, "2024-01-03", 0.8)
        assert source.get_pre_settle_price(option, datetime.datetime(2024, 1, 5)) == 0.8
        source.set_prev_settle(option.order_book_id, "2024-01-05", 0.7)
        assert source.get_pre_settle_price(option, datetime.datetime(2024, 1, 5, 10, 0)) == 0.7
        assert np.isnan(source.get_pre_settle_price(option, datetime.datetime(2024, 1, 2)))

    def test_previous_close_from_the_trading_day_before(self, source, option, make_instrument):
        source.set_close(option.order_book_id, "2024-01-02", 1.1)
        source.set_close(option.order_book_id, "2024-01-03", float("nan"))
        assert source.get_pre_close_price(option, datetime.datetime(2024, 1, 5, 9, 31)) == 1.1, "NaN close: go back"
        assert source.get_pre_close_price(option, datetime.datetime(2024, 1, 3)) == 1.1
        assert np.isnan(source.get_pre_close_price(option, datetime.datetime(2024, 1, 2)))
        assert ("get_pre_close_price", (option, datetime.datetime(2024, 1, 3))) in source.calls

        gap = make_instrument("10006002.XSHG", type="option")
        source.set_close(gap.order_book_id, "2024-01-02", 1.2)
        assert np.isnan(source.get_pre_close_price(gap, datetime.datetime(2024, 1, 5))), "no bar on the day before"


def test_installed_environment_has_a_data_source(env):
    assert isinstance(env.data_source, FakeDataSource)
    assert list(env.data_source.trading_dates) == list(env.data_proxy.trading_dates)
