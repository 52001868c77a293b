"""sync_trade_api: a live strategy takes the broker's cash and positions through the run's proxy, over the stock
interface and the terminal double."""
import pytest

from doubles.terminal import Reply
from quorvel.mod.liveflow import api_equity
from quorvel.mod.liveflow.broker_proxy import BrokerProxy
from support.broker_terminal import ACCOUNT, requests_of, rows_reply

FUNDS = {"AvailableValue": 800, "MarketValue": 0, "TotalAssets": 1000, "FrozenValue": 200}
ROW = {"SecurityID": "601318", "SecurityName": "中国平安", "ActualAmt": 200, "FrozenQty": 0,
       "AvailableStockBalance": 200, "MarketValue": 9600.0, "CostPrice": 48.0, "MarketPrice": 48.0}


@pytest.fixture
def run_env(env, rpc):
    """The run's environment with a portfolio holding 600000.SH and a proxy over the stock interface."""
    from quorvel.mod.stock.account_model.equity_account import EquityAccount
    from quorvel.mod.stock.portfolio import Portfolio
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    from quorvel.mod.tradeapi.api.broker_app import TradeAPI
    from tvquant.model.positions import Positions
    account = EquityAccount(5000, Positions(EquityHolding), register_event=False)
    account._positions.get_or_create("600000.SH")._quantity = 100
    env.portfolio = Portfolio(__import__("datetime").date(2024, 6, 3), 1.0, 5000, {"STOCK": account},
                              register_event=False)
    env._broker_proxy = BrokerProxy(TradeAPI(ACCOUNT))
    return env


def test_the_module_exports_the_function():
    assert api_equity.__all__ == ["sync_trade_api"]
    assert api_equity.sync_trade_api.__doc__ == "\n    作用：同步真实账号资金、持仓信息\n    "
    assert api_equity.sync_trade_api.__wrapped__.__name__ == "sync_trade_api"


def test_export_as_api_registers_in_this_module(monkeypatch):
    monkeypatch.setattr(api_equity, "__all__", ["sync_trade_api"])

    def my_api():
        return 7
    exported = api_equity.export_as_api(my_api)
    assert api_equity.__all__ == ["sync_trade_api", "my_api"]
    assert exported() == 7 and exported.__wrapped__ is my_api


def test_success_replaces_cash_and_holdings_in_place(run_env, terminal, recorded_logs):
    terminal.on(1201, rows_reply([FUNDS]))
    terminal.on(1202, rows_reply([ROW]))
    portfolio = run_env.portfolio
    assert api_equity.sync_trade_api() is True
    assert run_env.portfolio is portfolio
    account = portfolio.equity_account
    assert (account._total_cash, account._frozen_cash) == (1000, 200)
    assert {code: h.quantity for code, h in account._positions.items()} == {"601318.SH": 200}
    assert recorded_logs.user_system_log.records == []


@pytest.mark.parametrize("trade_api, signal_mode, warning", [
    (None, True, "暂未绑定trade_api接口, 同步不生效."),
    ("bound", False, "非signal_mode时, 同步不生效."),
    ("bound", 0, "非signal_mode时, 同步不生效."),
    ("bound", "", "非signal_mode时, 同步不生效."),
])
def test_refused_without_an_interface_or_signal_mode(run_env, terminal, recorded_logs, trade_api, signal_mode,
                                                     warning):
    proxy = run_env._broker_proxy
    run_env._broker_proxy = BrokerProxy(proxy.trade_api if trade_api else None, signal_mode)
    assert api_equity.sync_trade_api() is False
    assert recorded_logs.user_system_log.messages("warn") == [warning]
    assert requests_of(terminal, 1201) == [] and requests_of(terminal, 1202) == []


def test_a_failing_positions_query_is_reported_and_changes_nothing(run_env, terminal, recorded_logs):
    terminal.on(1201, rows_reply([FUNDS]))
    terminal.on(1202, [Reply({"error": {"message": "柜台繁忙"}})])
    account = run_env.portfolio.equity_account
    assert api_equity.sync_trade_api() is False
    assert recorded_logs.user_system_log.messages("warn") == ["同步资金和持仓失败,请检查绑定trade_api是否正常."]
    (reason,) = recorded_logs.system_log.messages("warn")
    assert reason.startswith("同步资金和持仓失败,失败原因: ") and "柜台繁忙" in reason
    assert (account._total_cash, list(account._positions)) == (5000, ["600000.SH"])


def test_an_environment_without_a_proxy_fails_through_the_wrapper(env, recorded_logs):
    from tvquant.utils.exception import is_user_exc
    with pytest.raises(AttributeError) as raised:
        api_equity.sync_trade_api()
    assert is_user_exc(raised.value) and recorded_logs.user_system_log.records == []


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2), MemoryError()], ids=repr)
def test_interrupts_pass_through(run_env, monkeypatch, recorded_logs, error):
    def interrupted(self, portfolio):
        raise error
    monkeypatch.setattr(BrokerProxy, "sync_to_portfolio", interrupted)
    with pytest.raises(BaseException) as raised:
        api_equity.sync_trade_api()
    assert raised.value is error and recorded_logs.system_log.messages("warn") == []
