"""quorvel.mod.tradeapi.api.broker_futures: funds, positions, trades, orders and transfers under the gateway call
convention, through the futures gateway client to the gateway double on loopback."""
import pandas as pd
import pytest

from doubles.futures_gateway import DROP, failed, ok
from quorvel.utils.exception import TradeException
from support.broker_terminal import events

ASSET = {"available": 1000, "curr_margin": 250, "market_value": 9000, "commission": 3.5, "frozen_cash": 10,
         "position_profit": -20, "close_profit": 44, "balance": 1}


def position(code, direction, amount, cost, **fields):
    row = {"instrument_id": code, "posi_direction": direction, "position": amount, "open_volume": 1,
           "close_volume": 0, "today_position": 1, "use_margin": 100, "frozen_margin": 5,
           "average_position_cost": cost, "position_profit": 7}
    row.update(fields)
    return row


TRADE = {"instrument_id": "rb2405", "order_no": "T1", "volume": 2, "offset_flag": "0", "direction": 2,
         "price": 3501.0, "trade_date": "20240102", "trade_time": "09:30:01", "commission": 1.2}
ORDER = {"instrument_id": "ag2406", "order_no": "123", "volume_total_original": 3, "direction": 1,
         "limit_price": 5000.0, "order_price_type": 1, "insert_date": "20240103", "insert_time": "21:00:00",
         "order_status": "a", "volume_traded": 1, "message": "已报"}
TRANSFER = {"future_serial": 8, "trade_direction": "1", "results": "0", "trade_amount": 5000.0, "bank_name": "工行",
            "currency_id": "CNY", "trade_date": "", "trade_time": "10:00:00"}


def test_funds_record(futures, broker, logs):
    broker.gateway.script("query_asset", [ok(ASSET)])
    funds = futures().portfolio
    assert list(funds.items()) == [("available_cash", 1000), ("margin", 250), ("market_value", 9000),
                                   ("total_value", 1250), ("transaction_cost", 3.5), ("frozen_cash", 10),
                                   ("pnl", -20), ("realized_pnl", 44)]
    assert type(funds).__name__ == "NameDict" and funds.total_value == 1250
    assert broker.gateway.calls_of("query_asset") == [{}]
    assert events(logs.system_log) == [("portfolio_success", {"status": "success"})]


def test_funds_without_close_profit_and_without_a_required_field(futures, broker, logs):
    broker.gateway.script("query_asset", [ok({k: v for k, v in ASSET.items() if k != "close_profit"})])
    api = futures()
    assert api.portfolio.realized_pnl is None
    broker.gateway.script("query_asset", [ok({k: v for k, v in ASSET.items() if k != "frozen_cash"})])
    with pytest.raises(TradeException, match="KeyError: 'frozen_cash'"):
        api.portfolio
    assert [e for e, _ in events(logs.system_log)] == ["portfolio_success", "portfolio_success", "portfolio_fail"]


QUERIES = {
    "portfolio": ("query_asset", lambda api: api.portfolio, "账号资金查询失败", "portfolio"),
    "positions": ("query_position", lambda api: api.positions, "账号持仓查询失败", "positions"),
    "get_tradelogs": ("query_trade", lambda api: api.get_tradelogs(), "账号成交查询失败", "tradelogs"),
    "get_orders": ("query_order", lambda api: api.get_orders(), "账号委托查询失败", "orders"),
    "secondary_orders": ("query_order", lambda api: api.secondary_orders(), "账号委托查询失败", "orders"),
    "get_transfers": ("query_transfer_serial", lambda api: api.get_transfers(), "银证转账查询失败", "transfers"),
}


@pytest.mark.parametrize("name", list(QUERIES))
@pytest.mark.parametrize("answer, last", [
    ([failed(5, "柜台繁忙")], "TradeException: {}: 柜台繁忙"),
    ([failed(5, "")], "TradeException: {}: 参数输入有误"),
    (DROP, "ConnectionError: gateway connection closed"),
])
def test_a_failed_query_logs_once_and_raises_the_trace(futures, broker, logs, name, answer, last):
    method, read, label, event = QUERIES[name]
    broker.gateway.script(method, answer)
    with pytest.raises(TradeException) as failing:
        read(futures())
    text = str(failing.value)
    assert text.startswith(label + ": ")
    assert text.rstrip().endswith(last.format(label))
    assert events(logs.system_log) == [(event + "_fail", {"status": "fail"})]


@pytest.mark.parametrize("name", [n for n in QUERIES if n != "portfolio"])
def test_an_empty_result_gives_nothing_and_succeeds(futures, broker, logs, name):
    method, read, _, event = QUERIES[name]
    broker.gateway.script(method, [failed(1, "查询结果为空, 无记录")])
    assert len(read(futures())) == 0
    assert events(logs.system_log) == [(event + "_success", {"status": "success"})]


def test_positions_fold_per_contract_with_weighted_average_prices(futures, broker, logs):
    rows = [position("rb2405", 2, 3, 3500, open_volume=2), position("rb2405", "2", 1, 3600),
            position("rb2405", 3, 2, 3550, use_margin=40), position("RB2405", 1, 0, 0),
            position("ag2406", 1, 4, 5000.5)]
    broker.gateway.script("query_position", [ok(rows[0]), failed(1, "结果为空"), ok(rows[1]), ok(rows[2]),
                                             ok(rows[3]), ok(rows[4])])
    held = futures().positions
    assert list(held) == ["RB2405", "AG2406"]
    assert list(held["RB2405"].items()) == [
        ("symbol", "RB2405"), ("amount", 6), ("open_amount", 5), ("close_amount", 0),
        ("long_amount", 4), ("long_today_amount", 2), ("long_margin", 200), ("long_frozen_margin", 10),
        ("long_avg_price", 3525.0), ("long_pnl", 14),
        ("short_amount", 2), ("short_today_amount", 2), ("short_margin", 140), ("short_frozen_margin", 10),
        ("short_avg_price", 3550.0), ("short_pnl", 14)]
    assert list(held["AG2406"])[4:] == ["short_amount", "short_today_amount", "short_margin", "short_frozen_margin",
                                        "short_avg_price", "short_pnl"]
    assert held["AG2406"].short_avg_price == 5000.5 and "long_amount" not in held["AG2406"]
    assert broker.gateway.calls_of("query_position") == [{}]
    assert events(logs.system_log) == [("positions_success", {"status": "success"})]


def test_a_side_holding_nothing_averages_to_zero(futures, broker):
    broker.gateway.script("query_position", [ok(position("rb2405", 2, 0, 3500))])
    assert futures().positions["RB2405"].long_avg_price == 0


@pytest.mark.parametrize("rows, reason", [
    ([ok(position("rb2405", 2, 1, 1)), ok(position("rb2405", 2, 1, 1)), failed(9, "流水中断")], "流水中断"),
    ([ok(position("rb2405", 2, 1, 1)), ok({"instrument_id": "x"})], "KeyError: 'position'"),
    ([ok(position("rb2405", 2, "1", 1))], "TypeError"),
    ([ok(position(2405, 2, 1, 1))], "AttributeError"),
])
def test_a_failing_part_drops_the_records_and_raises(futures, broker, logs, rows, reason):
    broker.gateway.script("query_position", rows)
    with pytest.raises(TradeException) as failing:
        futures().positions
    assert reason in str(failing.value).splitlines()[-1]
    assert [e for e, _ in events(logs.system_log)] == ["positions_fail"]


def test_trade_records(futures, broker):
    broker.gateway.script("query_trade", [ok(TRADE), ok(dict(TRADE, direction=3, trade_date=""))])
    records = futures().get_tradelogs()
    assert list(records[0].items()) == [
        ("symbol", "RB2405"), ("secondary_order_id", "T1"), ("amount", 2), ("offset_flag", "0"), ("side", "SALE"),
        ("trade_price", 3501.0), ("datetime", pd.Timestamp("2024-01-02 09:30:01")), ("commission", 1.2)]
    assert records[1].side == 3
    assert records[1].datetime == pd.Timestamp.now().normalize() + pd.Timedelta("09:30:01")


def order_rows(*numbers):
    return [ok(dict(ORDER, order_no=n)) for n in numbers]


@pytest.mark.parametrize("order_id, kept", [
    (None, ["123", 123, "9"]), ("", ["123", 123, "9"]), ("123", ["123"]), (123, [123]), ("x", []),
])
def test_orders_are_filtered_by_plain_equality(futures, broker, logs, order_id, kept):
    broker.gateway.script("query_order", order_rows("123", 123, "9"))
    records = futures().get_orders(order_id)
    assert [r.secondary_order_id for r in records] == kept
    assert broker.gateway.calls_of("query_order") == [{}]
    assert events(logs.system_log) == [("orders_success", {"status": "success"})]


def test_order_records_and_their_optional_fields(futures, broker, logs):
    partial = {k: v for k, v in ORDER.items() if k not in ("order_price_type", "message")}
    broker.gateway.script("query_order", [ok(ORDER), ok(partial)])
    api = futures()
    records = api.secondary_orders()
    assert list(records[0].items()) == [
        ("symbol", "AG2406"), ("secondary_order_id", "123"), ("amount", 3), ("side", "BUY"), ("price", 5000.0),
        ("price_type", 1), ("datetime", pd.Timestamp("2024-01-03 21:00:00")), ("status", "a"),
        ("trade_amount", 1), ("message", "已报")]
    assert (records[1].price_type, records[1].message) == (None, None)
    broker.gateway.script("query_order", [ok({k: v for k, v in ORDER.items() if k != "order_status"})])
    with pytest.raises(TradeException, match="^账号委托查询失败: "):
        api.get_orders()


@pytest.mark.parametrize("dates, sent", [
    (("2024-02-01", "2024-02-29"), {"start_date": "20240201", "end_date": "20240229"}),
    (("20240201", pd.Timestamp("2024-03-31").date()), {"start_date": "20240201", "end_date": "20240331"}),
    (("2024-02-01", None), {}),
    (("", "2024-02-01"), {}),
    ((), {}),
])
def test_transfers_send_both_dates_or_none(futures, broker, logs, dates, sent):
    broker.gateway.script("query_transfer_serial", [ok(TRANSFER)])
    (record,) = futures().get_transfers(*dates)
    assert list(record.items()) == [
        ("transfer_id", 8), ("transfer_type", "1"), ("transfer_status", "0"), ("cash", 5000.0), ("bank_name", "工行"),
        ("currency", "CNY"), ("total_cash", 5000.0),
        ("datetime", pd.Timestamp.now().normalize() + pd.Timedelta("10:00:00"))]
    assert list(broker.gateway.calls_of("query_transfer_serial")[0].items()) == list(sent.items())
    assert events(logs.system_log) == [("transfers_success", dict({"status": "success"}, **sent))]


def test_an_unparsable_transfer_date_fails_before_anything_is_sent(futures, broker, logs):
    with pytest.raises(ValueError):
        futures().get_transfers("不是日期", "2024-02-01")
    assert broker.gateway.calls_of("query_transfer_serial") == [] and events(logs.system_log) == []
