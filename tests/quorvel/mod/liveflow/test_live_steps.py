"""Live steps end to end: one engine run through the launcher and the live mod with a trading interface bound,
the order reaching the gateway double once, and a strategy's sync taking the terminal double's cash and
positions; nothing of the interface is written to the run's folder or a log."""
import json

import pandas as pd
import pytest

from doubles.terminal import Reply
from support.broker_terminal import ACCOUNT, rows_reply
from support.futures_broker import PASSWORD
from tvquant.environment import Environment

FUTURES_STRATEGY = """
def handle_bar(context, bar_dict):
    context.portfolio.order("RB2405", 2, None)
"""

STOCK_STRATEGY = """
from quorvel.mod.liveflow.api_equity import sync_trade_api

def before_trading(context):
    context.synced = sync_trade_api()
    account = context.portfolio.equity_account
    assert context.synced and account._total_cash == 1000 and account.positions["601318.SH"].quantity == 200
"""


@pytest.fixture
def live(liveflow, session_feed, user_home, recorded_logs, fake_clock):
    def make(market, frequency, name, source, trade_api):
        return liveflow.liveflow_trade(market, frequency, dry_run=True, name=name, source_code=source,
                                       capital_base=100000, benchmark=None, trade_api=trade_api)
    yield make
    Environment.del_instance()


def folder_text(folder):
    return "".join(p.read_text(errors="replace") for p in folder.iterdir())


def all_log_text(recorded_logs, broker_logs):
    records = [r for log in recorded_logs.LOGGERS + broker_logs.LOGGERS for r in log.records]
    return " ".join(repr((r.message, r.args, r.kwargs, r.exc_text)) for r in records)


def test_a_futures_step_sends_its_order_once(live, futures, broker, logs, recorded_logs, persist_folder):
    broker.gateway.script("insert_order", lambda fields: [{"meta": {"error_code": 0, "error_text": ""},
                                                           "data": {"order": {"order_no": "N-7"}}}])
    api = futures()
    service = live("FUTURES", "DAILY", "futures-live", FUTURES_STRATEGY, api)
    dt = pd.Timestamp("2024-03-15 09:31")
    service.run_one(dt, service.get_task_async(dt))
    calls = broker.gateway.calls_of("insert_order")
    assert calls == [{"direction": 1, "order_price_type": 4, "volume_total_original": 2, "instrument_id": "rb2405",
                      "comb_offset_flag": "0", "comb_hedge_flag": "0"}]
    folder = persist_folder("futures-live")
    assert PASSWORD not in folder_text(folder) and "BrokerFutures" not in folder_text(folder)
    assert PASSWORD not in all_log_text(recorded_logs, logs)
    assert json.loads((folder / "broker").read_bytes()) == {"is_running_before": True}


def test_a_stock_step_takes_the_terminal_state(live, rpc, terminal, recorded_logs, persist_folder):
    from quorvel.mod.tradeapi.api.broker_app import TradeAPI
    terminal.on(1201, rows_reply([{"AvailableValue": 800, "MarketValue": 9600, "TotalAssets": 10600,
                                   "FrozenValue": 200}]))
    terminal.on(1202, rows_reply([{"SecurityID": "601318", "SecurityName": "中国平安", "ActualAmt": 200,
                                   "FrozenQty": 0, "AvailableStockBalance": 200, "MarketValue": 9600.0,
                                   "CostPrice": 48.0, "MarketPrice": 48.0}]))
    service = live("STOCK", "DAILY", "stock-live", STOCK_STRATEGY, TradeAPI(ACCOUNT))
    dt = pd.Timestamp("2024-06-04 09:00")
    service.run_one(dt, service.get_task_async(dt))
    paper = service.persist
    account = paper.portfolio.equity_account
    assert (account._total_cash, account._frozen_cash) == (1000, 200)
    assert [(code, h.quantity, h.avg_price) for code, h in account.positions.items()] == [("601318.SH", 200, 48.0)]
    assert [t["status"] for t in (r.kwargs["extra"] for r in recorded_logs.basic_system_log.records
                                  if r.message == "liveflow_run_time_delta")] == ["success"]
    del paper


def test_a_failing_sync_in_a_step_keeps_the_book(live, rpc, terminal, recorded_logs):
    from quorvel.mod.tradeapi.api.broker_app import TradeAPI
    terminal.on(1201, rows_reply([{"AvailableValue": 800, "MarketValue": 0, "TotalAssets": 1000,
                                   "FrozenValue": 200}]))
    terminal.on(1202, [Reply({"error": {"message": "柜台繁忙"}})])
    source = STOCK_STRATEGY.replace("    assert context.synced", "    assert not context.synced  #")
    service = live("STOCK", "DAILY", "stock-failing", source, TradeAPI(ACCOUNT))
    dt = pd.Timestamp("2024-06-04 09:00")
    service.run_one(dt, service.get_task_async(dt))
    paper = service.persist
    assert paper.ending_cash == 100000 and paper.positions == []
    del paper
