"""Stock account: construction, listeners, text form, state and value properties."""

import math

import pytest

from tvquant.events import EVENT


@pytest.fixture
def EquityAccount(account_env):
    from quorvel.mod.stock.account_model.equity_account import EquityAccount
    return EquityAccount


class TestConstruction:
    def test_fields_and_class_attributes(self, make_account, EquityAccount):
        account = make_account(500)
        assert account._total_cash == 500 and account._frozen_cash == 0 and account._transaction_cost == 0
        assert account._dividend_receivable == {}
        for field in ("_dividend_value", "_dividend_stock", "_max_profit_rate"):
            assert getattr(account, field) == 0 and type(getattr(account, field)) is int
        assert EquityAccount.__abandon_properties__ == []
        assert EquityAccount.AGGRESSIVE_UPDATE_LAST_PRICE is True
        assert account.type == "STOCK"

    def test_each_account_gets_its_own_trade_set(self, make_account):
        first, second = make_account(), make_account()
        assert first._backward_trade_set == set()
        assert first._backward_trade_set is not second._backward_trade_set

    def test_given_receivables_are_kept_and_an_empty_one_is_replaced(self, make_account):
        receivable = {"A": {"quantity": 1, "dividend_per_share": 2, "payable_date": None}}
        assert make_account(dividend_receivable=receivable)._dividend_receivable is receivable
        empty = {}
        assert make_account(dividend_receivable=empty)._dividend_receivable is not empty

    def test_arguments_by_name(self, account_env, holding_cls, EquityAccount):
        from tvquant.model.positions import Positions
        trades = {7}
        account = EquityAccount(total_cash=10, positions=Positions(holding_cls), backward_trade_set=trades,
                                register_event=False)
        assert account._backward_trade_set is trades
        assert account_env.event_bus.listeners(EVENT.TRADE) == []


class TestListeners:
    ORDER = [
        (EVENT.TRADE, "_on_trade"), (EVENT.ORDER_PENDING_NEW, "_on_order_pending_new"),
        (EVENT.ORDER_CREATION_REJECT, "_on_order_unsolicited_update"),
        (EVENT.ORDER_UNSOLICITED_UPDATE, "_on_order_unsolicited_update"),
        (EVENT.ORDER_CANCELLATION_PASS, "_on_order_unsolicited_update"),
        (EVENT.BEFORE_TRADING, "_before_trading"), (EVENT.POST_BEFORE_TRADING, "_update_last_price"),
        (EVENT.SETTLEMENT, "_on_settlement"), (EVENT.SPLIT_AND_DIVIDEND, "_on_dividend_split"),
        (EVENT.BAR, "_update_last_price"), (EVENT.TICK, "_update_last_price"),
    ]

    def test_eleven_listeners_appended_in_order(self, account_env, make_account):
        calls = []
        original = account_env.event_bus.add_listener
        account_env.event_bus.add_listener = lambda t, h: (calls.append((t, h.__name__)), original(t, h))
        earlier = object()
        original(EVENT.TRADE, earlier)
        account = make_account()
        assert calls == self.ORDER
        listeners = account_env.event_bus.listeners(EVENT.TRADE)
        assert listeners[0] is earlier and listeners[1] == account._on_trade

    def test_without_aggressive_refresh_no_bar_or_tick_listener(self, account_env, make_account, EquityAccount,
                                                                holding_cls):
        from tvquant.model.positions import Positions
        account = EquityAccount(0, Positions(holding_cls), register_event=False)
        account.AGGRESSIVE_UPDATE_LAST_PRICE = False
        account.register_event()
        assert account_env.event_bus.listeners(EVENT.BAR) == []
        assert account_env.event_bus.listeners(EVENT.TICK) == []
        assert len(account_env.event_bus.listeners(EVENT.SETTLEMENT)) == 1


class TestTextForm:
    def test_seven_keys_in_order(self, make_account, kit):
        account = make_account(1000)
        kit.hold(account, "600000.SH", 100, avg_price=8.0, last_price=10.0)
        text = repr(account)
        assert text.startswith("EquityAccount({'available_cash': 1000, 'frozen_cash': 0, 'market_value': 1000.0, "
                               "'total_value': 2000.0, 'transaction_cost': 0, 'positions': ")
        assert text.endswith(", 'pnl': 200.0})")


class TestState:
    def test_round_trip_onto_a_fresh_account(self, make_account, kit):
        account = make_account(1000)
        kit.hold(account, "600000.SH", 100, avg_price=8.0, last_price=10.0)
        kit.hold(account, "000001.SZ", 200, avg_price=5.0, last_price=6.0)
        account._frozen_cash = 50
        account._backward_trade_set.update({1, 2})
        account._dividend_receivable["600000.SH"] = {"quantity": 100, "dividend_per_share": 0.5,
                                                     "payable_date": None}
        account._transaction_cost = 3
        account._dividend_value = 4
        account._dividend_stock = 5
        account._max_profit_rate = 0.25
        state = account.get_state()
        assert list(state) == ["positions", "frozen_cash", "total_cash", "backward_trade_set",
                               "dividend_receivable", "transaction_cost", "dividend_value", "dividend_stock",
                               "max_profit_rate"]
        assert sorted(state["backward_trade_set"]) == [1, 2] and isinstance(state["backward_trade_set"], list)
        assert list(state["positions"]) == ["600000.SH", "000001.SZ"]

        fresh = make_account(0)
        kit.hold(fresh, "600001.SH", 7)
        fresh.set_state(state)
        assert fresh.get_state() == state
        assert list(fresh._positions) == ["600000.SH", "000001.SZ"]
        assert fresh._backward_trade_set == {1, 2}
        assert fresh._dividend_receivable is state["dividend_receivable"]

    def test_duplicate_trade_ids_become_one_and_missing_max_profit_rate_keeps_the_old(self, make_account):
        account = make_account()
        account._max_profit_rate = 0.3
        state = make_account(0).get_state()
        state["backward_trade_set"] = [5, 5]
        del state["max_profit_rate"]
        account.set_state(state)
        assert account._backward_trade_set == {5}
        assert account._max_profit_rate == 0.3

    @pytest.mark.parametrize("missing", ["positions", "frozen_cash", "total_cash", "backward_trade_set",
                                         "dividend_receivable", "transaction_cost", "dividend_value",
                                         "dividend_stock"])
    def test_a_missing_key_fails_before_anything_changes(self, make_account, kit, missing):
        account = make_account(1000)
        kit.hold(account, "600000.SH", 100)
        before = account.get_state()
        state = make_account(5).get_state()
        del state[missing]
        with pytest.raises(KeyError, match=missing):
            account.set_state(state)
        assert account.get_state() == before

    @pytest.mark.parametrize("broken, error", [
        ({"order_book_id": "other", "quantity": 1, "avg_price": 1, "non_closable": 0, "frozen": 0,
          "transaction_cost": 0}, AssertionError),
        ({"order_book_id": "600000.SH", "quantity": 1, "avg_price": 1, "non_closable": 0, "frozen": 0}, KeyError),
    ])
    def test_a_broken_holding_state_fails_before_anything_changes(self, make_account, kit, broken, error):
        account = make_account(1000)
        kit.hold(account, "000001.SZ", 100)
        before = account.get_state()
        state = make_account(5).get_state()
        state["positions"] = {"600000.SH": broken}
        with pytest.raises(error):
            account.set_state(state)
        assert account.get_state() == before


class TestValues:
    def test_no_holdings(self, make_account):
        account = make_account(1000)
        assert account.pnl == 0 and account.profit_rate == 0 and account.draw_down == 0
        assert account.returns == 0.0 and type(account.returns) is float
        account._dividend_receivable["X"] = {"quantity": 10, "dividend_per_share": 0.5, "payable_date": None}
        assert account.total_value == 1005.0
        assert account.dividend_receivable == 5.0

    def test_no_receivables_is_integer_zero(self, make_account):
        assert type(make_account().dividend_receivable) is int

    def test_pnl_profit_rate_and_returns(self, make_account, kit):
        account = make_account(1000)
        kit.hold(account, "600000.SH", 100, avg_price=8.0, last_price=10.0)
        kit.hold(account, "000001.SZ", 100, avg_price=5.0, last_price=4.0)
        assert account.pnl == 100.0
        assert account.profit_rate == 100.0 / 1300.0
        assert account.returns == 100.0 / 1000000
        assert account.available_cash == 1000
        assert account.total_value == 2400.0

    def test_zero_cost_gives_zero_profit_rate(self, make_account, kit):
        account = make_account()
        kit.hold(account, "600000.SH", 100, avg_price=0, last_price=10.0)
        assert account.pnl == 1000.0
        assert account.profit_rate == 0

    @pytest.mark.parametrize("profit_rate, expected", [(0.21, 0.1), (-0.12, 0.2)])
    def test_draw_down(self, make_account, kit, profit_rate, expected):
        account = make_account()
        account._max_profit_rate = 0.1
        kit.hold(account, "600000.SH", 100, avg_price=10.0, last_price=10.0 * (1 + profit_rate))
        assert math.isclose(account.draw_down, expected)

    def test_available_cash_keeps_frozen_cash(self, make_account, kit):
        account = make_account(1000)
        kit.publish(EVENT.ORDER_PENDING_NEW, account=account, order=kit.order(quantity=10, frozen_price=10.0))
        assert account._frozen_cash == 100.0
        assert account.available_cash == 1000

    @pytest.mark.parametrize("accounts, expected", [({"STOCK": 0}, 0), ({"STOCK": 2000.9}, 0.05)])
    def test_returns_against_the_configured_cash(self, account_env, make_account, kit, accounts, expected):
        account_env.config.base.accounts = accounts
        account = make_account()
        kit.hold(account, "600000.SH", 10, avg_price=0.0, last_price=10.0)
        assert account.returns == expected

    def test_returns_without_a_stock_entry_fails(self, account_env, make_account):
        account_env.config.base.accounts = {"FUTURE": 10}
        with pytest.raises(TypeError):
            make_account().returns


def test_round_trip_with_the_system_holdings(account_env, EquityAccount):
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    from tvquant.model.positions import Positions
    account = EquityAccount(1000, Positions(EquityHolding))
    account.set_holding_stocks("600000.SH", 300, 9.5, 10.0)
    account._dividend_receivable["600000.SH"] = {"quantity": 300, "dividend_per_share": 0.1, "payable_date": None}
    state = account.get_state()
    fresh = EquityAccount(0, Positions(EquityHolding))
    fresh.set_state(state)
    assert fresh.get_state() == state
    holding = fresh._positions.get("600000.SH")
    assert type(holding) is EquityHolding and holding.quantity == 300 and holding.last_price == 10.0
    assert fresh.total_value == 300 * 10.0 + 1000 + 30.0


MISMATCHED_HOLDING_UNDER_O = """
import sys
from tvquant.model.positions import Positions
from tvquant.testing import install_environment
from quorvel.mod.stock.account_model.equity_account import EquityAccount
from quorvel.mod.stock.position_model.equity_holding import EquityHolding
assert sys.flags.optimize == 1
install_environment()
account = EquityAccount(1000, Positions(EquityHolding), register_event=False)
before = account.get_state()
state = EquityAccount(5, Positions(EquityHolding), register_event=False).get_state()
state["frozen_cash"] = 7
state["positions"] = {"600000.SH": dict(EquityHolding("000001.SZ").get_state(), quantity=100)}
try:
    account.set_state(state)
except AssertionError as error:
    print("refused", error.args, account.get_state() == before, account._total_cash, account._frozen_cash)
"""


def test_a_holding_filed_under_another_code_is_refused_under_python_o_too(run_python):
    result = run_python(MISMATCHED_HOLDING_UNDER_O, env={"PYTHONOPTIMIZE": "1"})
    assert result.stdout.split() == ["refused", "()", "True", "1000", "0"]
