"""quorvel.mod.tradeapi.api.broker_app.TradeAPI: token lookup, funds, holdings, trades, orders and instructions,
through the terminal client to the terminal double on loopback."""
import pandas as pd
import pytest

from doubles.terminal import CloseConnection, Reply, result
from quorvel.mod.tradeapi.api.broker_app import TradeAPI
from quorvel.utils.exception import TradeException

from support.broker_terminal import (ACCOUNT, ONLINE_ACCOUNTS_REQ, TOKEN, accounts_reply, error_reply, events, logged,
                       requests_of, rows_reply)


def request_id(terminal, req_type):
    return [r for r in terminal.requests if isinstance(r, dict) and r.get("ReqType") == req_type][-1]["id"]


# ---- token lookup --------------------------------------------------------------------------------------

@pytest.mark.parametrize("entries, account_id, trade_type, token", [
    ([(ACCOUNT, "0", "a"), (ACCOUNT, "0", "b")], ACCOUNT, "0", "a"),
    ([(ACCOUNT, "2", "credit"), (ACCOUNT, "0", "stock")], ACCOUNT, "0", "stock"),
    ([(ACCOUNT, "2", "credit"), (ACCOUNT, "0", "stock")], ACCOUNT, "2", "credit"),
    ([("999", "0", "other"), (ACCOUNT, "0", "mine")], ACCOUNT, "0", "mine"),
])
def test_the_token_is_the_first_entry_of_the_account_and_kind(terminal, rpc, logs, entries, account_id, trade_type,
                                                              token):
    terminal.on(ONLINE_ACCOUNTS_REQ, accounts_reply(*entries))
    api = TradeAPI(account_id)
    api._trade_type = trade_type
    assert api._get_account_token() == token
    assert api._account_token == token
    assert requests_of(terminal, ONLINE_ACCOUNTS_REQ) == [{"ReqType": 594177,
                                                           "params": {"action": "getOnlineAccount"}}]
    assert events(logs.system_log) == []


def test_the_token_is_asked_once_unless_forced(terminal, rpc):
    api = TradeAPI(ACCOUNT)
    assert api._get_account_token() == TOKEN
    assert api._get_account_token() == TOKEN
    assert len(requests_of(terminal, ONLINE_ACCOUNTS_REQ)) == 1
    terminal.on(ONLINE_ACCOUNTS_REQ, accounts_reply((ACCOUNT, "0", "renewed")))
    assert api._get_account_token(force=True) == "renewed" and api._account_token == "renewed"
    assert len(requests_of(terminal, ONLINE_ACCOUNTS_REQ)) == 2


@pytest.mark.parametrize("account_id, answer, message", [
    (310001, None, "该账户不存在!"),  # a number never equals the terminal's text
    ("777", None, "该账户不存在!"),
    (ACCOUNT, [Reply({"result": {}})], "该账户不存在!"),
    (ACCOUNT, [Reply({})], "该账户不存在!"),
    (ACCOUNT, error_reply("终端未登录"), "终端未登录"),
    (ACCOUNT, error_reply(""), "该账户不存在!"),
])
def test_a_failed_lookup_names_the_reply_and_logs_nothing(terminal, rpc, logs, account_id, answer, message):
    if answer is not None:
        terminal.on(ONLINE_ACCOUNTS_REQ, answer)
    api = TradeAPI(account_id)
    with pytest.raises(TradeException) as failed:
        api.portfolio
    assert str(failed.value) == "获取账户({})：失败({}).".format(request_id(terminal, ONLINE_ACCOUNTS_REQ), message)
    assert requests_of(terminal, 1201) == [] and events(logs.system_log) == []
    assert api._account_token is None


# ---- the account queries ---------------------------------------------------------------------------------

FUNDS = {"AvailableValue": 1000.5, "MarketValue": 2000, "TotalAssets": 3000.5, "FrozenValue": 12, "Other": 1}
TRADE_ROW = {"SecurityID": "600000", "SecurityName": "浦发银行", "OrderID": "O1", "TradeVolume": 100, "Side": 0,
             "AvgPx": 7.51, "SettleDate": "20240102", "TransactTime": "09:30:01", "Commission": 5}
ORDER_ROW = {"SecurityID": "000001", "SecurityName": "平安银行", "OrderID": "O2", "OrderQty": 200, "Side": 1,
             "OrderPrice": 12.8, "OrderTypeMsg": "限价", "OrderDate": "", "OrderTime": "2024-01-03 10:00:00",
             "OrderStatusMsg": "已报", "TradeVolume": 0, "AvgPx": 0}
ORDER_RECORD = {"symbol": "000001.SZ", "name": "平安银行", "secondary_order_id": "O2", "amount": 200, "side": "SALE",
                "price": 12.8, "price_type": "限价", "datetime": pd.Timestamp("2024-01-03 10:00:00"), "status": "已报",
                "trade_amount": 0, "trade_price": 0}


def position_row(code, **fields):
    row = {"SecurityID": code, "SecurityName": "名" + str(code), "ActualAmt": 300, "FrozenQty": 100,
           "AvailableStockBalance": 200, "MarketValue": 3300.0, "CostPrice": 10.0, "MarketPrice": 11.0}
    row.update(fields)
    return row


CASES = {
    "portfolio": (lambda api: api.portfolio, 1201, 500016, "portfolio", [FUNDS, {"AvailableValue": 0}],
                  {"available_cash": 1000.5, "market_value": 2000, "total_value": 3000.5, "frozen_cash": 12}),
    "positions": (lambda api: api.positions, 1202, 500015, "positions",
                  [position_row("600000"), position_row("200002", NetMoney=0, CostPrice=0),
                   position_row("000001", NetMoney=12.345678, MarketPrice=10.00005),
                   position_row("000001", ActualAmt=7)],
                  {"600000.SH": {"symbol": "600000.SH", "name": "名600000", "amount": 300, "frozen_amount": 100,
                                 "available_amount": 200, "market_value": 3300.0, "cost_basis": 10.0,
                                 "last_price": 11.0, "pnl": 300.0, "profit_rate": 0.1},
                   "200002": {"symbol": "200002", "name": "名200002", "amount": 300, "frozen_amount": 100,
                              "available_amount": 200, "market_value": 3300.0, "cost_basis": 0,
                              "last_price": 11.0, "pnl": 3300.0, "profit_rate": None},
                   "000001.SZ": {"symbol": "000001.SZ", "name": "名000001", "amount": 7, "frozen_amount": 100,
                                 "available_amount": 200, "market_value": 3300.0, "cost_basis": 10.0,
                                 "last_price": 11.0, "pnl": 7.0, "profit_rate": 0.1}}),
    "get_tradelogs": (lambda api: api.get_tradelogs(), 1203, 500014, "tradelogs",
                      [TRADE_ROW, dict(TRADE_ROW, SettleDate="", Side=3, SecurityID="200002")],
                      [{"symbol": "600000.SH", "name": "浦发银行", "secondary_order_id": "O1", "amount": 100,
                        "side": "BUY", "trade_price": 7.51, "datetime": pd.Timestamp("2024-01-02 09:30:01"),
                        "commission": 5},
                       {"symbol": "200002", "name": "浦发银行", "secondary_order_id": "O1", "amount": 100,
                        "side": 3, "trade_price": 7.51, "datetime": pd.Timestamp.now().normalize().replace(
                            hour=9, minute=30, second=1), "commission": 5}]),
    "secondary_orders": (lambda api: api.secondary_orders(), 1204, 500013, "orders",
                         [ORDER_ROW, {k: v for k, v in ORDER_ROW.items() if k not in ("OrderStatusMsg", "OrderDate")}],
                         [ORDER_RECORD, dict(ORDER_RECORD, status=None)]),
}


def keys_in_order(value):
    """A record (or a dictionary or list of them) as nested (key, value) lists, so key order is compared too."""
    if isinstance(value, dict):
        return [(k, keys_in_order(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [keys_in_order(v) for v in value]
    return value


@pytest.mark.parametrize("name", list(CASES))
def test_each_query_sends_its_request_and_builds_its_records(terminal, rpc, logs, name):
    read, req_type, fun_id, event, rows, expected = CASES[name]
    terminal.on(req_type, rows_reply(rows))
    api = TradeAPI(ACCOUNT)
    answer = read(api)
    assert keys_in_order(answer) == keys_in_order(expected)
    records = [answer] if name == "portfolio" else list(answer.values()) if name == "positions" else answer
    assert all(type(r).__name__ == "NameDict" for r in records)
    request = {"ReqType": req_type, "method": "stockvyn", "params": {"FunID": fun_id, "fund_token": TOKEN}}
    assert keys_in_order(requests_of(terminal, req_type)) == keys_in_order([request])
    extra = {"status": "success", "ReqType": req_type, "method": "stockvyn",
              "params": {"FunID": fun_id, "fund_token": "***"}}
    assert keys_in_order(events(logs.system_log)) == keys_in_order([(event + "_success", extra)])
    assert logged(logs.system_log)[0].level == "INFO"


def test_records_read_as_attributes(terminal, rpc):
    terminal.on(1201, rows_reply([FUNDS]))
    funds = TradeAPI(ACCOUNT).portfolio
    assert funds.available_cash == 1000.5 and funds.frozen_cash == 12
    with pytest.raises(AttributeError):
        funds.Other


@pytest.mark.parametrize("name", ["positions", "get_tradelogs", "secondary_orders"])
def test_a_result_without_rows_gives_no_records(terminal, rpc, logs, name):
    read, req_type, _, event, _, expected = CASES[name]
    terminal.on(req_type, result({"Other": 1}))
    assert read(TradeAPI(ACCOUNT)) == type(expected)()
    assert [e for e, _ in events(logs.system_log)] == [event + "_success"]


LABELS = {"portfolio": "账号资金查询失败", "positions": "账号持仓查询失败", "get_tradelogs": "账号成交查询失败",
          "secondary_orders": "账号委托查询失败"}


@pytest.mark.parametrize("name", list(CASES))
@pytest.mark.parametrize("answer, message", [
    (error_reply("资金账号异常"), "资金账号异常"),
    (error_reply(""), "参数输入有误"),
    ([Reply({"result": {}})], "参数输入有误"),
    ([Reply({"result": None, "error": {"note": 1}})], "参数输入有误"),
])
def test_a_reply_without_result_fails_with_the_second_form_around_the_first(terminal, rpc, logs, name, answer,
                                                                            message):
    read, req_type, fun_id, event, _, _ = CASES[name]
    terminal.on(req_type, answer)
    with pytest.raises(TradeException) as failed:
        read(TradeAPI(ACCOUNT))
    label = LABELS[name]
    text = str(failed.value)
    first = "{}({}): {}".format(label, request_id(terminal, req_type), message)
    assert text.startswith(label + ": ")
    assert text.rstrip("\n").endswith("quorvel.utils.exception.TradeException: " + first)
    assert isinstance(failed.value.__context__, TradeException) and str(failed.value.__context__) == first
    extra = {"status": "fail", "ReqType": req_type, "method": "stockvyn",
              "params": {"FunID": fun_id, "fund_token": "***"}}
    assert keys_in_order(events(logs.system_log)) == keys_in_order([(event + "_fail", extra)])
    assert logged(logs.system_log)[0].level == "ERROR"


@pytest.mark.parametrize("name, rows, missing", [
    ("portfolio", [], "IndexError"),
    ("portfolio", [{"AvailableValue": 1, "MarketValue": 2, "TotalAssets": 3}], "KeyError: 'FrozenValue'"),
    ("positions", [position_row("600000"), {"SecurityID": "600001"}], "KeyError: 'SecurityName'"),
    ("positions", [position_row("600000", CostPrice="x")], "TypeError"),
    ("get_tradelogs", [{k: v for k, v in TRADE_ROW.items() if k != "Commission"}], "KeyError: 'Commission'"),
    ("get_tradelogs", [dict(TRADE_ROW, TransactTime="不是时间")], "unable to parse: 20240102 不是时间"),
    ("secondary_orders", [{k: v for k, v in ORDER_ROW.items() if k != "OrderTypeMsg"}], "KeyError: 'OrderTypeMsg'"),
    ("positions", [position_row(600000)], "TypeError"),
])
def test_a_row_that_does_not_convert_logs_success_then_failure(terminal, rpc, logs, name, rows, missing):
    read, req_type, _, event, _, _ = CASES[name]
    terminal.on(req_type, rows_reply(rows))
    with pytest.raises(TradeException) as failed:
        read(TradeAPI(ACCOUNT))
    assert str(failed.value).startswith(LABELS[name] + ": Traceback") or str(failed.value).startswith(
        LABELS[name] + ": ")
    assert missing in str(failed.value).splitlines()[-1]
    assert [e for e, _ in events(logs.system_log)] == [event + "_success", event + "_fail"]


def test_a_lost_connection_fails_inside_the_guard(terminal, rpc, logs):
    terminal.on(1201, [CloseConnection()])
    api = TradeAPI(ACCOUNT)
    api._get_account_token()
    with pytest.raises(TradeException) as failed:
        api.portfolio
    assert str(failed.value).startswith("账号资金查询失败: ")
    assert str(failed.value).rstrip().endswith("RuntimeError: 服务端连接断开。")
    assert [e for e, _ in events(logs.system_log)] == ["portfolio_fail"]


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2), MemoryError()], ids=repr)
def test_an_interrupt_passes_the_guard_unlogged(terminal, rpc, logs, monkeypatch, error):
    api = TradeAPI(ACCOUNT)
    api._get_account_token()

    class Interrupting:
        def call_rpc_json(self, request):
            raise error

    api._trader_rpc = Interrupting()
    with pytest.raises(BaseException) as raised:
        api.positions
    assert raised.value is error and events(logs.system_log) == []


def test_secondary_orders_share_one_limit_across_accounts(terminal, rpc, clock, logs):
    terminal.on(1204, rows_reply([]))
    first, second = TradeAPI(ACCOUNT), TradeAPI(ACCOUNT)
    assert first.secondary_orders() == []
    from quorvel.mod.talvo.utils.ratelimit import RateLimitException
    with pytest.raises(RateLimitException, match="该查询函数使用最小间隔为3秒，请稍后重试。"):
        second.secondary_orders()
    assert len(requests_of(terminal, 1204)) == 1
    assert second.secondary_orders(sleep_on_limit=True) == []
    assert len(requests_of(terminal, 1204)) == 2 and clock.slept


# ---- instructions ----------------------------------------------------------------------------------------

def instruction(token=TOKEN, **fields):
    row = {"security": "600000", "instructionid": 11, "orderid": "B1", "qty": 100, "side": 0, "price": 7.5,
           "pricetype": 0, "date": "2024-01-02", "time": "09:31:00", "statusmsg": "已成", "qtycancel": 0,
           "qtytrade": 100, "avgpx": 7.49, "msg": "ok", "fund_token": token}
    row.update(fields)
    return row


INSTRUCTION_RECORD = {"symbol": "600000.SH", "order_id": 11, "secondary_order_id": "B1", "amount": 100,
                      "side": "BUY", "price": 7.5, "price_type": "限价单",
                      "datetime": pd.Timestamp("2024-01-02 09:31:00"), "status": "已成", "cancel_amount": 0,
                      "trade_amount": 100, "trade_price": 7.49, "message": "ok"}


@pytest.mark.parametrize("args, extra", [
    ((), {}),
    ((11,), {}),
    ((None, "2024-01-02"), {}),
    ((None, "2024-01-02", "2024-01-05 15:00"), {"startdate": "2024-01-02 00:00:00", "enddate": "2024-01-05 15:00:00"}),
    ((None, pd.Timestamp("2024-01-02 09:30"), pd.Timestamp("2024-01-02").date()),
     {"startdate": "2024-01-02 09:30:00", "enddate": "2024-01-02 00:00:00"}),
])
def test_the_instruction_query_sends_the_window_only_with_both_bounds(terminal, rpc, logs, args, extra):
    terminal.on(151553, rows_reply([], key="orders"))
    assert TradeAPI(ACCOUNT).get_orders(*args) == []
    params = dict({"action": "query", "instructionid": args[0] if args else None, "fund_token": TOKEN, "type": 1},
                  **extra)
    sent = requests_of(terminal, 151553)
    assert keys_in_order(sent) == keys_in_order([{"ReqType": 151553, "method": "new_instmanage", "params": params}])
    (event,) = events(logs.system_log)
    assert event[0] == "get_orders_success"
    assert keys_in_order(event[1]) == keys_in_order(
        {"status": "success", "ReqType": 151553, "method": "new_instmanage", "params": dict(params, fund_token="***")})


def test_instructions_of_other_accounts_are_left_out_in_reply_order(terminal, rpc):
    rows = [instruction(), instruction(token="someone-else", instructionid=12),
            instruction(instructionid=13, pricetype=3, statusmsg=None, msg=None, side=2),
            {k: v for k, v in instruction(instructionid=14, pricetype=1).items() if k not in ("statusmsg", "msg")}]
    terminal.on(151553, rows_reply(rows, key="orders"))
    records = TradeAPI(ACCOUNT).get_orders()
    assert [r["order_id"] for r in records] == [11, 13, 14]
    assert keys_in_order(records[0]) == keys_in_order(INSTRUCTION_RECORD)
    assert (records[1].price_type, records[1].side, records[1].status) == ("市价单", 2, None)
    assert (records[2].price_type, records[2].status, records[2].message) == (None, None, None)


@pytest.mark.parametrize("reply, message", [
    ({"result": None, "msg": "指令不存在"}, "指令不存在"),
    ({"result": {}}, "参数输入有误"),
    ({"error": {"message": "not read"}}, "参数输入有误"),
])
def test_an_instruction_reply_without_result_uses_its_msg(terminal, rpc, logs, reply, message):
    terminal.on(151553, [Reply(reply)])
    with pytest.raises(TradeException) as failed:
        TradeAPI(ACCOUNT).get_orders()
    text = str(failed.value)
    assert text.startswith("委托查询失败: ")
    assert text.rstrip().endswith("TradeException: 委托查询失败: " + message)
    assert [e for e, _ in events(logs.system_log)] == ["get_orders_fail"]


def test_an_instruction_row_missing_a_field_fails_after_the_success_event(terminal, rpc, logs):
    terminal.on(151553, rows_reply([{k: v for k, v in instruction().items() if k != "date"}], key="orders"))
    with pytest.raises(TradeException, match="KeyError: 'date'"):
        TradeAPI(ACCOUNT).get_orders()
    assert [e for e, _ in events(logs.system_log)] == ["get_orders_success", "get_orders_fail"]


def test_a_bad_bound_fails_before_the_request_unlogged(terminal, rpc, logs):
    with pytest.raises(ValueError):
        TradeAPI(ACCOUNT).get_orders(None, "不是日期", "2024-01-02")
    assert requests_of(terminal, 151553) == [] and events(logs.system_log) == []


# ---- the object ----------------------------------------------------------------------------------------

def test_the_constructor_sets_its_fields_in_order_and_sends_nothing(terminal, rpc):
    api = TradeAPI(ACCOUNT)
    assert list(vars(api).items()) == [("account_id", ACCOUNT), ("_trader_rpc", rpc), ("timeout", 6),
                                       ("_trade_type", "0"), ("_account_token", None)]
    assert requests_of(terminal, ONLINE_ACCOUNTS_REQ) == []


def test_two_objects_share_the_client_and_one_going_leaves_the_other_working(terminal, rpc):
    terminal.on(1201, rows_reply([FUNDS]))
    first, second = TradeAPI(ACCOUNT), TradeAPI(ACCOUNT)
    assert first._trader_rpc is second._trader_rpc is rpc
    first.__del__()
    assert not hasattr(first, "_trader_rpc")
    first.__del__()  # nothing left to drop: still quiet
    del first
    assert second.portfolio.total_value == 3000.5


@pytest.mark.parametrize("refusal", [AttributeError, KeyboardInterrupt, SystemExit, MemoryError, RuntimeError])
def test_destruction_is_quiet_only_about_the_client_s_absence(refusal):
    class Guarded(TradeAPI):
        armed = True

        def __delattr__(self, name):
            if Guarded.armed:
                raise refusal(name)

    api = Guarded.__new__(Guarded)
    try:
        if refusal is AttributeError:
            assert api.__del__() is None
        else:
            with pytest.raises(refusal, match="^_trader_rpc$"):
                api.__del__()
    finally:
        Guarded.armed = False  # the collector's own call stays quiet


def test_destruction_without_a_client_is_quiet(monkeypatch):
    api = TradeAPI.__new__(TradeAPI)
    api.__del__()


# ---- symbols: the table's own matcher against the regular expressions ------------------------------------

CODES = ["600000", "000001", "688", "6881", "689009", "5", "50", "60\u0663", "4\uff11", "600000\n", "600000\n\n",
         "\n", "60\n", "60 1", "", "00", "001", "12a", "9", "91", "830799", "600000.SZ", "11", "110", "1", "31",
         "\u0666\u0660\u0660", "18000000000000000000000001", "30\u0e51\u0e52"]


def regex_symbol(code):
    import re
    for pattern, suffix in TradeAPI.MARKET.re_revert.items():
        if re.match(pattern, code):
            return code + "." + suffix
    return code


def test_position_symbols_match_the_regular_expressions_of_the_table(terminal, rpc):
    rows = [position_row(code) for code in CODES]
    terminal.on(1202, rows_reply(rows))
    held = TradeAPI(ACCOUNT).positions
    assert list(held) == [regex_symbol(code) for code in CODES]
    assert [r.symbol for r in held.values()] == list(held)


def test_a_replaced_market_table_is_read_through_its_own_operation(terminal, rpc):
    class Suffixes(TradeAPI.MARKET):
        re_revert = {r"^(60)\d+$": "XSHG"}

    terminal.on(1202, rows_reply([position_row("600000"), position_row("000001")]))
    api = TradeAPI(ACCOUNT)
    api.MARKET = Suffixes
    assert list(api.positions) == ["600000.XSHG", "000001"]
    TradeAPI.MARKET.re_revert["^(00|12|30|15|16|17|18)\\d+$"] = "SZX"
    try:
        assert list(TradeAPI(ACCOUNT).positions) == ["600000.SH", "000001.SZX"]
    finally:
        TradeAPI.MARKET.re_revert["^(00|12|30|15|16|17|18)\\d+$"] = "SZ"


@pytest.mark.parametrize("last, cost", [(10.00005, 10.0), (0.03125 + 10, 10), (7.1, 7.0), (1e20, 1.0),
                                        (-10.00001, 10.0), (3, 1)])
def test_pnl_and_profit_rate_round_as_the_host_rounds(terminal, rpc, last, cost):
    terminal.on(1202, rows_reply([position_row("600000", ActualAmt=1, CostPrice=cost, MarketPrice=last)]))
    (record,) = TradeAPI(ACCOUNT).positions.values()
    assert repr(record.pnl) == repr(round((last - cost) * 1, 4))
    assert repr(record.profit_rate) == repr(round((last - cost) / cost, 4))
