"""Stock account: dividends, bond coupons, receivables and splits."""

import datetime

import pytest

from tvquant.data.frame_data_proxy import DividendRecord
from tvquant.events import EVENT

DAY = datetime.datetime(2024, 1, 10, 9, 0)


@pytest.fixture
def account(account_env, make_account):
    account_env.trading_dt = account_env.calendar_dt = DAY
    return make_account(1000)


@pytest.fixture
def proxy(account_env):
    return account_env.data_proxy


def on_day(account_env, kit, day):
    account_env.trading_dt = account_env.calendar_dt = day
    kit.publish(EVENT.SPLIT_AND_DIVIDEND)


class TestCashDividends:
    def test_book_closure_makes_a_receivable_paid_on_the_ex_date(self, account_env, account, proxy, kit,
                                                                 recorded_logs):
        holding = kit.hold(account, "600000.SH", 1000, avg_price=10.0, last_price=10.5)
        proxy.dividends[("600000.SH", "2024-01-10")] = DividendRecord(0.5, datetime.date(2024, 1, 12))
        on_day(account_env, kit, DAY)
        assert holding._avg_price == 9.5 and holding._last_price == 10.0
        assert account._dividend_receivable == {"600000.SH": {
            "quantity": 1000, "dividend_per_share": 0.5, "payable_date": datetime.date(2024, 1, 12)}}
        assert account.dividend_receivable == 500.0
        assert account.total_value == 1000 + 10000.0 + 500.0
        assert recorded_logs.user_system_log.messages("info") == ["600000.SH在2024-01-10日发生了分红：每股税前分红0.5"]

        on_day(account_env, kit, datetime.datetime(2024, 1, 11, 9, 0))
        assert account._total_cash == 1000
        on_day(account_env, kit, datetime.datetime(2024, 1, 12, 9, 0))
        assert account._total_cash == 1500.0 and account.dividend_value == 500.0
        assert account._dividend_receivable == {}

    def test_a_payable_date_off_the_calendar_is_paid_on_the_next_trading_date(self, account_env, account, kit):
        account._dividend_receivable["600000.SH"] = {"quantity": 100, "dividend_per_share": 0.3,
                                                     "payable_date": datetime.datetime(2024, 1, 13)}
        on_day(account_env, kit, datetime.datetime(2024, 1, 12, 9, 0))
        assert account._total_cash == 1000
        on_day(account_env, kit, datetime.datetime(2024, 1, 15, 9, 0))
        assert account._total_cash == 1030.0 and account._dividend_receivable == {}

    def test_paid_the_same_day_when_the_ex_date_is_today(self, account_env, account, proxy, kit):
        kit.hold(account, "600000.SH", 200, last_price=10.0)
        proxy.dividends[("600000.SH", "2024-01-10")] = DividendRecord(0.25, datetime.date(2024, 1, 10))
        on_day(account_env, kit, DAY)
        assert account._total_cash == 1050.0 and account._dividend_receivable == {}

    def test_receivables_outlive_the_holding(self, account_env, account, kit):
        account._dividend_receivable["000001.SZ"] = {"quantity": 10, "dividend_per_share": 1.0,
                                                     "payable_date": datetime.date(2024, 1, 10)}
        on_day(account_env, kit, DAY)
        assert account._total_cash == 1010.0

    def test_empty_holdings_get_nothing(self, account_env, account, proxy, kit):
        kit.hold(account, "600000.SH", 0, last_price=10.0)
        proxy.dividends[("600000.SH", "2024-01-10")] = DividendRecord(0.5, datetime.date(2024, 1, 12))
        on_day(account_env, kit, DAY)
        assert account._dividend_receivable == {}

    def test_a_zero_dividend_adjusts_and_books_but_logs_nothing(self, account_env, account, proxy, kit,
                                                                recorded_logs):
        holding = kit.hold(account, "600000.SH", 100, avg_price=10.0, last_price=10.0)
        proxy.dividends[("600000.SH", "2024-01-10")] = DividendRecord(0, datetime.date(2024, 1, 12))
        on_day(account_env, kit, DAY)
        assert holding._avg_price == 10.0
        assert account._dividend_receivable["600000.SH"]["dividend_per_share"] == 0
        assert recorded_logs.user_system_log.messages() == []

    def test_bond_coupon(self, account_env, account, proxy, kit, recorded_logs):
        kit.hold(account, "113001.SH", 10, avg_price=100.0, last_price=110.0)
        proxy.dividends[("113001.SH", "2024-01-10")] = DividendRecord(0.02, datetime.date(2024, 1, 12))
        on_day(account_env, kit, DAY)
        receivable = account._dividend_receivable["113001.SH"]
        assert receivable["dividend_per_share"] == pytest.approx(2.2)
        assert account.dividend_receivable == pytest.approx(22.0)
        assert recorded_logs.user_system_log.messages("info") == [
            "113001.SH在2024-01-10日发生了付息：本计息年度票面利率为0.02(含税)"]


class TestSecondBookClosure:
    def test_an_unpaid_earlier_dividend_is_kept_and_paid_at_the_later_date(self, account_env, account, proxy,
                                                                           kit):
        kit.hold(account, "600000.SH", 1000, last_price=10.0)
        proxy.dividends[("600000.SH", "2024-01-10")] = DividendRecord(0.5, datetime.date(2024, 1, 20))
        proxy.dividends[("600000.SH", "2024-01-11")] = DividendRecord(0.25, datetime.date(2024, 1, 18))
        on_day(account_env, kit, DAY)
        on_day(account_env, kit, datetime.datetime(2024, 1, 11, 9, 0))
        assert account.dividend_receivable == pytest.approx(750.0)
        on_day(account_env, kit, datetime.datetime(2024, 1, 18, 9, 0))
        assert account._total_cash == 1000
        on_day(account_env, kit, datetime.datetime(2024, 1, 22, 9, 0))
        assert account._total_cash == pytest.approx(1750.0)
        assert account._dividend_receivable == {}

    def test_an_earlier_dividend_already_due_is_paid_before_the_new_one_is_booked(self, account_env, account,
                                                                                  proxy, kit):
        kit.hold(account, "600000.SH", 100, last_price=10.0)
        account._dividend_receivable["600000.SH"] = {"quantity": 100, "dividend_per_share": 1.0,
                                                     "payable_date": datetime.date(2024, 1, 6)}
        proxy.dividends[("600000.SH", "2024-01-10")] = DividendRecord(0.5, datetime.date(2024, 1, 12))
        on_day(account_env, kit, DAY)
        assert account._total_cash == 1100.0
        assert account._dividend_receivable["600000.SH"]["dividend_per_share"] == 0.5


class TestReinvestment:
    @pytest.fixture
    def reinvesting(self, account_env, proxy):
        account_env.config.extra.dividend_reinvestment = True
        return proxy

    @pytest.mark.parametrize("quantity, per_share, close, added", [
        (1000, 0.5, 10, 50), (100, 0.25, 10, 2), (300, 0.25, 10, 8)])
    def test_dividend_becomes_shares_rounded_half_to_even(self, account_env, account, reinvesting, kit,
                                                          quantity, per_share, close, added):
        holding = kit.hold(account, "600000.SH", quantity, last_price=10.0)
        reinvesting.set_bar("600000.SH", type("Bar", (), {"close": close})(), dt="2024-01-09")
        reinvesting.dividends[("600000.SH", "2024-01-10")] = DividendRecord(per_share, datetime.date(2024, 1, 12))
        on_day(account_env, kit, DAY)
        assert holding._quantity == quantity + added
        assert account._dividend_receivable == {} and account._total_cash == 1000
        assert account._dividend_value == 0
        assert ("get_bar", ("600000.SH", datetime.date(2024, 1, 9), "1d")) in reinvesting.calls

    @pytest.mark.parametrize("bar", [None, type("Bar", (), {"close": float("nan")})(),
                                     type("Bar", (), {"close": 0})()])
    def test_without_a_usable_close_the_dividend_becomes_a_receivable(self, account_env, account, reinvesting,
                                                                      kit, bar):
        holding = kit.hold(account, "600000.SH", 1000, last_price=10.0)
        if bar is not None:
            reinvesting.set_bar("600000.SH", bar, dt="2024-01-09")
        reinvesting.dividends[("600000.SH", "2024-01-10")] = DividendRecord(0.5, datetime.date(2024, 1, 12))
        on_day(account_env, kit, DAY)
        assert holding._quantity == 1000
        assert account.dividend_receivable == 500.0


class TestSplits:
    @pytest.mark.parametrize("ratio, quantity, notice", [
        (1.5, 1500, "600000.SH在2024-01-10日发生了转增股：每股变成1.50股"), (0.5, 500, None), (1, 1000, None)])
    def test_split(self, account_env, account, proxy, kit, recorded_logs, ratio, quantity, notice):
        holding = kit.hold(account, "600000.SH", 1000, avg_price=15.0, last_price=15.0)
        proxy.splits[("600000.SH", "2024-01-10")] = ratio
        on_day(account_env, kit, DAY)
        assert holding._quantity == quantity
        assert holding._avg_price == 15.0 / ratio
        assert account.dividend_stock == quantity
        assert recorded_logs.user_system_log.messages("info") == ([notice] if notice else [])

    def test_empty_holdings_are_split_too(self, account_env, account, proxy, kit, recorded_logs):
        kit.hold(account, "600000.SH", 0, last_price=15.0)
        proxy.splits[("600000.SH", "2024-01-10")] = 2
        on_day(account_env, kit, DAY)
        assert account.dividend_stock == 0
        assert len(recorded_logs.user_system_log.messages("info")) == 1

    def test_receivable_keeps_the_quantity_before_the_days_split(self, account_env, account, proxy, kit):
        kit.hold(account, "600000.SH", 1000, last_price=10.0)
        proxy.dividends[("600000.SH", "2024-01-10")] = DividendRecord(0.5, datetime.date(2024, 1, 12))
        proxy.splits[("600000.SH", "2024-01-10")] = 2
        on_day(account_env, kit, DAY)
        assert account._dividend_receivable["600000.SH"]["quantity"] == 1000
        assert account._positions.get("600000.SH").quantity == 2000


@pytest.mark.parametrize("value, expected", [(20240105, datetime.date(2024, 1, 5)),
                                             (19991231, datetime.date(1999, 12, 31))])
def test_int_to_date(account_env, value, expected):
    from quorvel.mod.stock.account_model.equity_account import EquityAccount
    assert EquityAccount._int_to_date(value) == expected


def test_int_to_date_out_of_range(account_env):
    from quorvel.mod.stock.account_model.equity_account import EquityAccount
    with pytest.raises(ValueError):
        EquityAccount._int_to_date(20241305)
