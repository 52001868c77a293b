"""Accounts, order routing, the saved bytes, the start-of-day snapshot, copy and the text form."""
import datetime
import math
import types
import json

import jsonpickle
import pytest

from tvquant.const import SIDE
from tvquant.events import EVENT, Event

START = datetime.date(2024, 1, 2)


def test_constructor_keeps_the_accounts_dictionary_itself(make_portfolio, stock_account):
    accounts = {"STOCK": stock_account(1000)}
    portfolio = make_portfolio(accounts, units=1000, static_unit_net_value=1)
    assert list(vars(portfolio)) == ["_start_date", "_static_unit_net_value", "_units", "_accounts",
                                     "_mixed_positions"]
    assert portfolio._accounts is accounts and portfolio.accounts is accounts
    assert portfolio._mixed_positions is None and portfolio.static_unit_net_value == 1


def test_construction_registers_the_snapshot_in_front(book_env):
    from quorvel.mod.stock.portfolio import Portfolio
    earlier = lambda event: None
    book_env.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, earlier)
    portfolio = Portfolio(START, 1.0, 100, {})
    listeners = book_env.event_bus.listeners(EVENT.PRE_BEFORE_TRADING)
    assert listeners == [portfolio._pre_before_trading, earlier]
    assert Portfolio(START, 1.0, 100, {}, False) is not None
    assert len(book_env.event_bus.listeners(EVENT.PRE_BEFORE_TRADING)) == 2


def test_a_later_registration_adds_exactly_one_listener_in_front(book_env, make_portfolio):
    portfolio = make_portfolio()
    assert book_env.event_bus.listeners(EVENT.PRE_BEFORE_TRADING) == []
    other = lambda event: None
    book_env.event_bus.add_listener(EVENT.PRE_BEFORE_TRADING, other)
    assert portfolio.register_event() is None
    assert book_env.event_bus.listeners(EVENT.PRE_BEFORE_TRADING) == [portfolio._pre_before_trading, other]
    portfolio.register_event()
    assert len(book_env.event_bus.listeners(EVENT.PRE_BEFORE_TRADING)) == 3
    assert type(portfolio).register_event.__doc__ == "\n        注册事件\n        "


def test_the_snapshot_takes_the_unit_net_value_at_pre_before_trading(book_env, stock_account, future_account):
    from quorvel.mod.stock.portfolio import Portfolio
    stock = stock_account(60, {"000001.XSHE": (10, 5.0)})
    portfolio = Portfolio(START, 1.0, 100, {"STOCK": stock, "FUTURE": future_account(30)})
    book_env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert portfolio.static_unit_net_value == 1.4
    stock._total_cash = 0
    assert portfolio.static_unit_net_value == 1.4, "the snapshot stays until the next day"
    portfolio._pre_before_trading("anything at all")
    assert portfolio.static_unit_net_value == 0.8


def test_a_failed_snapshot_keeps_the_previous_one(book_env):
    from quorvel.mod.stock.portfolio import Portfolio
    portfolio = Portfolio(START, 0.9, 0, {})
    with pytest.raises(ZeroDivisionError):
        book_env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert portfolio.static_unit_net_value == 0.9


def test_orders_go_to_the_account_of_the_instruments_type(make_portfolio, stock_account, future_account):
    stock, future = stock_account(), future_account()
    future.orders = []
    future.order = lambda *args: future.orders.append(args)
    portfolio = make_portfolio({"STOCK": stock, "FUTURE": future})
    style = object()
    assert portfolio.order("000001.XSHE", 100, style) == "order of 000001.XSHE"
    assert portfolio.order("600000.XSHG", 300, style, True) == "order of 600000.XSHG"
    assert portfolio.order(order_book_id="IF2401", quantity=-2, style=None, target=False) is None
    assert stock.orders == [("000001.XSHE", 100, style, False), ("600000.XSHG", 300, style, True)]
    assert future.orders == [("IF2401", -2, None, False)]


def test_an_order_without_an_account_of_its_type_fails_with_the_type(make_portfolio, stock_account):
    portfolio = make_portfolio({"STOCK": stock_account()})
    with pytest.raises(KeyError) as failure:
        portfolio.order("IF2401", 1, None)
    assert failure.value.args == ("FUTURE",)


def test_saved_bytes_are_jsonpickle_text_of_four_keys(make_portfolio, stock_account, future_account, book_env):
    stock = stock_account(500, {"000001.XSHE": (100, 10.0)})
    portfolio = make_portfolio({"STOCK": stock, "FUTURE": future_account(70, ["IF2401"])}, static_unit_net_value=1.0)
    saved = portfolio.get_state()
    assert type(saved) is bytes
    document = json.loads(saved.decode("utf-8"))
    assert list(document) == ["start_date", "static_unit_net_value", "units", "accounts"]
    assert document["static_unit_net_value"] == 1.0, "the morning snapshot, not today's 15.7"
    assert list(document["accounts"]) == ["STOCK", "FUTURE"]
    future_state = {"positions": {"IF2401": {"market_value": 0}}, "frozen_cash": 0, "total_cash": 70,
                    "backward_trade_set": [], "transaction_cost": 0}
    assert document["accounts"]["FUTURE"] == future_state
    assert saved == jsonpickle.dumps({"start_date": START, "static_unit_net_value": 1.0, "units": 100,
                                      "accounts": {"STOCK": stock.get_state(),
                                                   "FUTURE": future_state}}).encode("utf-8")
    assert jsonpickle.loads(saved.decode("utf-8"))["start_date"] == START


def test_an_empty_book_saves_and_restores_its_scalars_only(make_portfolio):
    saved = make_portfolio(units=250, static_unit_net_value=1.2).get_state()
    assert json.loads(saved)["accounts"] == {}
    other = make_portfolio(start_date=datetime.date(2023, 1, 1), units=1, static_unit_net_value=0)
    accounts = other.accounts
    assert other.set_state(saved) is None
    assert (other.start_date, other.units, other.static_unit_net_value) == (START, 250, 1.2)
    assert other.accounts is accounts and accounts == {}


def test_restoring_into_a_book_with_the_same_accounts(make_portfolio, stock_account, future_account, book_env,
                                                      make_trade_holding):
    stock = stock_account(500)
    make_trade_holding(stock, "000001.XSHE", 100, 10.0, 5)
    stock._backward_trade_set = {7, 8}
    source = make_portfolio({"STOCK": stock, "FUTURE": future_account(70, ["IF2401"])}, units=1000,
                            static_unit_net_value=1.05)
    target_stock, target_future = stock_account(), future_account()
    target = make_portfolio({"STOCK": target_stock, "FUTURE": target_future})
    target.set_state(source.get_state())

    assert list(target.accounts) == ["STOCK", "FUTURE"]
    assert target.accounts["STOCK"] is target_stock and target.accounts["FUTURE"] is target_future
    assert (target.start_date, target.units, target.static_unit_net_value) == (START, 1000, 1.05)
    assert target_stock.get_state() == stock.get_state()
    restored = target_stock.positions["000001.XSHE"]
    assert restored._position_days == book_env.calendar_dt and restored._avg_price == 10.05
    assert target_future.get_state() == source.accounts["FUTURE"].get_state()
    assert target_future.cash == 70 and list(target_future.positions) == ["IF2401"]


def test_a_restore_makes_missing_accounts_through_the_registry(make_portfolio, stock_account, future_account, doubles,
                                                               book_env):
    from tvquant.model import FutureAccount
    made = []

    class RecordingFutureAccount(FutureAccount):
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            super(RecordingFutureAccount, self).__init__(*args, **kwargs)

    book_env.set_account_model("FUTURE", RecordingFutureAccount)
    source = make_portfolio({"STOCK": stock_account(10), "FUTURE": future_account(70, ["IC2401", "IF2401"])})
    stock = stock_account(99)
    target = make_portfolio({"STOCK": stock})
    view = target.positions
    target.set_state(source.get_state())

    assert list(target.accounts) == ["STOCK", "FUTURE"]
    future = target.accounts["FUTURE"]
    assert type(future) is RecordingFutureAccount
    (cash, positions), keywords = made[0]
    assert len(made) == 1 and keywords == {"register_event": False}, "listeners wait for the whole state"
    assert cash == 0 and type(cash) is int
    assert positions is future.positions and positions._position_cls is doubles.FuturePosition
    assert future.cash == 70 and stock.cash == 10
    assert view.keys() == ["IC2401", "IF2401"]


def test_a_restore_builds_the_container_with_the_modules_positions(make_portfolio, stock_account, future_account,
                                                                   doubles, monkeypatch):
    from quorvel.mod.stock import portfolio
    built = []

    def positions(position_cls):
        built.append(position_cls)
        return portfolio_positions(position_cls)

    portfolio_positions = portfolio.Positions
    monkeypatch.setattr(portfolio, "Positions", positions)
    source = make_portfolio({"FUTURE": future_account(70, ["IF2401"])})
    target = make_portfolio({"STOCK": stock_account()})
    target.set_state(source.get_state())
    assert built == [doubles.FuturePosition] and target.accounts["FUTURE"].cash == 70


def test_accounts_the_state_does_not_name_keep_their_state(make_portfolio, stock_account, future_account):
    source = make_portfolio({"STOCK": stock_account(10)})
    future = future_account(70, ["IF2401"])
    kept = future.get_state()
    target = make_portfolio({"FUTURE": future, "STOCK": stock_account()})
    target.set_state(source.get_state())
    assert future.get_state() == kept and future.cash == 70
    assert list(target.accounts) == ["FUTURE", "STOCK"] and target.accounts["STOCK"].cash == 10


def _snapshot(portfolio):
    return (portfolio.start_date, portfolio.static_unit_net_value, portfolio.units, dict(portfolio.accounts),
            {name: account.get_state() for name, account in portfolio.accounts.items()})


def _future_state(cash, codes=("IF2401",)):
    return {"positions": {code: {"market_value": 0} for code in codes}, "frozen_cash": 0, "total_cash": cash,
            "backward_trade_set": [], "transaction_cost": 0}


def _saved(**changes):
    state = {"start_date": datetime.date(2020, 1, 1), "static_unit_net_value": 2.0, "units": 7,
             "accounts": {"STOCK": {"positions": {}, "frozen_cash": 0, "total_cash": 1, "backward_trade_set": [],
                                    "dividend_receivable": {}, "transaction_cost": 0, "dividend_value": 0,
                                    "dividend_stock": 0},
                          "FUTURE": _future_state(3)}}
    for key, value in changes.items():
        if value is None:
            del state[key]
        else:
            state[key] = value
    return jsonpickle.dumps(state).encode("utf-8")


@pytest.mark.parametrize("saved, error", [
    (_saved().decode("utf-8"), AttributeError),
    (b"\xff\xfe", UnicodeDecodeError),
    (b"{not json", Exception),
    (_saved(units=None), KeyError),
    (_saved(accounts=None), KeyError),
    (_saved(accounts={"FUTURE": _future_state(3), "OPTION": {}}), KeyError),
    (_saved(accounts={"FUTURE": _future_state(3), "STOCK": {"frozen_cash": 0, "total_cash": 5}}), KeyError),
    (_saved(accounts={"STOCK": {"positions": {}, "frozen_cash": 0, "total_cash": 1, "backward_trade_set": [],
                                "dividend_receivable": {}, "transaction_cost": 0, "dividend_value": 0,
                                "dividend_stock": 0},
                      "FUTURE": {"frozen_cash": 9, "positions": {}}}), KeyError),
    (_saved(units="7"), TypeError),
    (_saved(static_unit_net_value=[1.0]), TypeError),
    (_saved(start_date="2020-01-01"), TypeError),
    (_saved(accounts=[["STOCK", {}]]), TypeError),
    (jsonpickle.dumps([1, 2]).encode("utf-8"), TypeError),
], ids=["text", "not-utf8", "not-json", "no-units", "no-accounts", "unknown-type", "stock-rejects",
        "made-account-rejects", "units-text", "value-list", "date-text", "accounts-list", "not-a-dict"])
def test_a_failed_restore_leaves_the_book_as_it_was(make_portfolio, stock_account, saved, error):
    stock = stock_account(500, {"000001.XSHE": (100, 10.0)})
    stock._frozen_cash = 20
    portfolio = make_portfolio({"STOCK": stock}, units=300, static_unit_net_value=1.1)
    view = portfolio.positions
    before = _snapshot(portfolio)
    with pytest.raises(error):
        portfolio.set_state(saved)
    assert _snapshot(portfolio) == before
    assert portfolio.accounts["STOCK"] is stock and portfolio.positions is view
    assert view.keys() == ["000001.XSHE"]


def test_copy_shares_the_targets_fields(make_portfolio, stock_account, book_env):
    target = make_portfolio({"STOCK": stock_account(5)}, units=50, static_unit_net_value=1.3)
    target_view = target.positions
    target.extra = "not copied"
    portfolio = make_portfolio(units=10, start_date=datetime.date(2023, 5, 5))
    assert portfolio.copy(target) is None
    assert portfolio.accounts is target.accounts and portfolio.positions is target_view
    assert (portfolio.start_date, portfolio.units, portfolio.static_unit_net_value) == (START, 50, 1.3)
    assert not hasattr(portfolio, "extra")
    portfolio.set_state(_saved(accounts={"FUTURE": _future_state(3)}))
    assert "FUTURE" in target.accounts, "a restore of one is seen by the other"


def test_copy_from_a_target_missing_a_field_fails_after_the_fields_before_it(make_portfolio):
    import types
    portfolio = make_portfolio(units=10)
    target = types.SimpleNamespace(_start_date="s", _static_unit_net_value="v")
    with pytest.raises(AttributeError):
        portfolio.copy(target)
    assert (portfolio._start_date, portfolio._static_unit_net_value, portfolio._units) == ("s", "v", 10)


def test_text_form_lists_ten_entries(make_portfolio, stock_account, future_account, book_env):
    portfolio = make_portfolio({"STOCK": stock_account(60, {"600000.XSHG": (10, 5.0)}),
                                "FUTURE": future_account(30, ["IF2401"])})
    returns = 140.0 / 100 - 1
    assert repr(portfolio) == (
        "Portfolio({'available_cash': 90, 'frozen_cash': 0, 'returns': " + repr(returns) + ", 'market_value': 50.0, "
        "'portfolio_value': 140.0, 'starting_value': 100, 'pnl': " + repr(returns * 100) + ", "
        "'start_date': datetime.date(2024, 1, 2), 'positions': ['600000.XSHG', 'IF2401'], "
        "'datetime': datetime.datetime(2024, 1, 2, 0, 0)})")


def test_module_binds_what_it_imports_then_its_classes():
    import jsonpickle as jsonpickle_module
    from tvquant.model.positions import Positions
    from quorvel.mod.stock import portfolio
    names = [name for name in vars(portfolio) if not name.startswith("__")]
    assert names == ["six", "jsonpickle", "Environment", "DAYS_CNT", "DEFAULT_ACCOUNT_TYPE", "merge_dicts", "EVENT",
                     "Positions", "Portfolio", "MixedPositions"]
    assert portfolio.jsonpickle is jsonpickle_module and portfolio.Positions is Positions
    assert portfolio.Portfolio.__bases__ == (object,) and portfolio.MixedPositions.__bases__ == (dict,)


# ---- a saved book is read without running code ------------------------------------------------------------------

def _with_payload(payload):
    """Saved bytes whose stock account state carries `payload` (a JSON document) under an extra key."""
    document = json.loads(_saved().decode("utf-8"))
    document["accounts"]["STOCK"]["note"] = payload
    return json.dumps(document).encode("utf-8")


@pytest.mark.parametrize("payload, named", [
    ({"py/reduce": [{"py/function": "os.system"}, {"py/tuple": ["touch {marker}"]}]}, "os.system"),
    ({"py/object": "subprocess.Popen", "py/newargs": {"py/tuple": [["touch", "{marker}"]]}}, "subprocess.Popen"),
    ({"py/repr": "os/os.system('touch {marker}')"}, "py/repr"),
    ({"py/reduce": [{"py/type": "subprocess.Popen"}, {"py/tuple": [["touch", "{marker}"]]}]}, "subprocess.Popen"),
], ids=["command", "class", "evaluated-text", "class-by-reduce"])
def test_a_saved_book_naming_code_is_refused_by_name_and_runs_nothing(make_portfolio, stock_account, tmp_path,
                                                                       payload, named):
    marker = tmp_path / "marker"
    saved = _with_payload(payload).replace(b"{marker}", str(marker).encode("utf-8"))
    portfolio = make_portfolio({"STOCK": stock_account(500, {"000001.XSHE": (100, 10.0)})}, units=300)
    before = _snapshot(portfolio)
    with pytest.raises(ValueError, match=named) as refused:
        portfolio.set_state(saved)
    assert "/accounts/STOCK/note" in str(refused.value)
    assert _snapshot(portfolio) == before and not marker.exists()


def test_every_value_the_book_saves_loads_back_as_jsonpickle_reads_it(make_portfolio, stock_account, book_env,
                                                                      make_trade_holding):
    import numpy as np
    book_env.price_board.last.update({"000001.XSHE": np.float64(10.5), "600000.XSHG": 8.25})
    stock = stock_account(500)
    make_trade_holding(stock, "000001.XSHE", 100, np.float64(10.0), 5)
    make_trade_holding(stock, "600000.XSHG", 200, 8.0, np.float64(2.5))
    payable = datetime.datetime(2024, 1, 9, tzinfo=datetime.timezone.utc)
    stock._dividend_receivable["600000.XSHG"] = {"quantity": 200, "dividend_per_share": 0.1, "payable_date": payable}
    stock._backward_trade_set = {7, "EX-8"}
    saved = make_portfolio({"STOCK": stock}, units=1000, static_unit_net_value=np.float64(1.05)).get_state()
    target_stock = stock_account()
    target = make_portfolio({"STOCK": target_stock})
    target.set_state(saved)
    expected = jsonpickle.loads(saved.decode("utf-8"))
    restored, written = target_stock.get_state(), expected["accounts"]["STOCK"]
    # The applied trade ids are a set saved as a list: their order carries nothing.
    assert set(restored.pop("backward_trade_set")) == set(written.pop("backward_trade_set")) == {7, "EX-8"}
    assert restored == written
    assert type(target_stock.positions["000001.XSHE"]._avg_price) is np.float64
    days = [holding._position_days for holding in target_stock.positions.values()]
    assert days[0] == book_env.calendar_dt and days[0] is days[1], "a value saved once per book is one object again"
    assert (target.start_date, target.units, target.static_unit_net_value) == (START, 1000, 1.05)


# ---- listeners of accounts a restore makes --------------------------------------------------------------------

@pytest.fixture
def listening_future_account(book_env):
    """The engine's futures account model, registering a TRADE listener as an account that books fills does."""
    from tvquant.model import FutureAccount

    class ListeningFutureAccount(FutureAccount):
        def register_event(self):
            book_env.event_bus.add_listener(EVENT.TRADE, self.apply_trade)

        def apply_trade(self, event):
            pass

    book_env.set_account_model("FUTURE", ListeningFutureAccount)
    return ListeningFutureAccount


def test_a_failed_restore_leaves_no_listener_of_an_account_it_made(make_portfolio, stock_account, book_env,
                                                                    listening_future_account):
    portfolio = make_portfolio({"STOCK": stock_account(500)})
    refused = _saved(accounts={"FUTURE": _future_state(3), "STOCK": {"frozen_cash": 0, "total_cash": 5}})
    with pytest.raises(KeyError):
        portfolio.set_state(refused)
    assert list(portfolio.accounts) == ["STOCK"] and book_env.event_bus.listeners(EVENT.TRADE) == []


def test_an_accepted_restore_registers_the_made_accounts_listeners_once(make_portfolio, stock_account, book_env,
                                                                         listening_future_account):
    portfolio = make_portfolio({"STOCK": stock_account(500)})
    portfolio.set_state(_saved())
    future = portfolio.accounts["FUTURE"]
    assert type(future) is listening_future_account and future.cash == 3
    assert book_env.event_bus.listeners(EVENT.TRADE) == [future.apply_trade]


# ---- a fill after a restart ---------------------------------------------------------------------------------------

BOOK_PROCESS = """
import sys, types
from tvquant.const import POSITION_EFFECT, SIDE
from tvquant.events import EVENT, Event
from tvquant.model.positions import Positions
from tvquant.testing import install_environment
from quorvel.mod.stock.account_model.equity_account import EquityAccount
from quorvel.mod.stock.model import Instrument
from quorvel.mod.stock.portfolio import Portfolio
from quorvel.mod.stock.position_model.equity_holding import EquityHolding
from quorvel.mod.stock.trade import Trade

env = install_environment(instruments=[Instrument({"order_book_id": "000001.XSHE", "symbol": "A", "type": "stock"})])
env.price_board.last["000001.XSHE"] = 10.0
account = EquityAccount(100000, Positions(EquityHolding))
portfolio = Portfolio(env.calendar_dt.date(), 1.0, 100000, {"STOCK": account})
path = sys.argv[1]
if sys.argv[2] == "restore":
    with open(path, "rb") as saved:
        portfolio.set_state(saved.read())

def buy(quantity):
    trade = Trade.__from_create__(1, 10.0, quantity, SIDE.BUY, POSITION_EFFECT.OPEN, "000001.XSHE")
    env.event_bus.publish_event(Event(EVENT.TRADE, account=account, trade=trade, order=None))
    return trade.exec_id

new_id = buy(300)
with open(path, "wb") as saved:
    saved.write(portfolio.get_state())
print(new_id, account.positions["000001.XSHE"].quantity)
"""


def test_a_fill_after_a_restart_is_booked_not_taken_for_a_restored_one(run_python, tmp_path):
    script = tmp_path / "book.py"
    script.write_text(BOOK_PROCESS, encoding="utf-8")
    saved = str(tmp_path / "portfolio.bin")
    first = run_python("import runpy, sys; sys.argv = ['book', {!r}, 'new']; runpy.run_path({!r})".format(
        saved, str(script)))
    second = run_python("import runpy, sys; sys.argv = ['book', {!r}, 'restore']; runpy.run_path({!r})".format(
        saved, str(script)))
    first_id, first_quantity = first.stdout.split()
    second_id, second_quantity = second.stdout.split()
    assert (first_quantity, second_quantity) == ("300", "600")
    assert int(second_id) > int(first_id)



# (the stock account's own cash is refused by the account's restore: test_saved_states)
@pytest.mark.parametrize("changes, key", [
    ({"units": float("nan")}, "units"),
    ({"static_unit_net_value": float("inf")}, "static_unit_net_value"),
    ({"units": float("-inf")}, "units"),
], ids=["units", "unit-net-value", "negative-infinite-units"])
def test_a_book_whose_value_is_not_finite_is_refused_by_field(make_portfolio, stock_account, changes, key):
    stock = stock_account(500, {"000001.XSHE": (100, 10.0)})
    portfolio = make_portfolio({"STOCK": stock}, units=300, static_unit_net_value=1.1)
    before = _snapshot(portfolio)
    with pytest.raises(ValueError, match="'{}' holds (nan|inf|-inf), not a finite number".format(key)):
        portfolio.set_state(_saved(**changes))
    assert _snapshot(portfolio) == before


def test_a_day_begun_while_a_held_stock_has_no_price_keeps_the_last_known_base(book_env, stock_account,
                                                                                   make_portfolio):
    """A suspended stock, or a day outside the store: the board has no price, so the book's value is not known;
    the day's base stays the last one known, and the saved book restores."""
    book_env.price_board = types.SimpleNamespace(get_last_price=lambda code: float("nan"))
    stock = stock_account(60, {"000001.XSHE": (10, 5.0)})
    portfolio = make_portfolio({"STOCK": stock}, units=100, static_unit_net_value=1.0, register_event=True)
    book_env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert portfolio.static_unit_net_value == 1.1
    stock.positions["000001.XSHE"]._last_price = float("nan")  # cleared for the day, and no bar came
    assert math.isnan(portfolio.unit_net_value)
    book_env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert portfolio.static_unit_net_value == 1.1
    saved = portfolio.get_state()
    assert json.loads(saved)["static_unit_net_value"] == 1.1
    restored = make_portfolio({"STOCK": stock_account()}, register_event=False)
    restored.set_state(saved)
    assert restored.static_unit_net_value == 1.1
    (price,) = [h.get_state()["last_price"] for h in restored.accounts["STOCK"].positions.values()]
    assert math.isnan(price)  # still no price known: the board is asked again when it has one
