"""The holdings records are the same whatever their name dictionary type: the plain one (and a subclass that only
adds methods) is written through the dictionary itself, a type that changes item assignment or `get` is written
through the host and sees every write, in order."""
import pytest

from doubles.futures_gateway import ok
from quorvel.mod.tradeapi.api import broker_app, broker_futures, broker_margin
from quorvel.mod.tradeapi.api.broker_app import TradeAPI
from quorvel.mod.tradeapi.api.broker_margin import BrokerMargin
from quorvel.mod.tradeapi.sdk.utils import NameDict
from quorvel.utils.exception import TradeException
from support.broker_terminal import rows_reply, ACCOUNT

RECORD_KEYS = ["symbol", "name", "amount", "frozen_amount", "available_amount", "market_value", "cost_basis",
               "last_price", "pnl", "profit_rate"]


class WithMethods(NameDict):
    def held(self):
        return self["amount"]


class Watched(NameDict):
    calls = []

    def __setitem__(self, key, value):
        Watched.calls.append(("set", key))
        super().__setitem__(key, value)

    def get(self, key, default=None):
        Watched.calls.append(("get", key))
        return super().get(key, default)


class Refusing(NameDict):
    def __setitem__(self, key, value):
        raise ValueError("refused " + key)


def stock_row(code, **fields):
    return dict({"SecurityID": code, "SecurityName": "名", "ActualAmt": 300, "FrozenQty": 100,
                 "AvailableStockBalance": 200, "MarketValue": 3300.0, "CostPrice": 10.5, "MarketPrice": 11.25}, **fields)


def margin_row(code, **fields):
    return dict({"SecurityID": code, "Symbol": "名", "ActualAmt": 200, "FrozenAmt": 10, "AvailableAmt": 190,
                 "OutMainCntryUIndex": 2400.0, "AvgPx": 10.0, "LastPx": 12.3}, **fields)


def futures_row(code, direction, amount, cost):
    return {"instrument_id": code, "posi_direction": direction, "position": amount, "open_volume": 1,
            "close_volume": 0, "today_position": 1, "use_margin": 100.5, "frozen_margin": 5,
            "average_position_cost": cost, "position_profit": 7}


STOCK_ROWS = [stock_row("600000"), stock_row("000001", NetMoney=12.345678), stock_row("200002", CostPrice=0),
              stock_row("600000", ActualAmt=7), stock_row("830799", MarketPrice=3)]
MARGIN_ROWS = [margin_row("600000", NetMoney=0), margin_row("000002", AvgPx=0, NetMoney=-3.21), margin_row("700001")]
FUTURES_ROWS = [futures_row("rb2405", 2, 3, 3500), futures_row("ag2406", 3, 4, 5000.5),
                futures_row("RB2405", 3, 2, 3550.25), futures_row("rb2405", "2", 1, 3600)]


def stock_positions(terminal, broker, futures):
    terminal.on(1202, rows_reply(STOCK_ROWS))
    return TradeAPI(ACCOUNT).positions


def margin_positions(terminal, broker, futures):
    terminal.on(1206, rows_reply(MARGIN_ROWS))
    return BrokerMargin(ACCOUNT).positions


def futures_positions(terminal, broker, futures):
    broker.gateway.script("query_position", [ok(row) for row in FUTURES_ROWS])
    return futures().positions


QUERIES = {"stock": (broker_app, stock_positions), "margin": (broker_margin, margin_positions),
           "futures": (broker_futures, futures_positions)}


def as_items(positions):
    return [(symbol, type(record), list(record.items())) for symbol, record in positions.items()]


@pytest.fixture
def read(terminal, rpc, broker, futures, monkeypatch):
    def read_with(name, record_type):
        module, query = QUERIES[name]
        monkeypatch.setattr(module, "NameDict", record_type)
        Watched.calls.clear()
        return query(terminal, broker, futures)
    return read_with


@pytest.mark.parametrize("name", list(QUERIES))
def test_every_record_type_gets_the_same_records(read, name):
    plain = as_items(read(name, NameDict))
    assert {kind for _, kind, _ in plain} == {NameDict} and len(plain) >= 2
    for record_type in (WithMethods, Watched):
        assert as_items(read(name, record_type)) == [(s, record_type, items) for s, _, items in plain]


@pytest.mark.parametrize("name", ["stock", "margin"])
def test_a_type_with_its_own_item_assignment_sees_each_entry_set_once_in_order(read, name):
    positions = read(name, Watched)
    rows = STOCK_ROWS if name == "stock" else MARGIN_ROWS
    assert Watched.calls == [("set", key) for _ in rows for key in RECORD_KEYS]
    assert all(list(record) == RECORD_KEYS for record in positions.values())


def test_the_futures_fold_reads_and_writes_through_the_type(read):
    def row_calls(side):
        totals = ["amount", "open_amount", "close_amount"] + [side + key for key in (
            "_amount", "_today_amount", "_margin", "_frozen_margin")]
        return ([("set", "symbol")] + [(kind, key) for key in totals for kind in ("get", "set")]
                + [("set", side + "_avg_price"), ("get", side + "_pnl"), ("set", side + "_pnl")])

    read("futures", Watched)
    assert Watched.calls == row_calls("long") + row_calls("short") + row_calls("short") + row_calls("long")


@pytest.mark.parametrize("name", list(QUERIES))
def test_a_failing_item_assignment_fails_the_query(read, name):
    with pytest.raises(TradeException) as failing:
        read(name, Refusing)
    assert str(failing.value).splitlines()[-1] == "ValueError: refused symbol"
