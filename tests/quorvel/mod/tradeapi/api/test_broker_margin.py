"""quorvel.mod.tradeapi.api.broker_margin: the margin account's market table, funds, holdings, trades, orders
and credit stocks, through the terminal client to the terminal double on loopback."""
import pandas as pd
import pytest

from quorvel.mod.talvo.utils.ratelimit import RateLimitException
from quorvel.mod.tradeapi.api import broker_margin
from quorvel.mod.tradeapi.api.broker_app import TradeAPI
from quorvel.mod.tradeapi.api.broker_margin import MARKET, BrokerMargin
from quorvel.utils.exception import TradeException
from support.broker_terminal import ACCOUNT, MARGIN_TOKEN, error_reply, events, requests_of, rows_reply


def test_the_module_exports_the_class_and_subclasses_the_stock_objects():
    assert broker_margin.__all__ == ["BrokerMargin"]
    assert issubclass(BrokerMargin, TradeAPI) and issubclass(MARKET, TradeAPI.MARKET)
    assert BrokerMargin.MARKET is MARKET and BrokerMargin.SIDE is TradeAPI.SIDE
    assert list(MARKET.re_convert.values()) == [81, 82, 81, 82]


@pytest.mark.parametrize("code, number", [
    ("000001.SZ", 81), ("600000.SH", 82), ("110011.OF", 81), ("510300.OF", 82), ("830799.BJ", None),
    ("210300.OF", None),
])
def test_the_margin_market_numbers(code, number):
    assert MARKET.convert(code) == number
    assert TradeAPI.MARKET.convert("830799.BJ") == 3


def test_the_constructor_keeps_the_stock_fields_with_the_credit_kind(terminal, rpc):
    api = BrokerMargin(ACCOUNT)
    assert list(vars(api).items()) == [("account_id", ACCOUNT), ("_trader_rpc", rpc), ("timeout", 6),
                                       ("_trade_type", "2"), ("_account_token", None)]
    assert api._get_account_token() == MARGIN_TOKEN


FUNDS = {"EnableBalance": 100.5, "MarketValue": 50, "FundAsset": 150.5, "FrozenBalance": 1, "FinCompactalance": 2,
         "SloCompactBalance": 3, "TotalDebit": 5, "WT_ZJ_JZC": 145.5, "FinEnableQuota": 7, "AvailableMargin": 8}


def margin_position(code, **fields):
    row = {"SecurityID": code, "Symbol": "名", "ActualAmt": 200, "FrozenAmt": 10, "AvailableAmt": 190,
           "OutMainCntryUIndex": 2400.0, "AvgPx": 10.0, "LastPx": 12.0}
    row.update(fields)
    return row


TRADE = {"SecurityID": "600000", "Symbol": "浦发银行", "OrderID": "M1", "TradeVolume": 100, "Side": 6,
         "AvgPx": 7.5, "SettleDate": "20240102", "TransactTime": "10:00:00"}
ORDER = {"SecurityID": "000001", "Symbol": "平安银行", "OrderID": "M2", "OrderQty": 300, "Side": 9, "Price": 12.5,
         "OrderTypeMsg": "限价", "TradeDate": "20240103", "OrderEntryTime": "13:00:00", "OrderStatusMsg": "已成",
         "TradeVolume": 300, "AvgPx": 12.49}

CASES = {
    "portfolio": (lambda api: api.portfolio, 1205, 501001, "portfolio", [FUNDS],
                  [("available_cash", 100.5), ("market_value", 50), ("total_value", 150.5), ("frozen_cash", 1),
                   ("finance_debt", 2), ("stock_debt", 3), ("total_debt", 5), ("net_assets", 145.5),
                   ("finance_available", 7), ("available_margin", 8)]),
    "portfolio, required only": (lambda api: api.portfolio, 1205, 501001, "portfolio",
                                 [{"EnableBalance": 1, "FundAsset": 2}],
                                 [("available_cash", 1), ("market_value", 0), ("total_value", 2), ("frozen_cash", 0),
                                  ("finance_debt", 0), ("stock_debt", 0), ("total_debt", 0), ("net_assets", 0),
                                  ("finance_available", 0), ("available_margin", 0)]),
    "positions": (lambda api: api.positions, 1206, 501002, "positions",
                  [margin_position("600000", NetMoney=0), margin_position("000002", AvgPx=0, NetMoney=-3.21),
                   margin_position("700001"), margin_position("600000", ActualAmt=1)],
                  [("600000.SH", [("symbol", "600000.SH"), ("name", "名"), ("amount", 1), ("frozen_amount", 10),
                                  ("available_amount", 190), ("market_value", 2400.0), ("cost_basis", 10.0),
                                  ("last_price", 12.0), ("pnl", 2.0), ("profit_rate", 0.2)]),
                   ("000002.SZ", [("symbol", "000002.SZ"), ("name", "名"), ("amount", 200), ("frozen_amount", 10),
                                  ("available_amount", 190), ("market_value", 2400.0), ("cost_basis", 0),
                                  ("last_price", 12.0), ("pnl", -3.21), ("profit_rate", None)]),
                   ("700001", [("symbol", "700001"), ("name", "名"), ("amount", 200), ("frozen_amount", 10),
                               ("available_amount", 190), ("market_value", 2400.0), ("cost_basis", 10.0),
                               ("last_price", 12.0), ("pnl", 400.0), ("profit_rate", 0.2)])]),
    "get_tradelogs": (lambda api: api.get_tradelogs(), 1208, 501004, "tradelogs", [TRADE, dict(TRADE, Side=12)],
                      [[("symbol", "600000.SH"), ("name", "浦发银行"), ("secondary_order_id", "M1"), ("amount", 100),
                        ("side", "FINANCE_BUY"), ("trade_price", 7.5),
                        ("datetime", pd.Timestamp("2024-01-02 10:00:00"))],
                       [("symbol", "600000.SH"), ("name", "浦发银行"), ("secondary_order_id", "M1"), ("amount", 100),
                        ("side", 12), ("trade_price", 7.5), ("datetime", pd.Timestamp("2024-01-02 10:00:00"))]]),
    "secondary_orders": (lambda api: api.secondary_orders(), 1204, 500013, "orders",
                         [ORDER, {k: v for k, v in ORDER.items() if k not in ("OrderTypeMsg", "OrderStatusMsg",
                                                                               "TradeDate")}],
                         [[("symbol", "000001.SZ"), ("name", "平安银行"), ("secondary_order_id", "M2"),
                           ("amount", 300), ("side", "BUY_REPAY"), ("price", 12.5), ("price_type", "限价"),
                           ("datetime", pd.Timestamp("2024-01-03 13:00:00")), ("status", "已成"),
                           ("trade_amount", 300), ("trade_price", 12.49)],
                          [("symbol", "000001.SZ"), ("name", "平安银行"), ("secondary_order_id", "M2"),
                           ("amount", 300), ("side", "BUY_REPAY"), ("price", 12.5), ("price_type", None),
                           ("datetime", pd.Timestamp.now().normalize() + pd.Timedelta("13:00:00")),
                           ("status", None), ("trade_amount", 300), ("trade_price", 12.49)]]),
    "get_stocks": (lambda api: api.get_stocks(), 1435, 501005, "stocks",
                   [{"SecurityID": "600000", "Symbol": "浦发银行", "MarketName": "上海"},
                    {"SecurityID": "600000", "Symbol": "浦发银行", "MarketName": "上海"}],
                   [[("symbol", "600000.SH"), ("name", "浦发银行"), ("market", "上海")]] * 2),
}


def as_pairs(answer):
    """A list of records, a dictionary of records (positions) or one record, with every key order kept."""
    if isinstance(answer, list):
        return [list(r.items()) for r in answer]
    if type(answer) is dict:
        return [(k, list(v.items())) for k, v in answer.items()]
    return list(answer.items())


@pytest.mark.parametrize("name", list(CASES))
def test_each_query_sends_the_margin_request_and_builds_its_records(terminal, rpc, logs, name):
    read, req_type, fun_id, event, rows, expected = CASES[name]
    terminal.on(req_type, rows_reply(rows))
    answer = read(BrokerMargin(ACCOUNT))
    assert as_pairs(answer) == expected
    assert requests_of(terminal, req_type) == [
        {"ReqType": req_type, "method": "stockvyn", "params": {"FunID": fun_id, "fund_token": MARGIN_TOKEN}}]
    assert events(logs.system_log) == [(event + "_success", {"status": "success", "ReqType": req_type,
                                                              "method": "stockvyn",
                                                              "params": {"FunID": fun_id, "fund_token": "***"}})]


LABELS = {"portfolio": "账号资金查询失败", "positions": "账号持仓查询失败", "get_tradelogs": "账号成交查询失败",
          "secondary_orders": "账号委托查询失败", "get_stocks": "标的查询失败"}


@pytest.mark.parametrize("name", list(LABELS))
def test_a_refused_query_gives_the_second_form(terminal, rpc, logs, name):
    read, req_type, _, event, _, _ = CASES[name]
    terminal.on(req_type, error_reply("两融账户未开通"))
    with pytest.raises(TradeException) as failing:
        read(BrokerMargin(ACCOUNT))
    sent = [r for r in terminal.requests if isinstance(r, dict) and r.get("ReqType") == req_type][0]
    assert str(failing.value).startswith(LABELS[name] + ": ")
    assert str(failing.value).rstrip().endswith(
        "TradeException: {}({}): 两融账户未开通".format(LABELS[name], sent["id"]))
    assert [e for e, _ in events(logs.system_log)] == [event + "_fail"]


@pytest.mark.parametrize("name, rows, reason", [
    ("portfolio", [], "IndexError"),
    ("portfolio", [{"EnableBalance": 1}], "KeyError: 'FundAsset'"),
    ("positions", [margin_position("600000", AvgPx="x")], "TypeError"),
    ("secondary_orders", [{k: v for k, v in ORDER.items() if k != "Price"}], "KeyError: 'Price'"),
    ("secondary_orders", [{k: v for k, v in ORDER.items() if k != "OrderEntryTime"}], "KeyError: 'OrderEntryTime'"),
    ("get_stocks", [{"SecurityID": "600000", "Symbol": "x"}], "KeyError: 'MarketName'"),
])
def test_a_row_that_does_not_convert_fails_after_the_success_event(terminal, rpc, logs, name, rows, reason):
    read, req_type, _, event, _, _ = CASES[name]
    terminal.on(req_type, rows_reply(rows))
    with pytest.raises(TradeException) as failing:
        read(BrokerMargin(ACCOUNT))
    assert reason in str(failing.value).splitlines()[-1]
    assert [e for e, _ in events(logs.system_log)] == [event + "_success", event + "_fail"]


@pytest.mark.parametrize("name", ["positions", "get_tradelogs", "secondary_orders", "get_stocks"])
def test_a_result_without_rows_is_empty(terminal, rpc, logs, name):
    read, req_type, _, event, _, _ = CASES[name]
    terminal.on(req_type, rows_reply([], key="Other"))
    assert len(read(BrokerMargin(ACCOUNT))) == 0
    assert [e for e, _ in events(logs.system_log)] == [event + "_success"]


def test_the_margin_order_query_has_its_own_limiter(terminal, rpc, clock):
    terminal.on(1204, rows_reply([]))
    first, second, stock = BrokerMargin(ACCOUNT), BrokerMargin(ACCOUNT), TradeAPI(ACCOUNT)
    assert first.secondary_orders() == []
    assert stock.secondary_orders() == []  # counted apart
    with pytest.raises(RateLimitException, match="该查询函数使用最小间隔为3秒，请稍后重试。"):
        second.secondary_orders()
    assert len(requests_of(terminal, 1204)) == 2
    clock.now += 3
    assert second.secondary_orders() == []
    assert BrokerMargin.secondary_orders.__name__ == "secondary_orders"
    assert BrokerMargin.secondary_orders is not TradeAPI.secondary_orders


def test_inherited_instruction_query_uses_the_margin_token(terminal, rpc):
    terminal.on(151553, rows_reply([], key="orders"))
    assert BrokerMargin(ACCOUNT).get_orders() == []
    assert requests_of(terminal, 151553)[0]["params"]["fund_token"] == MARGIN_TOKEN
