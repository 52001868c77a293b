import datetime
import math

import pytest

from tvquant.environment import Environment
from tvquant.model import BaseAccount, BasePosition, Positions


class Holding(BasePosition):
    def __init__(self, order_book_id):
        super(Holding, self).__init__(order_book_id)
        self.quantity = 0
        self.market_value = 0


@pytest.fixture
def positions():
    return Positions(Holding)


class TestPositions:
    def test_get_or_create_makes_one_holding_per_code(self, positions):
        first = positions.get_or_create("A")
        assert isinstance(first, Holding) and first.order_book_id == "A"
        assert positions.get_or_create("A") is first
        assert len(positions) == 1

    def test_lookups_that_do_not_create(self, positions):
        assert positions.get("A") is None
        assert positions.get("A", "none") == "none"
        assert "A" not in positions and len(positions) == 0

    def test_indexing_a_missing_code_gives_an_empty_unstored_holding(self, positions):
        holding = positions["B"]
        assert holding.order_book_id == "B" and holding.quantity == 0
        assert "B" not in positions
        stored = positions.get_or_create("B")
        assert positions["B"] is stored

    def test_iteration_and_views_follow_insertion_order(self, positions):
        for code in ["C", "A", "B"]:
            positions.get_or_create(code)
        assert list(positions) == ["C", "A", "B"]
        assert list(positions.keys()) == ["C", "A", "B"]
        assert [h.order_book_id for h in positions.values()] == ["C", "A", "B"]
        assert [(k, v.order_book_id) for k, v in positions.items()] == [("C", "C"), ("A", "A"), ("B", "B")]

    def test_removal_by_pop_del_and_clear(self, positions):
        for code in ["A", "B", "C"]:
            positions.get_or_create(code)
        held = positions.get("A")
        assert positions.pop("A", None) is held
        assert positions.pop("A", None) is None
        with pytest.raises(KeyError):
            positions.pop("A")
        del positions["B"]
        assert list(positions) == ["C"]
        positions.clear()
        assert len(positions) == 0

    def test_deleting_while_iterating_codes_is_safe(self, positions):
        for code in ["A", "B", "C"]:
            positions.get_or_create(code)
        for code in positions:
            if code != "B":
                del positions[code]
        assert list(positions) == ["B"]


class TestBasePosition:
    def test_without_a_run_there_is_no_instrument_and_no_price(self):
        Environment.del_instance()
        position = BasePosition("000001.XSHE")
        assert position.order_book_id == "000001.XSHE" and position._order_book_id == "000001.XSHE"
        assert position._instrument is None and position._env is None
        assert math.isnan(position._last_price) and math.isnan(position.NaN)

    def test_in_a_run_the_instrument_comes_from_the_environment(self, env, make_instrument):
        instrument = make_instrument("000001.XSHE")
        env.data_proxy.add_instrument(instrument)
        position = BasePosition("000001.XSHE")
        assert position._instrument is instrument and position._env is env

    @pytest.mark.parametrize("de_listed_date, today, expected", [
        ("2024-01-10", datetime.datetime(2024, 1, 9, 15), False),
        ("2024-01-10", datetime.datetime(2024, 1, 10, 9, 31), True),
        ("2024-01-10", datetime.datetime(2024, 1, 11), True),
        ("0000-00-00", datetime.datetime(2024, 1, 11), False),
        (None, datetime.datetime(2024, 1, 11), False),
    ])
    def test_is_de_listed_compares_the_delisting_day_with_the_trading_day(
            self, env, make_instrument, de_listed_date, today, expected):
        env.data_proxy.add_instrument(make_instrument("X", de_listed_date=de_listed_date))
        env.trading_dt = today
        assert BasePosition("X").is_de_listed() is expected

    def test_unknown_instrument_is_not_delisted(self, env):
        assert BasePosition("UNKNOWN").is_de_listed() is False


class RegisteringAccount(BaseAccount):
    def register_event(self):
        self.registered = getattr(self, "registered", 0) + 1


class TestBaseAccount:
    def test_constructor_sets_the_fields(self, positions):
        trades = {"t1"}
        account = BaseAccount(1000, positions, trades, register_event=False)
        assert account._total_cash == 1000 and account._frozen_cash == 0
        assert account._positions is positions and account.positions is positions
        assert account._backward_trade_set is trades
        assert account._transaction_cost == 0 and account.transaction_cost == 0

    def test_each_account_gets_its_own_trade_set_by_default(self, positions):
        a, b = BaseAccount(0, positions), BaseAccount(0, Positions(Holding))
        a._backward_trade_set.add("t")
        assert b._backward_trade_set == set()

    @pytest.mark.parametrize("flag, calls", [(True, 1), (False, 0)])
    def test_register_event_is_called_when_asked(self, positions, flag, calls):
        account = RegisteringAccount(0, positions, set(), flag)
        assert getattr(account, "registered", 0) == calls

    def test_values_follow_the_fields_and_holdings(self, positions):
        account = BaseAccount(1000, positions, register_event=False)
        positions.get_or_create("A").market_value = 300
        positions.get_or_create("B").market_value = 200.5
        account._frozen_cash = 100
        assert account.market_value == 500.5
        assert account.cash == 900 and account.frozen_cash == 100
        assert account.total_value == 1500.5

    def test_no_holdings_have_zero_market_value(self, positions):
        assert BaseAccount(10, positions, register_event=False).market_value == 0
