"""TradeAPI.register_push: the subscription request, and order pushes delivered through the terminal client's push
thread, in order, past a malformed row and a failing callback."""
import queue
import threading

import pandas as pd
import pytest

from doubles.terminal import Reply
from quorvel.mod.tradeapi.api.broker_app import TradeAPI
from quorvel.mod.tradeapi.api.broker_margin import BrokerMargin
from quorvel.utils.exception import TradeException
from support.broker_terminal import ACCOUNT, MARGIN_TOKEN, TOKEN, error_reply, events, requests_of

WAIT = 10.0


def pushed_row(order_id, **fields):
    row = {"SecurityID": "600519", "SecurityName": "贵州茅台", "OrderID": order_id, "OrderQty": 100, "Side": 1,
           "OrderPrice": 1700.5, "OrderType": 0, "OrderDate": "20240102", "OrderEntryTime": "10:15:00",
           "TradeVolume": 0, "AvgPx": 0, "OrderStatusMsg": "已报"}
    row.update(fields)
    return row


class Collector:
    """A callback that hands each record to the test with the thread it ran on."""

    def __init__(self, fail_on=()):
        self.items = queue.Queue()
        self.fail_on = set(fail_on)

    def __call__(self, record):
        self.items.put((record, threading.current_thread()))
        if record.secondary_order_id in self.fail_on:
            raise RuntimeError("callback failed on " + record.secondary_order_id)
        return "seen"

    def take(self, count):
        return [self.items.get(timeout=WAIT) for _ in range(count)]


def test_the_subscription_request_and_an_accepted_reply(terminal, rpc, logs):
    api = TradeAPI(ACCOUNT)
    assert api.register_push(Collector()) is None
    assert requests_of(terminal, 1601) == [{"ReqType": 1601, "params": {"action": "subscribe", "Subkey": "entrustret",
                                                                         "fund_token": TOKEN}}]
    assert list(requests_of(terminal, 1601)[0]["params"]) == ["action", "Subkey", "fund_token"]
    assert events(logs.system_log) == []


def test_pushes_reach_the_callback_in_order_on_the_push_thread(terminal, rpc):
    callback = Collector()
    TradeAPI(ACCOUNT).register_push(callback)
    terminal.push_many([{"params": pushed_row("P1")}, {"params": pushed_row("P2", OrderStatusMsg=None)},
                        {"params": {k: v for k, v in pushed_row("P3").items() if k != "OrderStatusMsg"}}])
    taken = callback.take(3)
    assert [r.secondary_order_id for r, _ in taken] == ["P1", "P2", "P3"]
    assert all(t is not threading.main_thread() for _, t in taken)
    first = taken[0][0]
    assert list(first.items()) == [
        ("symbol", "600519.SH"), ("name", "贵州茅台"), ("secondary_order_id", "P1"), ("amount", 100),
        ("side", "SALE"), ("price", 1700.5), ("price_type", 0), ("datetime", pd.Timestamp("2024-01-02 10:15:00")),
        ("status", "已报"), ("trade_amount", 0), ("trade_price", 0)]
    assert taken[2][0].status is None


def test_a_malformed_push_and_a_failing_callback_are_logged_and_later_pushes_arrive(terminal, rpc, logs):
    callback = Collector(fail_on={"P2"})
    TradeAPI(ACCOUNT).register_push(callback)
    terminal.push_many([
        {"params": pushed_row("P1")},
        {"params": {k: v for k, v in pushed_row("bad").items() if k != "OrderEntryTime"}},
        {"no params": 1},
        {"params": pushed_row("P2")},
        {"params": pushed_row("P3", OrderEntryTime="不是时间")},
        {"params": pushed_row("P4")},
    ])
    assert [r.secondary_order_id for r, _ in callback.take(3)] == ["P1", "P2", "P4"]
    failures = [extra["reason"] for event, extra in events(logs.system_log) if event == "push_callback_fail"]
    assert len(failures) == 4
    assert "OrderEntryTime" in failures[0] and "params" in failures[1]
    assert failures[2] == "callback failed on P2" and "不是时间" in failures[3]


def test_without_a_callback_pushes_are_translated_and_dropped(terminal, rpc, monkeypatch):
    seen = queue.Queue()
    api = TradeAPI(ACCOUNT)
    original = TradeAPI._trans_order

    def watching(self, item):
        record = original(self, item)
        seen.put(record)
        return record

    monkeypatch.setattr(TradeAPI, "_trans_order", watching)
    assert api.register_push() is None
    terminal.push({"params": pushed_row("P9")})
    assert seen.get(timeout=WAIT).secondary_order_id == "P9"


@pytest.mark.parametrize("error, message", [
    ({"message": "订阅失败"}, "订阅失败"), ({"message": ""}, "参数输入有误"), ({"code": 3}, "参数输入有误"),
])
def test_a_refused_subscription_raises_and_registers_nothing(terminal, rpc, error, message):
    callback = Collector()
    terminal.on(1601, [Reply({"error": error})])
    with pytest.raises(TradeException) as refused:
        TradeAPI(ACCOUNT).register_push(callback)
    (sent,) = [r for r in terminal.requests if isinstance(r, dict) and r.get("ReqType") == 1601]
    assert str(refused.value) == "委托推送注册失败({}): {}".format(sent["id"], message)
    terminal.push({"params": pushed_row("P1")})
    with pytest.raises(queue.Empty):
        callback.items.get(timeout=0.5)


def test_an_empty_error_is_a_success(terminal, rpc):
    terminal.on(1601, [Reply({"error": {}, "result": None})])
    assert TradeAPI(ACCOUNT).register_push(Collector()) is None


def test_a_later_subscription_of_another_account_takes_the_pushes_and_is_logged(terminal, rpc, logs):
    first, second = Collector(), Collector()
    TradeAPI(ACCOUNT).register_push(first)
    TradeAPI(ACCOUNT).register_push(first)  # the same account again: nothing to warn of
    assert events(logs.system_log, "WARNING") == []
    margin = BrokerMargin(ACCOUNT)
    margin.register_push(second)
    assert requests_of(terminal, 1601)[-1]["params"]["fund_token"] == MARGIN_TOKEN
    assert events(logs.system_log, "WARNING") == [
        ("register_push_replaced", {"previous_account_id": ACCOUNT, "account_id": ACCOUNT,
                                    "reason": "推送只送往最新的订阅"})]
    terminal.push({"params": pushed_row("P1")})
    assert second.take(1)[0][0].secondary_order_id == "P1"
    assert first.items.empty()
