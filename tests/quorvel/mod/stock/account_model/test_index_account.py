"""Benchmark account: buys the benchmark once with all its cash, then holds."""

import types

import pytest

from tvquant.events import EVENT

NaN = float("nan")


@pytest.fixture
def IndexAccount(account_env):
    from quorvel.mod.stock.account_model.index_account import IndexAccount
    return IndexAccount


@pytest.fixture
def make_index(account_env, holding_cls, IndexAccount):
    from tvquant.model.positions import Positions

    def make(total_cash=1000000):
        return IndexAccount(total_cash, Positions(holding_cls))

    return make


def bar_dict(close):
    """A bar map double answering one close for every instrument."""
    return {"000300.SH": types.SimpleNamespace(close=close)}


def tick(order_book_id, last):
    return types.SimpleNamespace(order_book_id=order_book_id, last=last)


def benchmark(account):
    return account._positions.get("000300.SH")


class TestBuying:
    @pytest.mark.parametrize("cash, close, quantity, left", [
        (1000000, 3512.5, 284, 2450.0), (1000000, 4000, 250, 0.0), (3000, 3512.5, 0, 3000)])
    def test_first_valid_bar_buys_whole_units(self, make_index, kit, cash, close, quantity, left):
        account = make_index(cash)
        kit.publish(EVENT.PRE_BAR, bar_dict=bar_dict(close))
        holding = benchmark(account)
        assert holding._quantity == quantity and type(holding._quantity) is int
        assert holding._avg_price == close
        assert account._total_cash == left
        assert holding._transaction_cost == 0 and holding._non_closable == 0

    @pytest.mark.parametrize("missing", [NaN, 0, None])
    def test_a_bar_without_a_usable_close_waits(self, make_index, kit, missing):
        account = make_index()
        kit.publish(EVENT.PRE_BAR, bar_dict=bar_dict(missing))
        assert len(account._positions) == 0
        kit.publish(EVENT.PRE_BAR, bar_dict=bar_dict(4000))
        assert benchmark(account)._quantity == 250

    def test_a_benchmark_tick_buys_and_other_ticks_do_not(self, make_index, kit):
        account = make_index()
        kit.publish(EVENT.TICK, tick=tick("600000.SH", 10.0))
        assert len(account._positions) == 0
        kit.publish(EVENT.TICK, tick=tick("000300.SH", 4000.0))
        assert benchmark(account)._quantity == 250 and account._total_cash == 0.0

    @pytest.mark.parametrize("last", [0, NaN, -1.0])
    def test_a_tick_without_a_usable_price_waits(self, make_index, kit, last):
        account = make_index()
        kit.publish(EVENT.TICK, tick=tick("000300.SH", last))
        assert len(account._positions) == 0 and account._total_cash == 1000000

    def test_after_buying_nothing_changes(self, make_index, kit):
        account = make_index()
        kit.publish(EVENT.PRE_BAR, bar_dict=bar_dict(4000))
        kit.publish(EVENT.PRE_BAR, bar_dict=bar_dict(2000))
        kit.publish(EVENT.TICK, tick=tick("000300.SH", 1000.0))
        assert benchmark(account)._quantity == 250 and account._total_cash == 0.0

    def test_given_positions_block_buying(self, account_env, holding_cls, IndexAccount, kit):
        from tvquant.model.positions import Positions
        positions = Positions(holding_cls)
        positions.get_or_create("600000.SH")._quantity = 10
        account = IndexAccount(1000000, positions)
        kit.publish(EVENT.PRE_BAR, bar_dict=bar_dict(4000))
        assert list(account._positions) == ["600000.SH"] and account._total_cash == 1000000

    def test_too_little_cash_buys_again_after_settlement(self, account_env, make_index, kit):
        account = make_index(3000)
        kit.publish(EVENT.PRE_BAR, bar_dict=bar_dict(3512.5))
        kit.publish(EVENT.SETTLEMENT)
        assert len(account._positions) == 0
        kit.publish(EVENT.PRE_BAR, bar_dict=bar_dict(2500))
        assert benchmark(account)._quantity == 1 and account._total_cash == 500


class TestListeners:
    def test_four_listeners_in_front(self, account_env, make_index):
        bus = account_env.event_bus
        earlier = object()
        for event_type in (EVENT.SETTLEMENT, EVENT.PRE_BEFORE_TRADING, EVENT.PRE_BAR, EVENT.TICK):
            bus.add_listener(event_type, earlier)
        account = make_index()
        assert bus.listeners(EVENT.SETTLEMENT) == [account._on_settlement, earlier]
        assert bus.listeners(EVENT.PRE_BEFORE_TRADING) == [account._before_trading, earlier]
        assert bus.listeners(EVENT.PRE_BAR) == [account._on_bar, earlier]
        assert bus.listeners(EVENT.TICK) == [account._on_tick, earlier]
        for event_type in (EVENT.TRADE, EVENT.ORDER_PENDING_NEW, EVENT.BEFORE_TRADING,
                           EVENT.POST_BEFORE_TRADING, EVENT.SPLIT_AND_DIVIDEND, EVENT.BAR):
            assert bus.listeners(event_type) == []

    def test_benchmark_is_read_once_at_construction(self, account_env, make_index):
        account = make_index()
        account_env.config.base.benchmark = "000905.SH"
        assert account.benchmark == "000300.SH"

    def test_settles_like_a_stock_account(self, account_env, make_index, kit):
        account = make_index()
        account_env.portfolio.accounts["BENCHMARK"] = account
        kit.publish(EVENT.PRE_BAR, bar_dict=bar_dict(4000))
        account_env.price_board.close = {"000300.SH": 4100.0}
        kit.publish(EVENT.SETTLEMENT)
        assert benchmark(account).last_price == 4100.0
        assert account.total_value == 250 * 4100.0
        assert account_env.broker.all_assers == [("20240102", 250 * 4100.0)]
