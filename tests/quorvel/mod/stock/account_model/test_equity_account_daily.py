"""Stock account: last prices through the day and the daily settlement with delisting."""

import datetime
import math

import pytest

from tvquant.events import EVENT

NaN = float("nan")


@pytest.fixture
def account(make_account):
    return make_account(1000)


def settle(kit):
    return kit.publish(EVENT.SETTLEMENT)


class TestLastPrices:
    @pytest.mark.parametrize("event_type, expected", [
        (EVENT.BEFORE_TRADING, 9.0), (EVENT.BAR, 9.5), (EVENT.TICK, 9.5), (EVENT.POST_BEFORE_TRADING, 9.5)])
    def test_every_holding_is_refreshed_by_the_days_events(self, account_env, account, kit, event_type, expected):
        account_env.price_board.close = {"600000.SH": 9.0, "000001.SZ": 9.0}
        account_env.price_board.last = {"600000.SH": 9.5, "000001.SZ": 9.5}
        holdings = [kit.hold(account, "600000.SH", 100, last_price=1.0), kit.hold(account, "000001.SZ", 5)]
        kit.publish(event_type)
        for holding in holdings:
            assert holding.calls == [("update_last_price", event_type)]
            assert holding.last_price == expected

    def test_before_trading_refreshes_like_the_price_update(self, account_env, account, kit):
        holding = kit.hold(account, "600000.SH", 100)
        account._before_trading(type("E", (), {"event_type": EVENT.BEFORE_TRADING})())
        assert holding.calls == [("update_last_price", EVENT.BEFORE_TRADING)]


class TestLastPricesOfTheSystemsHoldings:
    """Stock holdings of the system beside ones that refresh their own way, in one account."""

    @pytest.fixture
    def mixed(self, account_env):
        from quorvel.mod.stock.account_model.equity_account import EquityAccount
        from quorvel.mod.stock.position_model.equity_holding import EquityHolding
        from tvquant.model.positions import Positions

        calls = []

        class OwnRefresh(EquityHolding):
            def update_last_price(self, event=None):
                calls.append((self.order_book_id, event.event_type))
                super().update_last_price(event)

        account = EquityAccount(1000, Positions(EquityHolding), register_event=False)
        positions = account._positions._positions
        for code, cls in (("600000.SH", EquityHolding), ("000001.SZ", OwnRefresh), ("113001.SH", EquityHolding)):
            positions[code] = holding = cls(code)
            holding._quantity, holding._last_price = 100, 1.0
        shadowed = positions["113001.SH"]
        shadowed.update_last_price = lambda event=None: calls.append(("113001.SH", "own attribute"))
        return account, calls

    @pytest.mark.parametrize("event_type, expected", [
        (EVENT.BAR, 9.5), (EVENT.TICK, 9.5), (EVENT.SETTLEMENT, 9.0), (EVENT.BEFORE_TRADING, 9.0),
        (EVENT.POST_BEFORE_TRADING, NaN)])
    def test_each_holding_takes_the_events_price(self, account_env, mixed, event_type, expected):
        from tvquant.events import Event
        account, calls = mixed
        account_env.price_board.close = {"600000.SH": 9.0, "000001.SZ": 9.0, "113001.SH": 9.0}
        account_env.price_board.last = {"600000.SH": 9.5, "000001.SZ": 9.5, "113001.SH": 9.5}
        account._update_last_price(Event(event_type))
        stored = [h._last_price for h in account._positions.values()]
        assert stored[:2] == pytest.approx([expected] * 2, nan_ok=True) and stored[2] == 1.0
        assert calls == [("000001.SZ", event_type), ("113001.SH", "own attribute")]
        remembered = {} if math.isnan(expected) else {"600000.SH": expected, "000001.SZ": expected}
        assert account._last_valid_prices == dict(remembered, **{"113001.SH": 1.0})

    def test_each_refresh_asks_the_environment_again(self, account_env, mixed):
        from tvquant.events import Event
        from tvquant.testing import FakePriceBoard
        account, _ = mixed
        account_env.price_board.last = {"600000.SH": 9.5, "000001.SZ": 9.5}
        account._update_last_price(Event(EVENT.BAR))
        account_env.price_board = FakePriceBoard(last={"600000.SH": 7.25, "000001.SZ": 7.5})
        account._update_last_price(Event(EVENT.BAR))
        assert [h._last_price for h in account._positions.values()] == [7.25, 7.5, 1.0]

    def test_without_an_environment_the_first_holding_raises(self, mixed):
        from tvquant.environment import Environment
        from tvquant.events import Event
        account, calls = mixed
        kept = Environment.get_instance()
        Environment.del_instance()
        try:
            with pytest.raises(AttributeError, match="price_board"):
                account._update_last_price(Event(EVENT.BAR))
        finally:
            Environment._env = kept
        assert calls == [] and [h._last_price for h in account._positions.values()] == [1.0] * 3


class TestSettlement:
    def test_settles_holdings_and_clears_the_days_tallies(self, account_env, account, kit):
        account_env.price_board.close = {"600000.SH": 11.0}
        kept = kit.hold(account, "600000.SH", 100, avg_price=10.0)
        kit.hold(account, "000001.SZ", 0)
        account._transaction_cost = 7.5
        trade_ids = account._backward_trade_set
        trade_ids.update({1, 2})
        settle(kit)
        assert list(account._positions) == ["600000.SH"]
        assert kept.calls == [("update_last_price", EVENT.SETTLEMENT), ("apply_settlement",)]
        assert account._transaction_cost == 0 and type(account._transaction_cost) is int
        assert account._backward_trade_set is trade_ids and trade_ids == set()
        assert account._max_profit_rate == pytest.approx(0.1)

    @pytest.mark.parametrize("stored, rate, expected", [(0.5, 0.1, 0.5), (0.1, 0.1, 0.1), (0.0, 0.2, 0.2),
                                                        (NaN, 0.2, 0.2)])
    def test_highest_profit_rate(self, account_env, account, kit, stored, rate, expected):
        account_env.price_board.close = {"600000.SH": 10.0 * (1 + rate)}
        kit.hold(account, "600000.SH", 100, avg_price=10.0)
        account._max_profit_rate = stored
        settle(kit)
        assert account._max_profit_rate == pytest.approx(expected)

    def test_a_nan_profit_rate_is_stored(self, account, kit):
        kit.hold(account, "600000.SH", 100, avg_price=NaN, last_price=10.0)
        account._positions.get("600000.SH")._transaction_cost = NaN
        settle(kit)
        assert math.isnan(account._max_profit_rate)

    def test_daily_value_rows_use_the_calendar_date(self, account_env, account, kit):
        account_env.calendar_dt = datetime.datetime(2024, 1, 5, 23, 0)
        account_env.trading_dt = datetime.datetime(2024, 1, 8, 9, 0)
        settle(kit)
        account._total_cash = 1500
        account_env.calendar_dt = datetime.datetime(2024, 1, 8, 15, 0)
        settle(kit)
        assert account_env.broker.all_assers == [("20240105", 1000), ("20240108", 1500)]


class FailingNumber:
    """A price whose conversion to a float raises `error`."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error("while converting")


class FailingLookup:
    """A price whose attributes cannot even be looked up: every lookup raises `error`."""

    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        raise self.error("while converting")


class TestDelisting:
    @pytest.fixture
    def delisted_day(self, account_env):
        account_env.trading_dt = account_env.calendar_dt = datetime.datetime(2024, 1, 3, 15, 0)
        return account_env

    def test_a_delisted_holding_is_paid_out_and_removed(self, delisted_day, account, kit, recorded_logs):
        delisted_day.price_board.close = {"600001.SH": 2.5}
        holding = kit.hold(account, "600001.SH", 300)
        settle(kit)
        assert account._total_cash == 1750.0
        assert "600001.SH" not in account._positions
        assert ("apply_settlement",) not in holding.calls
        assert recorded_logs.user_system_log.messages("warning") == [
            "600001.SH is expired, close all positions by system"]

    def test_an_empty_delisted_holding_goes_silently(self, delisted_day, account, kit, recorded_logs):
        kit.hold(account, "600001.SH", 0)
        settle(kit)
        assert account._total_cash == 1000 and len(account._positions) == 0
        assert recorded_logs.user_system_log.messages() == []

    def test_no_cash_back_when_the_holding_class_says_so(self, delisted_day, account, kit, recorded_logs):
        delisted_day.price_board.close = {"600001.SH": 2.5}
        holding = kit.hold(account, "600001.SH", 300)
        type(holding).cash_return_by_stock_delisted = False
        settle(kit)
        assert account._total_cash == 1000 and len(account._positions) == 0
        assert len(recorded_logs.user_system_log.messages("warning")) == 1

    def test_without_a_price_the_last_valid_price_is_credited(self, delisted_day, account, kit, recorded_logs):
        holding = kit.hold(account, "600001.SH", 300, avg_price=3.0)
        delisted_day.price_board.last = {"600001.SH": 2.4}
        kit.publish(EVENT.BAR)
        delisted_day.price_board.last = {}
        kit.publish(EVENT.POST_BEFORE_TRADING)
        assert math.isnan(holding.market_value)
        settle(kit)
        assert account._total_cash == 1000 + 300 * 2.4
        warnings = recorded_logs.user_system_log.messages("warning")
        assert len(warnings) == 2 and "2.4" in warnings[0]
        assert warnings[1] == "600001.SH is expired, close all positions by system"

    @pytest.mark.parametrize("error", [ValueError, TypeError, ArithmeticError])
    @pytest.mark.parametrize("failing", [FailingNumber, FailingLookup])
    def test_a_last_valid_price_that_fails_as_a_number_gives_way_to_the_average_price(self, delisted_day, account,
                                                                                        kit, failing, error):
        kit.hold(account, "600001.SH", 300, avg_price=3.0)
        account._last_valid_prices = {"600001.SH": failing(error)}
        settle(kit)
        assert account._total_cash == 1000 + 300 * 3.0 and len(account._positions) == 0

    @pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError])
    @pytest.mark.parametrize("failing", [FailingNumber, FailingLookup])
    def test_an_interrupt_reading_the_last_valid_price_is_not_taken_for_no_number(self, delisted_day, account, kit,
                                                                                   failing, error):
        kit.hold(account, "600001.SH", 300, avg_price=3.0)
        account._last_valid_prices = {"600001.SH": failing(error)}
        with pytest.raises(error, match="^while converting$"):
            settle(kit)
        assert account._total_cash == 1000 and "600001.SH" in account._positions

    def test_never_priced_falls_back_to_the_average_price(self, delisted_day, account, kit):
        kit.hold(account, "600001.SH", 300, avg_price=3.0)
        settle(kit)
        assert account._total_cash == 1900.0
        assert not math.isnan(account.total_value)
