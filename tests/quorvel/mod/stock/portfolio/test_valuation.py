"""Totals over the accounts, unit net value and returns, accounts by type and the positions view."""
import datetime
import math
import types

import pytest

from tvquant.const import DAYS_CNT

SUMS = ["total_value", "portfolio_value", "cash", "available_cash", "frozen_cash", "market_value",
        "transaction_cost", "dividend_receivable"]


def test_a_book_without_accounts(make_portfolio):
    portfolio = make_portfolio(units=100)
    for name in SUMS:
        value = getattr(portfolio, name)
        assert value == 0 and type(value) is int, name
    assert (portfolio.equity_account, portfolio.future_account, portfolio.option_account) == (None, None, None)
    assert portfolio.unit_net_value == 0.0 and type(portfolio.unit_net_value) is float


def test_sums_over_several_accounts(make_portfolio, stock_account, future_account, book_env):
    stock = stock_account(1000, {"000001.XSHE": (100, 10.0), "600000.XSHG": (50, 8.0)})
    stock._frozen_cash = 200
    stock._transaction_cost = 7
    stock._dividend_receivable = {"000001.XSHE": {"quantity": 100, "dividend_per_share": 0.3}}
    future = future_account(540, ["IF2401"])
    future._frozen_cash, future._transaction_cost = 40, 3
    future.positions["IF2401"].market_value = 25
    portfolio = make_portfolio({"STOCK": stock, "FUTURE": future})
    assert portfolio.market_value == 1400.0 + 25
    assert portfolio.cash == 800 + 500 and portfolio.available_cash == portfolio.cash
    assert portfolio.frozen_cash == 240 and portfolio.transaction_cost == 10
    assert portfolio.dividend_receivable == pytest.approx(30.0), "the futures account has none and adds 0"
    assert portfolio.total_value == stock.total_value + future.total_value == pytest.approx(1400 + 1000 + 30 + 540 + 25)
    assert portfolio.portfolio_value == portfolio.total_value

    stock.positions["000001.XSHE"]._last_price = 11.0
    assert portfolio.market_value == 1500.0 + 25, "every read takes the accounts' values of that moment"


def test_available_cash_is_the_cash_not_the_accounts_own_available_cash(make_portfolio):
    account = types.SimpleNamespace(cash=100, available_cash=40)
    assert make_portfolio({"STOCK": account}).available_cash == 100


def test_a_sum_needs_its_member_on_every_account(make_portfolio):
    portfolio = make_portfolio({"STOCK": types.SimpleNamespace(cash=1)})
    with pytest.raises(AttributeError):
        portfolio.total_value
    assert portfolio.dividend_receivable == 0


def test_a_failing_dividend_member_is_not_taken_for_a_missing_one(make_portfolio):
    class Broken(object):
        @property
        def dividend_receivable(self):
            raise ZeroDivisionError("broken")
    with pytest.raises(ZeroDivisionError):
        make_portfolio({"STOCK": Broken()}).dividend_receivable


def _book(make_portfolio, total_value, units, snapshot):
    return make_portfolio({"STOCK": types.SimpleNamespace(total_value=total_value)}, units=units,
                          static_unit_net_value=snapshot)


def test_unit_net_value_and_returns(make_portfolio):
    portfolio = _book(make_portfolio, 110, 100, 1.05)
    assert portfolio.unit_net_value == pytest.approx(1.1)
    assert portfolio.total_returns == pytest.approx(0.1) and portfolio.returns == portfolio.total_returns
    assert portfolio.pnl == pytest.approx(10)
    assert portfolio.daily_pnl == pytest.approx(5)
    assert portfolio.daily_returns == pytest.approx(1.1 / 1.05 - 1)
    assert portfolio.daily_returns == pytest.approx(0.047619, abs=1e-6)
    assert portfolio.starting_cash == portfolio.starting_value == portfolio.units == 100


@pytest.mark.parametrize("snapshot", [0, 0.0])
def test_a_zero_snapshot_gives_no_daily_return(make_portfolio, snapshot):
    portfolio = _book(make_portfolio, 110, 100, snapshot)
    assert portfolio.daily_returns == 0 and type(portfolio.daily_returns) is int
    assert portfolio.daily_pnl == portfolio.total_value == 110


def test_a_unit_net_value_of_one_earns_nothing(make_portfolio, book_env):
    portfolio = _book(make_portfolio, 100, 100, 1)
    book_env.trading_dt = datetime.datetime(2024, 3, 1, 15, 0)
    assert (portfolio.total_returns, portfolio.pnl, portfolio.annualized_returns) == (0, 0, 0)


@pytest.mark.parametrize("trading_dt, days", [
    (datetime.datetime(2024, 1, 2, 14, 55), 0),
    (datetime.datetime(2024, 1, 3, 9, 31), 1),
    (datetime.datetime(2024, 1, 8, 9, 31), 6),
])
def test_annualised_return_counts_calendar_days_from_the_start(make_portfolio, book_env, trading_dt, days):
    portfolio = _book(make_portfolio, 101, 100, 1)
    book_env.trading_dt = trading_dt
    book_env.calendar_dt = trading_dt + datetime.timedelta(days=30)
    assert portfolio.annualized_returns == 1.01 ** (DAYS_CNT.DAYS_A_YEAR / float(days + 1)) - 1


def test_annualised_return_of_a_trading_date_before_the_start_divides_by_zero(make_portfolio, book_env):
    book_env.trading_dt = datetime.datetime(2024, 1, 1, 15, 0)
    with pytest.raises(ZeroDivisionError):
        _book(make_portfolio, 101, 100, 1).annualized_returns


@pytest.mark.parametrize("trading_dt", [datetime.datetime(2024, 1, 2), datetime.datetime(2024, 1, 4)])
def test_annualised_return_of_a_negative_unit_net_value_is_nan(make_portfolio, book_env, trading_dt):
    book_env.trading_dt = trading_dt
    value = _book(make_portfolio, -10, 100, 1).annualized_returns
    assert type(value) is float and math.isnan(value)


def test_zero_units_fail_the_unit_measures_but_not_the_sums(make_portfolio):
    portfolio = _book(make_portfolio, 110, 0, 1.0)
    for name in ["unit_net_value", "total_returns", "returns", "pnl", "daily_returns", "annualized_returns"]:
        with pytest.raises(ZeroDivisionError):
            getattr(portfolio, name)
    assert portfolio.daily_pnl == 110 and portfolio.total_value == 110


def test_accounts_by_type(make_portfolio, stock_account, future_account):
    stock, future = stock_account(), future_account()
    portfolio = make_portfolio({"FUTURE": future})
    assert portfolio.equity_account is None and portfolio.future_account is future
    portfolio.accounts["STOCK"] = stock
    assert portfolio.equity_account is stock and portfolio.option_account is None


def test_dates(make_portfolio, book_env):
    portfolio = make_portfolio(start_date=datetime.date(2023, 12, 29))
    book_env.calendar_dt = datetime.datetime(2024, 1, 2, 21, 5)
    assert portfolio.start_date == datetime.date(2023, 12, 29)
    assert portfolio.datetime is book_env.calendar_dt


def test_positions_view_is_made_once_over_the_shared_accounts(make_portfolio, stock_account, future_account):
    from quorvel.mod.stock.portfolio import MixedPositions
    portfolio = make_portfolio({"STOCK": stock_account(0, {"600000.XSHG": (1, 1.0)})})
    view = portfolio.positions
    assert type(view) is MixedPositions and portfolio.positions is view and portfolio._mixed_positions is view
    assert view._accounts is portfolio.accounts
    portfolio.accounts["FUTURE"] = future_account(0, ["IC2401"])
    assert list(view) == ["600000.XSHG", "IC2401"]


def test_documentation_texts():
    from quorvel.mod.stock.portfolio import Portfolio
    texts = {"accounts": "[dict] 账户字典", "start_date": "[datetime.datetime] 策略投资组合的开始日期",
             "units": "[float] 份额", "unit_net_value": "[float] 实时净值", "daily_pnl": "[float] 当日盈亏",
             "daily_returns": "[float] 当前最新一天的日收益", "total_returns": "[float] 累计收益率",
             "annualized_returns": "[float] 累计年化收益率", "total_value": "[float]总权益",
             "cash": "[float] 可用资金", "market_value": "[float] 市值", "positions": "[dict] 持仓",
             "equity_account": "[EquityAccount] 股票账户", "future_account": "[FutureAccount] 期货账户",
             "option_account": "[OptionAccount] 期权账户"}
    for name, text in texts.items():
        assert getattr(Portfolio, name).__doc__ == "\n        " + text + "\n        ", name
    assert Portfolio.frozen_cash.__doc__ is None and Portfolio.pnl.__doc__ is None
