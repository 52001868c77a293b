"""quorvel.mod.tradeapi.api.broker_futures: the object, order entry and its failure routing, and cancellation,
through the futures gateway client to the gateway double on loopback."""
import math
import re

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
    (lambda api: api.order("XX01", 2.7, 3500, dry_run=True), fields(3500.0, 1, 1, 2, "XX01")),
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


@pytest.mark.parametrize("amount, price", [(0, 10), (0.0, None), (-0.5, 10), (0.9, None), (1, None)])
def test_an_order_of_no_whole_contract_is_warned_of_and_not_sent(futures, broker, logs, amount, price):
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
    with pytest.raises(TypeError):
        api.order("XX01", "three", 10)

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
