"""Reply values the trading interfaces' records read as numbers or as date and time texts: a value that is not a
finite number (or, for a quantity held or traded and for cash available or frozen, one below 0), and a date or time
that is not a text, fail the query with the query's own failure text, through the doubles on loopback."""
import math

import pandas as pd
import pytest

from doubles.futures_gateway import ok
from doubles.terminal import Reply
from quorvel.mod.tradeapi.api.broker_app import TradeAPI
from quorvel.mod.tradeapi.api.broker_margin import BrokerMargin
from quorvel.utils.exception import TradeException
from support.broker_terminal import ACCOUNT, ONLINE_ACCOUNTS_REQ, events, requests_of, rows_reply

NOT_A_NUMBER = "回报字段 {} 的值不是有限数值: {!r}"
NEGATIVE = "回报字段 {} 的值不能为负数: {!r}"
NOT_A_TIME = "回报字段 {} 的值不是时间文本: {!r}"


def refused(kind, template, field, value):
    return "{}: {}".format(kind, template.format(field, value))


def number_cases(field, negative_allowed):
    """The values no record takes for a number field: not finite, a bool, a text, None; below 0 for a quantity."""
    cases = [(math.nan, refused("ValueError", NOT_A_NUMBER, field, math.nan)),
             (math.inf, refused("ValueError", NOT_A_NUMBER, field, math.inf)),
             (-math.inf, refused("ValueError", NOT_A_NUMBER, field, -math.inf)),
             (True, refused("TypeError", NOT_A_NUMBER, field, True)),
             ("12", refused("TypeError", NOT_A_NUMBER, field, "12")),
             (None, refused("TypeError", NOT_A_NUMBER, field, None))]
    if not negative_allowed:
        cases.append((-3, refused("ValueError", NEGATIVE, field, -3)))
    return [(field, value, last) for value, last in cases]


def time_cases(field):
    return [(field, value, refused("TypeError", NOT_A_TIME, field, value)) for value in (93001, 1.5, None)]


# ---- the stock account ----------------------------------------------------------------------------------

STOCK_FUNDS = {"AvailableValue": 1000.5, "MarketValue": 2000, "TotalAssets": 3000.5, "FrozenValue": 12}
STOCK_POSITION = {"SecurityID": "600000", "SecurityName": "浦发银行", "ActualAmt": 300, "FrozenQty": 100,
                  "AvailableStockBalance": 200, "MarketValue": 3300.0, "CostPrice": 10.0, "MarketPrice": 11.0,
                  "NetMoney": 300.0}
STOCK_TRADE = {"SecurityID": "600000", "SecurityName": "浦发银行", "OrderID": "O1", "TradeVolume": 100, "Side": 0,
               "AvgPx": 7.51, "SettleDate": "20240102", "TransactTime": "09:30:01", "Commission": 5}
STOCK_ORDER = {"SecurityID": "000001", "SecurityName": "平安银行", "OrderID": "O2", "OrderQty": 200, "Side": 1,
               "OrderPrice": 12.8, "OrderTypeMsg": "限价", "OrderDate": "20240103", "OrderTime": "10:00:00",
               "OrderStatusMsg": "已报", "TradeVolume": 0, "AvgPx": 0}

STOCK_QUERIES = {
    "portfolio": (1201, lambda api: api.portfolio, STOCK_FUNDS, "账号资金查询失败", "portfolio"),
    "positions": (1202, lambda api: api.positions, STOCK_POSITION, "账号持仓查询失败", "positions"),
    "get_tradelogs": (1203, lambda api: api.get_tradelogs(), STOCK_TRADE, "账号成交查询失败", "tradelogs"),
    "secondary_orders": (1204, lambda api: api.secondary_orders(), STOCK_ORDER, "账号委托查询失败", "orders"),
}

STOCK_CASES = (
    [("portfolio",) + case for case in number_cases("AvailableValue", False) + number_cases("FrozenValue", False)
     + number_cases("TotalAssets", True)[:2] + number_cases("MarketValue", True)[3:4]]
    + [("positions",) + case for case in number_cases("ActualAmt", False) + number_cases("FrozenQty", False)[-1:]
       + number_cases("AvailableStockBalance", False)[-1:] + number_cases("MarketPrice", True)[:1]
       + number_cases("CostPrice", True)[3:4] + number_cases("NetMoney", True)[:1] + number_cases("MarketValue", True)[1:2]]
    + [("get_tradelogs",) + case for case in number_cases("TradeVolume", False) + number_cases("AvgPx", True)[:1]
       + number_cases("Commission", True)[3:4] + time_cases("TransactTime") + time_cases("SettleDate")]
    + [("secondary_orders",) + case for case in number_cases("OrderQty", False)[-2:] + number_cases("OrderPrice", True)[:1]
       + number_cases("TradeVolume", False)[-1:] + number_cases("AvgPx", True)[1:2] + time_cases("OrderTime")[:1]
       + time_cases("OrderDate")[:1]]
)


@pytest.mark.parametrize("name, field, value, last", STOCK_CASES)
def test_a_stock_reply_value_a_record_cannot_take_fails_the_query(terminal, rpc, logs, name, field, value, last):
    req_type, read, row, label, event = STOCK_QUERIES[name]
    terminal.on(req_type, rows_reply([dict(row, **{field: value}), row]))
    with pytest.raises(TradeException) as failed:
        read(TradeAPI(ACCOUNT))
    text = str(failed.value)
    assert text.startswith(label + ": ") and text.rstrip("\n").splitlines()[-1].endswith(last)
    assert [e for e, _ in events(logs.system_log)] == [event + "_success", event + "_fail"]


def test_signed_stock_values_that_may_be_below_zero_are_kept(terminal, rpc):
    terminal.on(1202, rows_reply([dict(STOCK_POSITION, CostPrice=-1.5, NetMoney=-20, MarketValue=0)]))
    terminal.on(1201, rows_reply([dict(STOCK_FUNDS, TotalAssets=-1, MarketValue=-2.5)]))
    api = TradeAPI(ACCOUNT)
    (record,) = api.positions.values()
    assert (record.cost_basis, record.pnl, record.market_value) == (-1.5, -20, 0)
    assert (api.portfolio.total_value, api.portfolio.market_value) == (-1, -2.5)


def test_a_pushed_order_row_is_checked_as_the_order_query_checks_it(terminal, rpc):
    api = TradeAPI(ACCOUNT)
    push = dict(STOCK_ORDER, OrderType=0, OrderEntryTime="10:00:00")
    assert api._trans_order(push).datetime == pd.Timestamp("2024-01-03 10:00:00")
    for field, value, last in number_cases("OrderQty", False)[:1] + time_cases("OrderEntryTime")[:1]:
        with pytest.raises((TypeError, ValueError)) as failed:
            api._trans_order(dict(push, **{field: value}))
        assert "{}: {}".format(type(failed.value).__name__, failed.value) == last


# ---- the token lookup -----------------------------------------------------------------------------------

def own_entry(**fields):
    return dict({"AccountID": ACCOUNT, "TradeType": "0", "fund_token": "tok"}, **fields)


@pytest.mark.parametrize("answer, message", [
    (Reply({"result": "accounts"}), "账户列表回报格式有误"),
    (Reply({"result": {"Accounts": "text"}}), "账户列表回报格式有误"),
    (Reply({"result": {"Accounts": 5}}), "账户列表回报格式有误"),
    (Reply({"result": {"Accounts": ["x", own_entry()]}}), "账户列表回报格式有误"),
    (Reply({"result": {"Accounts": [{k: v for k, v in own_entry().items() if k != "fund_token"}]}}),
     "账户列表回报格式有误"),
    (Reply({"result": {"Accounts": [own_entry(fund_token=None)]}}), "账户列表回报格式有误"),
    (Reply({"result": {"Accounts": [own_entry(fund_token=7)]}}), "账户列表回报格式有误"),
    (Reply({"result": {"Accounts": [own_entry(fund_token="")]}}), "账户列表回报格式有误"),
    (Reply({"error": "终端未登录"}), "该账户不存在!"),
    (Reply({"error": {"message": 5}, "result": None}), 5),
], ids=["result a text", "accounts a text", "accounts a number", "an entry a text", "no token", "a null token",
        "a number token", "an empty token", "error a text", "a number message"])
def test_a_token_reply_of_the_wrong_shape_is_the_lookups_own_failure(terminal, rpc, logs, answer, message):
    terminal.on(ONLINE_ACCOUNTS_REQ, [answer])
    api = TradeAPI(ACCOUNT)
    with pytest.raises(TradeException) as failed:
        api.portfolio
    (sent,) = [r for r in terminal.requests if isinstance(r, dict) and r.get("ReqType") == ONLINE_ACCOUNTS_REQ]
    assert str(failed.value) == "获取账户({})：失败({}).".format(sent["id"], message)
    if message == "账户列表回报格式有误":
        # What could not be read is kept with the failure.
        assert isinstance(failed.value.__context__, (AttributeError, KeyError, TypeError))
    assert api._account_token is None and requests_of(terminal, 1201) == [] and events(logs.system_log) == []


# ---- the margin account ---------------------------------------------------------------------------------

MARGIN_FUNDS = {"EnableBalance": 100.5, "FundAsset": 150.5, "FrozenBalance": 1, "AvailableMargin": -8}
MARGIN_POSITION = {"SecurityID": "600000", "Symbol": "名", "ActualAmt": 200, "FrozenAmt": 10, "AvailableAmt": 190,
                   "OutMainCntryUIndex": 2400.0, "AvgPx": 10.0, "LastPx": 12.0}
MARGIN_TRADE = {"SecurityID": "600000", "Symbol": "浦发银行", "OrderID": "M1", "TradeVolume": 100, "Side": 6,
                "AvgPx": 7.5, "SettleDate": "20240102", "TransactTime": "10:00:00"}
MARGIN_ORDER = {"SecurityID": "000001", "Symbol": "平安银行", "OrderID": "M2", "OrderQty": 300, "Side": 9,
                "Price": 12.5, "OrderTypeMsg": "限价", "TradeDate": "20240103", "OrderEntryTime": "13:00:00",
                "OrderStatusMsg": "已成", "TradeVolume": 300, "AvgPx": 12.49}

MARGIN_QUERIES = {
    "portfolio": (1205, lambda api: api.portfolio, MARGIN_FUNDS, "账号资金查询失败", "portfolio"),
    "positions": (1206, lambda api: api.positions, MARGIN_POSITION, "账号持仓查询失败", "positions"),
    "get_tradelogs": (1208, lambda api: api.get_tradelogs(), MARGIN_TRADE, "账号成交查询失败", "tradelogs"),
    "secondary_orders": (1204, lambda api: api.secondary_orders(), MARGIN_ORDER, "账号委托查询失败", "orders"),
}

MARGIN_CASES = (
    [("portfolio",) + case for case in number_cases("EnableBalance", False) + number_cases("FrozenBalance", False)[-1:]
     + number_cases("FundAsset", True)[:1] + number_cases("AvailableMargin", True)[3:4]]
    + [("positions",) + case for case in number_cases("AvailableAmt", False)[-2:] + number_cases("LastPx", True)[:1]]
    + [("get_tradelogs",) + case for case in number_cases("TradeVolume", False)[3:4] + time_cases("TransactTime")[:1]]
    + [("secondary_orders",) + case for case in number_cases("Price", True)[:1] + number_cases("OrderQty", False)[-1:]
       + time_cases("OrderEntryTime")[:1]]
)


@pytest.mark.parametrize("name, field, value, last", MARGIN_CASES)
def test_a_margin_reply_value_a_record_cannot_take_fails_the_query(terminal, rpc, logs, clock, name, field, value,
                                                                   last):
    req_type, read, row, label, event = MARGIN_QUERIES[name]
    terminal.on(req_type, rows_reply([dict(row, **{field: value})]))
    with pytest.raises(TradeException) as failed:
        read(BrokerMargin(ACCOUNT))
    text = str(failed.value)
    assert text.startswith(label + ": ") and text.rstrip("\n").splitlines()[-1].endswith(last)
    assert [e for e, _ in events(logs.system_log)] == [event + "_success", event + "_fail"]


def test_margin_funds_keep_the_sign_of_what_may_be_below_zero(terminal, rpc):
    terminal.on(1205, rows_reply([MARGIN_FUNDS]))
    funds = BrokerMargin(ACCOUNT).portfolio
    assert (funds.available_margin, funds.available_cash) == (-8, 100.5)


# ---- the futures account --------------------------------------------------------------------------------

FUTURES_ASSET = {"available": -50.0, "curr_margin": 250, "market_value": 9000, "commission": 3.5, "frozen_cash": 10,
                 "position_profit": -20, "close_profit": 44}
FUTURES_POSITION = {"instrument_id": "rb2405", "posi_direction": 2, "position": 2, "open_volume": 1,
                    "close_volume": 0, "today_position": 1, "use_margin": 100, "frozen_margin": 5,
                    "average_position_cost": 3500.0, "position_profit": -7}
FUTURES_TRADE = {"instrument_id": "rb2405", "order_no": "T1", "volume": 2, "offset_flag": "0", "direction": 2,
                 "price": 3501.0, "trade_date": "20240102", "trade_time": "09:30:01", "commission": 1.2}
FUTURES_ORDER = {"instrument_id": "ag2406", "order_no": "123", "volume_total_original": 3, "direction": 1,
                 "limit_price": 5000.0, "order_price_type": 1, "insert_date": "20240103", "insert_time": "21:00:00",
                 "order_status": "a", "volume_traded": 1, "message": "已报"}
FUTURES_TRANSFER = {"future_serial": 8, "trade_direction": "1", "results": "0", "trade_amount": 5000.0,
                    "bank_name": "工行", "currency_id": "CNY", "trade_date": "", "trade_time": "10:00:00"}

FUTURES_QUERIES = {
    "portfolio": ("query_asset", lambda api: api.portfolio, FUTURES_ASSET, "账号资金查询失败", "portfolio"),
    "positions": ("query_position", lambda api: api.positions, FUTURES_POSITION, "账号持仓查询失败", "positions"),
    "get_tradelogs": ("query_trade", lambda api: api.get_tradelogs(), FUTURES_TRADE, "账号成交查询失败", "tradelogs"),
    "get_orders": ("query_order", lambda api: api.get_orders(), FUTURES_ORDER, "账号委托查询失败", "orders"),
    "get_transfers": ("query_transfer_serial", lambda api: api.get_transfers(), FUTURES_TRANSFER, "银证转账查询失败",
                      "transfers"),
}

FUTURES_CASES = (
    [("portfolio",) + case for case in number_cases("available", True) + number_cases("curr_margin", False)[-1:]
     + number_cases("frozen_cash", False)[-1:] + number_cases("position_profit", True)[:1]
     + number_cases("close_profit", True)[3:4] + number_cases("commission", True)[4:5]]
    + [("positions",) + case for case in number_cases("position", False) + number_cases("today_position", False)[-1:]
       + number_cases("use_margin", False)[-1:] + number_cases("average_position_cost", True)[:1]
       + number_cases("position_profit", True)[1:2] + number_cases("open_volume", False)[3:4]]
    + [("get_tradelogs",) + case for case in number_cases("volume", False)[-2:] + number_cases("price", True)[:1]
       + time_cases("trade_time") + time_cases("trade_date")[:1]]
    + [("get_orders",) + case for case in number_cases("volume_total_original", False)[-1:]
       + number_cases("volume_traded", False)[3:4] + number_cases("limit_price", True)[:1] + time_cases("insert_time")[:1]]
    + [("get_transfers",) + case for case in number_cases("trade_amount", True)[1:2] + time_cases("trade_time")[:1]]
)


@pytest.mark.parametrize("name, field, value, last", FUTURES_CASES)
def test_a_futures_reply_value_a_record_cannot_take_fails_the_query(futures, broker, logs, name, field, value, last):
    method, read, row, label, event = FUTURES_QUERIES[name]
    broker.gateway.script(method, [ok(dict(row, **{field: value}))])
    with pytest.raises(TradeException) as failed:
        read(futures())
    text = str(failed.value)
    assert text.startswith(label + ": ") and text.rstrip("\n").splitlines()[-1].endswith(last)
    assert [e for e, _ in events(logs.system_log)][-1] == event + "_fail"


def test_futures_values_that_may_be_below_zero_are_kept(futures, broker):
    broker.gateway.script("query_asset", [ok(FUTURES_ASSET)])
    broker.gateway.script("query_position", [ok(FUTURES_POSITION)])
    broker.gateway.script("query_transfer_serial", [ok(dict(FUTURES_TRANSFER, trade_amount=-5000.0))])
    api = futures()
    funds = api.portfolio
    assert (funds.available_cash, funds.total_value, funds.pnl) == (-50.0, 200.0, -20)
    assert api.positions["RB2405"].long_pnl == -7
    assert api.get_transfers()[0].cash == -5000.0
