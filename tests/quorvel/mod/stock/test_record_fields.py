"""Records keep their hot fields inside the object: still read, written, copied and pickled as attributes."""
import copy
import datetime
import pickle

import pytest

from tvquant.const import POSITION_EFFECT, SIDE


def _order():
    from quorvel.mod.stock.order import Order
    order = Order.__from_create__("000001.XSHE", 300, SIDE.BUY, None, POSITION_EFFECT.OPEN)
    order.set_frozen_price(10.5)
    return order


def _trade():
    from quorvel.mod.stock.trade import Trade
    return Trade.__from_create__(7, 10.5, 300, SIDE.BUY, POSITION_EFFECT.OPEN, "000001.XSHE", commission=5.0,
                                 tax=1.5, frozen_price=10.5)


RECORDS = {
    "order": (_order, "_quantity", "quantity", ["_order_id", "_quantity", "_frozen_price", "_status", "_side"]),
    "trade": (_trade, "_amount", "last_quantity", ["_trade_id", "_price", "_amount", "_commission", "_side"]),
}


@pytest.fixture
def record_env(make_env, make_instrument):
    env = make_env(instruments=[make_instrument("000001.XSHE")])
    env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 2, 10, 0)
    return env


@pytest.mark.parametrize("kind", RECORDS)
@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, lambda r: pickle.loads(pickle.dumps(r))],
                         ids=["copy", "deepcopy", "pickle"])
def test_copies_keep_every_field(record_env, kind, duplicate):
    make, _, _, fields = RECORDS[kind]
    record = make()
    record.extra_note = "kept"  # the instance dictionary travels too
    again = duplicate(record)
    assert type(again) is type(record) and again is not record
    assert [getattr(again, name) for name in fields] == [getattr(record, name) for name in fields]
    assert again.extra_note == "kept"


@pytest.mark.parametrize("kind", RECORDS)
def test_a_field_set_from_python_is_what_the_record_reads(record_env, kind):
    make, field, prop, _ = RECORDS[kind]
    record = make()
    setattr(record, field, 1234)
    assert getattr(record, prop) == 1234 and getattr(record, field) == 1234


@pytest.mark.parametrize("kind", RECORDS)
def test_a_subclass_that_overrides_a_field_is_read_through_its_override(record_env, kind):
    make, field, prop, _ = RECORDS[kind]
    base = type(make())
    # The override only answers: the record's own code must read through it.
    subclass = type("Shadowed", (base,), {field: property(lambda self: 42, lambda self, value: None)})
    record = subclass()
    assert getattr(record, prop) == 42
