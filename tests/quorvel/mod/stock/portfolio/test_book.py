"""Accounts, order routing, the saved bytes, the start-of-day snapshot, copy and the text form."""
import datetime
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
    assert len(made) == 1 and keywords == {}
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
], ids=["text", "not-utf8", "not-json", "no-units", "no-accounts", "unknown-type", "stock-rejects",
        "made-account-rejects"])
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
