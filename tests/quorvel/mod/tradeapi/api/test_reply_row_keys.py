"""Holdings rows are read the same whatever key objects they carry: rows parsed from one reply (sharing their keys),
rows with keys of their own, a row missing a field, and rows of a dictionary subclass with its own item access."""
import json

import pytest

from quorvel.mod.tradeapi.api.broker_app import TradeAPI
from quorvel.mod.tradeapi.api.broker_margin import BrokerMargin
from quorvel.utils.exception import TradeException
from support.broker_terminal import ACCOUNT


def stock_row(code, **fields):
    return dict({"SecurityID": code, "SecurityName": "名" + code, "ActualAmt": 300, "FrozenQty": 100,
                 "AvailableStockBalance": 200, "MarketValue": 3300.0, "CostPrice": 10.5, "MarketPrice": 11.25},
                **fields)


def margin_row(code, **fields):
    return dict({"SecurityID": code, "Symbol": "名" + code, "ActualAmt": 200, "FrozenAmt": 10, "AvailableAmt": 190,
                 "OutMainCntryUIndex": 2400.0, "AvgPx": 10.0, "LastPx": 12.3}, **fields)


STOCK_ROWS = [stock_row("600000"), stock_row("000001", NetMoney=12.345678), stock_row("200002", CostPrice=0),
              stock_row("830799", MarketPrice=3, NetMoney=0)]
MARGIN_ROWS = [margin_row("600000"), margin_row("000002", AvgPx=0, NetMoney=-3.21), margin_row("700001")]
KINDS = {"stock": (TradeAPI, STOCK_ROWS, "SecurityName"), "margin": (BrokerMargin, MARGIN_ROWS, "Symbol")}


class Canned:
    """A terminal client answering every query with one reply object."""

    def __init__(self, rows):
        self.reply = {"id": 1, "result": {"Array": rows}}

    def call_rpc_json(self, request):
        return self.reply


def positions(kind, rows):
    api_type = KINDS[kind][0]
    api = api_type.__new__(api_type)
    api.account_id, api._trade_type, api._account_token = ACCOUNT, "0", "tok"
    api._trader_rpc = Canned(rows)
    return api.positions


def items(answer):
    return [(symbol, list(record.items())) for symbol, record in answer.items()]


def own_keys(row):
    """The row with key objects of its own: equal texts, none shared with any other row."""
    return {"".join(list(key)): value for key, value in row.items()}


def parsed(rows):
    """The rows as one reply's parse gives them: every row shares the first row's key objects."""
    return json.loads(json.dumps(rows))


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("arrange", [
    lambda rows: [own_keys(row) for row in rows],
    lambda rows: parsed(rows[:1]) + [own_keys(row) for row in rows[1:]],   # only the first row's keys adopted
    lambda rows: [own_keys(rows[0])] + parsed(rows[1:]),                   # later rows share keys among themselves
])
def test_rows_give_the_same_records_whatever_their_key_objects(kind, arrange):
    rows = KINDS[kind][1]
    shared = parsed(rows)
    later_keys = {key: key for key in shared[1]}
    assert all(later_keys[key] is key for key in shared[0])
    expected = items(positions(kind, shared))
    assert len(expected) == len(rows)
    assert items(positions(kind, arrange(parsed(rows)))) == expected


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_field_missing_from_the_first_row_is_still_read_from_later_rows(kind):
    rows = parsed(KINDS[kind][1])
    name_field = KINDS[kind][2]
    del rows[0][name_field]
    with pytest.raises(TradeException) as failing:
        positions(kind, rows)
    assert str(failing.value).splitlines()[-1].endswith(": KeyError: '{}'".format(name_field))
    first = rows.pop(0)
    answer = positions(kind, [first | {name_field: "甲"}] + rows)
    assert [record["name"] for record in answer.values()] == ["甲"] + ["名" + row["SecurityID"] for row in rows]


@pytest.mark.parametrize("kind", list(KINDS))
def test_a_later_row_missing_a_field_fails_as_a_missing_key(kind):
    rows = parsed(KINDS[kind][1])
    del rows[1]["ActualAmt"]
    with pytest.raises(TradeException) as failing:
        positions(kind, rows)
    assert str(failing.value).splitlines()[-1].endswith(": KeyError: 'ActualAmt'")


class Doubling(dict):
    """A row whose item access doubles the amounts and says what it was asked."""
    asked = []

    def __getitem__(self, key):
        Doubling.asked.append(key)
        value = super().__getitem__(key)
        return value * 2 if key == "ActualAmt" else value

    def get(self, key, default=None):
        Doubling.asked.append(key)
        return super().get(key, default)


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("subclassed", [[0], [1], [0, 1, 2]])
def test_rows_of_a_dictionary_subclass_are_read_through_their_own_item_access(kind, subclassed):
    rows = parsed(KINDS[kind][1])
    plain = positions(kind, parsed(KINDS[kind][1]))
    Doubling.asked = []
    for i in subclassed:
        rows[i] = Doubling(rows[i])
    answer = positions(kind, rows)
    for i, (symbol, record) in enumerate(answer.items()):
        assert record["amount"] == plain[symbol]["amount"] * (2 if i in subclassed else 1)
    asked = Doubling.asked
    assert asked.count("ActualAmt") == len(subclassed) and asked.count("SecurityID") == len(subclassed)
    assert all(type(key) is str for key in asked) and "NetMoney" in asked
