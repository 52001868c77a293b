"""quorvel.mod.tradeapi.api.broker_futures: the object, order entry and its failure routing, and cancellation,
through the futures gateway client to the gateway double on loopback."""
import math
import os
import pathlib
import re
import subprocess
import sys
import threading
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from doubles.futures_gateway import DROP, failed, ok
from quorvel.mod.tradeapi.api import broker_futures
from quorvel.mod.tradeapi.api.broker_futures import SIDE, BrokerFutures
from quorvel.utils.exception import OrderException, TradeException
from support.broker_terminal import events, logged
from support.futures_broker import ACCOUNT, BROKER, PASSWORD

PLACED = re.compile(r"^Symbol (\S+) 已委托, 委托时间 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?, 委托编号 (.+)$")


def test_the_module_exports_the_class_and_its_sides():
    assert broker_futures.__all__ == ["BrokerFutures"]
    assert [(m.name, m.value) for m in SIDE] == [("BUY", 1), ("SALE", 2), ("PURCHASE", 4), ("REDEEM", 5)]
    assert (SIDE.revert(1), SIDE.revert(2), SIDE.revert(3), SIDE.revert("1")) == ("BUY", "SALE", 3, "1")
    assert BrokerFutures.SIDE is SIDE and issubclass(BrokerFutures, broker_futures.TradeAPI)


def test_the_constructor_stores_texts_and_makes_one_client(monkeypatch):
    made = []

    class Client:
        def __init__(self, *args):
            made.append(args)

    monkeypatch.setattr(broker_futures, "GatewayClient", Client)
    monkeypatch.setattr(broker_futures, "get_user_id", lambda: "u-7")
    api = BrokerFutures(1030, 880001, 123456)
    assert list(vars(api).items()) == [
        ("broker_id", "1030"), ("account_id", "880001"), ("password", "123456"), ("encoding", "utf-8"),
        ("user_id", "u-7"), ("order_policy", None), ("ignore_order_exception", False),
        ("_trader_rpc", api._trader_rpc)]
    assert made == [("1030", "880001", "123456")] and isinstance(api._trader_rpc, Client)
    policy = object()
    other = BrokerFutures("b", "a", "p", "gbk", True, policy)
    assert (other.encoding, other.ignore_order_exception, other.order_policy) == ("gbk", True, policy)
    assert not hasattr(api, "timeout") and not hasattr(api, "_account_token")


def test_a_failed_login_leaves_the_constructor(broker, monkeypatch):
    broker.gateway.login_reply = (1001, "账号或密码错误".encode())
    with pytest.raises(ValueError, match="登录失败: 账号或密码错误"):
        BrokerFutures(BROKER["qsname"], ACCOUNT, PASSWORD)


@pytest.mark.parametrize("ignore, error, outcome", [
    (True, OrderException("x"), None),
    (True, TradeException("y"), TradeException),
    (True, ValueError("v"), ValueError),
    (False, OrderException("x"), OrderException),
])
def test_failure_routing(logs, monkeypatch, ignore, error, outcome):
    api = BrokerFutures.__new__(BrokerFutures)
    api.ignore_order_exception = ignore
    if outcome is None:
        assert api._handle_exception(error) is None
        assert logs.user_log.messages("ERROR") == ["x"]
    else:
        with pytest.raises(outcome) as raised:
            api._handle_exception(error)
        assert raised.value is error


# ---- order entry: the fields ---------------------------------------------------------------------------

def fields(limit_price=None, direction=1, price_type=None, volume=1, instrument="RB2405", offset="0", hedge="0"):
    made = {} if limit_price is None else {"limit_price": limit_price}
    made.update(direction=direction, order_price_type=price_type or (1 if limit_price is not None else 4),
                volume_total_original=volume, instrument_id=instrument, comb_offset_flag=offset,
                comb_hedge_flag=hedge)
    return made


@pytest.mark.parametrize("call, expected", [
    (lambda api: api.order("XX01", 3, 10, dry_run=True), fields(10.0, 1, 1, 3, "XX01")),
    (lambda api: api.order("XX01", -2, dry_run=True), fields(None, 2, 4, 2, "XX01")),
    (lambda api: api.order("XX01", 2, 0, dry_run=True), fields(None, 1, 4, 2, "XX01")),
    (lambda api: api.order("XX01", 2.0, 3500, dry_run=True), fields(3500.0, 1, 1, 2, "XX01")),
    (lambda api: api.order("RB2405", 1, dry_run=True), fields(None, 1, 4, 1, "rb2405")),
    (lambda api: api.order("rb2405", 1, dry_run=True), fields(None, 1, 4, 1, "rb2405")),
    (lambda api: api.order("xx01", 1, dry_run=True), fields(None, 1, 4, 1, "xx01")),
    (lambda api: api.order(symbol="XX01", amount=1, price=5.5, comb_hedge_flag="1", dry_run=True),
     fields(5.5, 1, 1, 1, "XX01", hedge="1")),
    (lambda api: api.order("XX01", 1, None, note="n", dry_run=True), dict(fields(None, 1, 4, 1, "XX01"), note="n")),
    (lambda api: api.sell_open("XX01", 5, dry_run=True), fields(None, 2, 4, 5, "XX01")),
    (lambda api: api.sell_open("XX01", -5, dry_run=True), fields(None, 2, 4, 5, "XX01")),
    (lambda api: api.buy_open("XX01", -5, 7, dry_run=True), fields(7.0, 1, 1, 5, "XX01")),
    (lambda api: api.buy_close("XX01", 1, None, True, dry_run=True), fields(None, 1, 4, 1, "XX01", offset="3")),
    (lambda api: api.buy_close("XX01", 1, close_today=True, comb_offset_flag="1", dry_run=True),
     fields(None, 1, 4, 1, "XX01", offset="1")),
    (lambda api: api.sell_close("XX01", 2, dry_run=True), fields(None, 2, 4, 2, "XX01", offset="1")),
    (lambda api: api.sell_close("XX01", 2, close_today=True, dry_run=True), fields(None, 2, 4, 2, "XX01", offset="3")),
])
def test_dry_runs_give_the_fields_in_order_and_send_nothing(futures, broker, logs, call, expected):
    api = futures()
    made = call(api)
    assert list(made.items()) == list(expected.items())
    assert broker.gateway.calls_of("insert_order") == []
    assert logged(logs.system_log) == [] and logged(logs.user_log) == []


class Policy:
    def __init__(self, amount, price):
        self.amount, self.price, self.seen = amount, price, []

    def __call__(self, symbol, amount, price):
        self.seen.append((symbol, amount, price))
        return self if self.amount is not None else None

    def get_vary_amount(self):
        return self.amount

    def get_vary_price(self):
        return self.price


def test_the_order_policy_replaces_amount_and_price(futures):
    policy = Policy(-4, 3600)
    api = futures(order_policy=policy)
    assert api.order("XX01", 1, 3500, dry_run=True) == fields(3600.0, 2, 1, 4, "XX01")
    assert policy.seen == [("XX01", 1, 3500)]
    api.order_policy = Policy(None, None)
    assert api.order("XX01", 1, 3500, dry_run=True) == fields(3500.0, 1, 1, 1, "XX01")


@pytest.mark.parametrize("amount, price", [(0, 10), (0.0, None), (-0.0, 10), (Decimal("0.00"), 10), (1, None)])
def test_an_order_of_no_contract_is_warned_of_and_not_sent(futures, broker, logs, amount, price):
    api = futures(order_policy=Policy(amount, price) if amount == 1 else None)
    if amount == 1:
        api.order_policy = Policy(0, price)
    assert api.order("XX01", amount, price, dry_run=True) is None
    assert api.order("XX01", amount, price) is None
    assert logs.user_log.messages("WARNING") == ["Symbol XX01 委托失败: 委托数量不能为0"] * 2
    assert broker.gateway.calls_of("insert_order") == [] and logged(logs.system_log) == []


@pytest.mark.parametrize("price, text", [
    (math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf"), (-1, "-1"), (-0.01, "-0.01"),
])
@pytest.mark.parametrize("ignore", [False, True])
def test_a_price_that_is_not_finite_or_below_zero_is_refused(futures, broker, logs, price, text, ignore):
    api = futures(ignore_order_exception=ignore)
    message = "委托失败: 价格输入格式错误 " + text
    if ignore:
        assert api.order("XX01", 0, price) is None
        assert logs.user_log.messages("ERROR") == [message]
    else:
        with pytest.raises(OrderException) as refused:
            api.order("XX01", 0, price, dry_run=True)
        assert str(refused.value) == message
    assert broker.gateway.calls_of("insert_order") == [] and logged(logs.system_log) == []
    assert logs.user_log.messages("WARNING") == []


def test_a_request_that_cannot_be_built_fails_unlogged(futures, logs, monkeypatch):
    api = futures()

    def no_lookup(code):
        raise LookupError(code)

    monkeypatch.setattr(broker_futures, "get_security_info", no_lookup)
    with pytest.raises(LookupError):
        api.order("XX01", 1, dry_run=True)
    assert logged(logs.system_log) == []


# ---- order entry: sending and routing --------------------------------------------------------------------

def test_an_accepted_order_returns_its_number_and_logs_it(futures, broker, logs):
    broker.gateway.script("insert_order", lambda f: [ok({"order": {"order_no": "N-%d" % f["volume_total_original"]}})])
    api = futures()
    assert api.buy_open("RB2405", 3, 3500) == "N-3"
    sent = fields(3500.0, 1, 1, 3, "rb2405")
    assert broker.gateway.calls_of("insert_order") == [sent]
    (info,) = logs.user_log.messages("INFO")
    assert PLACED.match(info).group(1, 3) == ("RB2405", "N-3")
    (event,) = events(logs.system_log)
    assert event[0] == "order_success"
    assert list(event[1].items()) == [("status", "success"), ("order_id", "N-3")] + list(sent.items())


@pytest.mark.parametrize("payload", [None, {}, {"order": None}, {"order": {}}, [1, 2]])
def test_an_accepted_reply_without_a_number_is_never_a_failure(futures, broker, logs, payload):
    broker.gateway.script("insert_order", [ok(payload)])
    api = futures()
    assert api.order("XX01", 1) is None
    (info,) = logs.user_log.messages("INFO")
    assert PLACED.match(info).group(3) == "None"
    assert logs.user_log.messages("WARNING") == ["Symbol XX01 已委托, 回报中没有委托编号"]
    assert [(e, x["order_id"]) for e, x in events(logs.system_log)] == [("order_success", None)]
    assert logs.user_log.messages("ERROR") == [] and len(broker.gateway.calls_of("insert_order")) == 1


@pytest.mark.parametrize("answer, text", [
    ([failed(31, "资金不足")], "资金不足"),
    ([failed(31, "")], "参数输入有误"),
])
def test_a_rejection_raises_with_the_doubled_prefix_or_is_written_to_the_user_log(futures, broker, logs, answer,
                                                                                  text):
    broker.gateway.script("insert_order", answer)
    api = futures()
    with pytest.raises(OrderException) as rejected:
        api.order("XX01", 1, 10)
    assert str(rejected.value) == "Symbol XX01 委托失败: Symbol XX01 委托失败: " + text
    (event,) = events(logs.system_log)
    assert event[0] == "order_fail" and list(event[1])[:2] == ["status", "reason"]
    assert event[1]["reason"].rstrip().endswith("OrderException: Symbol XX01 委托失败: " + text)
    assert list(event[1])[2:] == list(fields(10.0, instrument="XX01"))
    for log in logs.LOGGERS:
        log.clear()
    api.ignore_order_exception = True
    assert api.order("XX01", 1, 10) is None
    assert logs.user_log.messages("ERROR") == ["Symbol XX01 委托失败: " + text]
    assert events(logs.system_log) == []


@pytest.mark.parametrize("ignore", [False, True])
def test_a_dropped_connection_is_logged_and_routed(futures, broker, logs, ignore):
    broker.gateway.script("insert_order", DROP)
    api = futures(ignore_order_exception=ignore)
    if ignore:
        assert api.order("XX01", 1) is None
        (line,) = logs.user_log.messages("ERROR")
    else:
        with pytest.raises(OrderException) as failing:
            api.order("XX01", 1)
        line = str(failing.value)
        assert isinstance(failing.value.__context__, ConnectionError)
    assert line == "Symbol XX01 委托失败: gateway connection closed"
    (event,) = events(logs.system_log)
    assert event[0] == "order_fail" and "ConnectionError: gateway connection closed" in event[1]["reason"]


# ---- cancellation ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("payload, number", [({"order": {"order_no": "G-9"}}, "G-9"), ({"order": {"order_no": ""}}, "N1"),
                                              ({}, "N1"), (None, "N1")])
def test_a_cancel_returns_the_order_number(futures, broker, logs, payload, number):
    broker.gateway.script("cancel_order", [ok(payload)])
    answer = futures().cancel_order("N1")
    assert type(answer).__name__ == "NameDict" and list(answer.items()) == [("order_id", number)]
    assert broker.gateway.calls_of("cancel_order") == [{"order_no": "N1"}]
    assert re.match(r"^Order %s 撤单成功, 撤单时间 \d{4}-" % number, logs.user_log.messages("INFO")[0])
    assert events(logs.system_log) == [("cancel_success", {"status": "success", "order_no": "N1"})]


@pytest.mark.parametrize("answer, last", [
    ([failed(7, "委托不存在")], "TradeException: 撤单失败: 委托不存在"),
    ([failed(7, "")], "TradeException: 撤单失败: 参数输入有误"),
    (DROP, "ConnectionError: gateway connection closed"),
])
@pytest.mark.parametrize("ignore", [False, True])
def test_a_failed_cancel_always_raises(futures, broker, logs, answer, last, ignore):
    broker.gateway.script("cancel_order", answer)
    with pytest.raises(TradeException) as failing:
        futures(ignore_order_exception=ignore).cancel_order("N1")
    assert str(failing.value).startswith("撤单失败: ") and str(failing.value).rstrip().endswith(last)
    assert events(logs.system_log) == [("cancel_fail", {"status": "fail", "order_no": "N1"})]


@pytest.mark.parametrize("name, shown", [
    ("order", "(self, symbol, amount, price=None, **order_params)"),
    ("buy_open", "(self, symbol, amount, price=None, **order_params)"),
    ("sell_open", "(self, symbol, amount, price=None, **order_params)"),
    ("buy_close", "(self, symbol, amount, price=None, close_today=False, **order_params)"),
    ("sell_close", "(self, symbol, amount, price=None, close_today=False, **order_params)"),
])
def test_order_entry_reads_and_binds_as_its_python_signature(name, shown):
    import inspect
    method = getattr(BrokerFutures, name)
    assert str(inspect.signature(method)) == shown
    assert method.__qualname__ == "BrokerFutures." + name
    api = BrokerFutures.__new__(BrokerFutures)
    with pytest.raises(TypeError, match=r"^BrokerFutures\.%s\(\) missing 2 required positional arguments: "
                                        r"'symbol' and 'amount'$" % name):
        getattr(api, name)()
    with pytest.raises(TypeError, match="got multiple values for argument 'symbol'"):
        getattr(api, name)("X", 1, symbol="Y")


# ---- order entry: amounts and replaced fields checked as they will be sent -------------------------------

BAD_VOLUME = "委托失败: 委托数量输入格式错误 "


@pytest.mark.parametrize("amount, shown", [
    (True, "True"), (False, "False"), (np.bool_(True), "True"),
    (math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf"), (np.float64("nan"), "nan"),
    (Decimal("NaN"), "NaN"), (Decimal("-Infinity"), "-Infinity"),
    (1e30, "1e+30"), (-2 ** 63, str(-2 ** 63)), (2 ** 31, str(2 ** 31)), (-2.0 ** 31, str(-2.0 ** 31)),
    # a fraction of a contract is refused, never cut to the whole contracts below it
    (Fraction(7, 2), "7/2"), (2.7, "2.7"), (-0.5, "-0.5"), (0.9, "0.9"), (Decimal("3.9"), "3.9"),
    (np.float64(1.5), "1.5"), (2 ** 31 - 0.5, str(2 ** 31 - 0.5)),
    # not a number of contracts at all
    ("three", "three"), ("3", "3"), ("", ""), (b"3", "b'3'"), (None, "None"), ([3], "[3]"), (1j, "1j"),
    (complex(2, 0), "(2+0j)"), (Decimal("sNaN"), "sNaN"),
])
@pytest.mark.parametrize("ignore", [False, True])
def test_an_implausible_amount_is_refused_and_not_sent(futures, broker, logs, amount, shown, ignore):
    api = futures(ignore_order_exception=ignore)
    if ignore:
        assert api.order("XX01", amount, 10) is None
        assert logs.user_log.messages("ERROR") == [BAD_VOLUME + shown]
    else:
        for dry_run in (True, False):
            with pytest.raises(OrderException) as refused:
                api.order("XX01", amount, 10, dry_run=dry_run)
            assert str(refused.value) == BAD_VOLUME + shown
    assert broker.gateway.calls_of("insert_order") == [] and logged(logs.system_log) == []
    assert logs.user_log.messages("WARNING") == []


@pytest.mark.parametrize("amount, volume", [(2 ** 31 - 1, 2 ** 31 - 1), (-(2 ** 31 - 1), 2 ** 31 - 1),
                                            (np.int64(5), 5), (Decimal("3"), 3), (Decimal("-3.00"), 3), (1.0, 1),
                                            (Fraction(6, 2), 3), (np.float64(-2.0), 2)])
def test_the_largest_volume_the_gateway_holds_and_other_number_kinds_pass(futures, amount, volume):
    made = futures().order("XX01", amount, dry_run=True)
    assert made["volume_total_original"] == volume and type(made["volume_total_original"]) is int


@pytest.mark.parametrize("price, shown", [(Decimal("NaN"), "NaN"), (Decimal("sNaN"), "sNaN"),
                                          (Decimal("Infinity"), "Infinity"), (Decimal("-5"), "-5"),
                                          (np.float64("nan"), "nan")])
def test_a_decimal_or_numpy_price_that_is_no_price_gets_the_price_text(futures, broker, logs, price, shown):
    with pytest.raises(OrderException) as refused:
        futures().order("XX01", 1, price)
    assert str(refused.value) == "委托失败: 价格输入格式错误 " + shown
    assert broker.gateway.calls_of("insert_order") == [] and logged(logs.system_log) == []


BAD_PRICE = "委托失败: 价格输入格式错误 "
BAD_CODE = "委托失败: 合约代码输入格式错误 "
LONGEST_CODE = "A" * 64


@pytest.mark.parametrize("symbol, amount, price, text", [
    # prices of the wrong kind, or beyond what the float sent can hold
    ("XX01", 1, "3500", BAD_PRICE + "3500"),
    ("XX01", 1, "", BAD_PRICE),
    ("XX01", 0, "0", BAD_PRICE + "0"),
    ("XX01", 1, b"1", BAD_PRICE + "b'1'"),
    ("XX01", 1, [3500], BAD_PRICE + "[3500]"),
    ("XX01", 1, 2 ** 1100, BAD_PRICE + str(2 ** 1100)),
    ("XX01", 1, Decimal("1e400"), BAD_PRICE + "1E+400"),
    ("XX01", 1, 3500j, BAD_PRICE + "3500j"),
    # symbols that are no contract code, shown in a bounded form
    (2405, 1, 3500, BAD_CODE + "2405"),
    (None, 1, 3500, BAD_CODE + "None"),
    (b"RB2405", 1, 3500, BAD_CODE + "b'RB2405'"),
    ("", 1, 3500, BAD_CODE + "''"),
    ("RB\x002405", 1, 3500, BAD_CODE + "'RB\\x002405'"),
    ("RB2405\n", 1, 3500, BAD_CODE + "'RB2405\\n'"),
    (" RB2405", 1, 3500, BAD_CODE + "' RB2405'"),
    ("螺纹2405", 1, 3500, BAD_CODE + "'螺纹2405'"),
    (LONGEST_CODE + "A", 1, 3500, BAD_CODE + "'AAAAAAAAAAAA...AAAAAAAAAAAAA'"),
    ("x" * 2 ** 20, 1, 3500, BAD_CODE + "'xxxxxxxxxxxx...xxxxxxxxxxxxx'"),
    # a refused symbol is refused before a zero amount is warned of
    ("", 0, None, BAD_CODE + "''"),
])
@pytest.mark.parametrize("ignore", [False, True])
def test_an_argument_of_the_wrong_kind_or_an_implausible_symbol_is_refused_and_not_sent(
        futures, broker, logs, symbol, amount, price, text, ignore):
    api = futures(ignore_order_exception=ignore)
    if ignore:
        for dry_run in (True, False):
            assert api.order(symbol, amount, price, dry_run=dry_run) is None
        assert logs.user_log.messages("ERROR") == [text] * 2
    else:
        for dry_run in (True, False):
            with pytest.raises(OrderException) as refused:
                api.order(symbol, amount, price, dry_run=dry_run)
            assert str(refused.value) == text
    assert broker.gateway.calls_of("insert_order") == [] and logged(logs.system_log) == []
    assert logs.user_log.messages("WARNING") == []


@pytest.mark.parametrize("symbol, sent", [
    ("SP a2405&a2409", "SP a2405&a2409"), ("m2409-C-3000", "m2409-C-3000"), (LONGEST_CODE, LONGEST_CODE),
    ("RB2405", "rb2405"),
])
def test_contract_codes_of_every_form_pass(futures, broker, symbol, sent):
    broker.gateway.script("insert_order", [ok({"order": {"order_no": "C1"}})])
    assert futures().order(symbol, 1, 3500) == "C1"
    assert broker.gateway.calls_of("insert_order") == [fields(3500.0, 1, 1, 1, sent)]


@pytest.mark.parametrize("keywords, text", [
    (dict(limit_price=math.nan), "委托失败: 价格输入格式错误 nan"),
    (dict(limit_price=-5), "委托失败: 价格输入格式错误 -5"),
    (dict(limit_price=math.inf), "委托失败: 价格输入格式错误 inf"),
    (dict(limit_price=Decimal("NaN")), "委托失败: 价格输入格式错误 NaN"),
    (dict(volume_total_original=-7), BAD_VOLUME + "-7"),
    (dict(volume_total_original=2.5), BAD_VOLUME + "2.5"),
    (dict(volume_total_original=True), BAD_VOLUME + "True"),
    (dict(volume_total_original=10 ** 30), BAD_VOLUME + str(10 ** 30)),
    (dict(volume_total_original="3"), BAD_VOLUME + "3"),
    (dict(direction=99), "委托失败: 买卖方向输入格式错误 99"),
    (dict(direction=0), "委托失败: 买卖方向输入格式错误 0"),
    (dict(direction="1"), "委托失败: 买卖方向输入格式错误 1"),
    (dict(direction=True), "委托失败: 买卖方向输入格式错误 True"),
    (dict(limit_price="3500"), BAD_PRICE + "3500"),
    (dict(limit_price=""), BAD_PRICE),
    (dict(limit_price=None), BAD_PRICE + "None"),
    (dict(limit_price=2 ** 1100), BAD_PRICE + str(2 ** 1100)),
    (dict(instrument_id=None), BAD_CODE + "None"),
    (dict(instrument_id=""), BAD_CODE + "''"),
    (dict(instrument_id=2405), BAD_CODE + "2405"),
    (dict(instrument_id="rb\x002405"), BAD_CODE + "'rb\\x002405'"),
    (dict(instrument_id="r" * 2 ** 20), BAD_CODE + "'rrrrrrrrrrrr...rrrrrrrrrrrrr'"),
])
@pytest.mark.parametrize("method", ["order", "buy_open", "sell_close"])
@pytest.mark.parametrize("ignore", [False, True])
def test_a_replaced_field_is_checked_as_it_will_be_sent(futures, broker, logs, keywords, text, method, ignore):
    api = futures(ignore_order_exception=ignore)
    send = getattr(api, method)
    if ignore:
        assert send("XX01", 2, 10, **keywords) is None
        assert logs.user_log.messages("ERROR") == [text]
    else:
        for dry_run in (True, False):
            with pytest.raises(OrderException) as refused:
                send("XX01", 2, 10, dry_run=dry_run, **keywords)
            assert str(refused.value) == text
    assert broker.gateway.calls_of("insert_order") == [] and logged(logs.system_log) == []


def test_a_replaced_volume_of_zero_is_warned_of_and_not_sent(futures, broker, logs):
    api = futures()
    assert api.order("XX01", 2, 10, volume_total_original=0) is None
    assert logs.user_log.messages("WARNING") == ["Symbol XX01 委托失败: 委托数量不能为0"]
    assert broker.gateway.calls_of("insert_order") == []


def test_replaced_fields_that_hold_still_replace_the_fields_in_their_place(futures, broker):
    broker.gateway.script("insert_order", [ok({"order": {"order_no": "K1"}})])
    api = futures()
    assert api.order("XX01", 2, 10, limit_price=11, volume_total_original=5, direction=2) == "K1"
    assert api.order("XX01", 2, 10, limit_price=0, dry_run=True)["limit_price"] == 0
    assert broker.gateway.calls_of("insert_order") == [fields(11, 2, 1, 5, "XX01")]


# ---- order entry: replies that leave the order placed or its fate unknown --------------------------------

@pytest.mark.parametrize("ignore", [False, True])
def test_an_answered_order_whose_reply_lacks_its_header_counts_as_placed(futures, broker, logs, ignore):
    broker.gateway.script("insert_order", [{"data": {"order": {"order_no": "N-7"}}}])
    api = futures(ignore_order_exception=ignore)
    assert api.order("XX01", 1, 10) is None
    (info,) = logs.user_log.messages("INFO")
    assert PLACED.match(info).group(1, 3) == ("XX01", "None")
    assert logs.user_log.messages("WARNING") == ["Symbol XX01 已委托, 回报中没有委托编号"]
    assert [(e, x["order_id"]) for e, x in events(logs.system_log)] == [("order_success", None)]
    assert logs.user_log.messages("ERROR") == [] and len(broker.gateway.calls_of("insert_order")) == 1


SILENT_GATEWAY_SCRIPT = """
import os, sys
sys.path[:0] = {paths!r}
import xml.etree.ElementTree
from quorvel.mod.talvo.utils import tvrpc
api = tvrpc.tv_api
api.base_url, api._refresh_token = {base_url!r}, None
api._token_file, api._notice_file = os.path.join({folder!r}, "auth"), os.path.join({folder!r}, "notice")
tvrpc.APIClient._get_token.cache_clear()
api.login("user", "secret")
from quorvel.mod.tradeapi.sdk import futures_gw_client
from quorvel.mod.tradeapi.api import broker_futures
futures_gw_client.get_user_id = broker_futures.get_user_id = lambda: {user_id!r}
cls = futures_gw_client.GatewayClient
cls.qs_info_url, cls.qs_site_url, cls._qs_info = {info_url!r}, {site_url!r}, {{}}
cls.request_timeout = 0.5
trader = broker_futures.BrokerFutures({broker!r}, {account!r}, {password!r})
try:
    trader.order("XX01", 1, 10)
except Exception as error:
    print(type(error).__name__, type(error.__context__).__name__, error, sep="|")
try:
    trader.portfolio
except Exception as error:
    print(type(error).__name__, str(error).splitlines()[-1], sep="|")
"""


def test_an_order_without_a_reply_fails_in_time_says_its_fate_is_unknown_and_is_not_sent_again(broker, tmp_path):
    from support.futures_broker import USER_ID
    release = threading.Event()
    broker.gateway.script("insert_order", lambda fields: release.wait(60) and [])
    root = pathlib.Path(__file__).resolve().parents[5]
    paths = [str(root / "build" / "stage"), str(root / "platform"), str(root / "tests")]
    code = SILENT_GATEWAY_SCRIPT.format(
        paths=paths, base_url=broker.data_service.base_url, folder=str(tmp_path), user_id=USER_ID,
        info_url=broker.lists.info_url, site_url=broker.lists.site_url, broker=BROKER["qsname"], account=ACCOUNT,
        password=PASSWORD)
    try:
        # The time-out is a hang guard: an order that waits for ever is the failure.
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(paths)))
    finally:
        release.set()
    assert done.returncode == 0, done.stderr
    order_line, query_line = done.stdout.splitlines()
    assert order_line == ("OrderException|TimeoutError|Symbol XX01 委托结果未知: 请求超时: insert_order, 0.5 秒内未收到应答; "
                          "请先查询账户委托, 再决定是否重新下单")
    # The session that lost its reply is closed: a late answer is never read as another call's.
    assert query_line == "TradeException|ConnectionError: gateway session is closed"
    assert len(broker.gateway.calls_of("insert_order")) == 1 and broker.gateway.calls_of("query_asset") == []
