"""Fills, T+1 locking, settlement and the measures derived from the fields."""
import datetime

import pytest

from tvquant.const import SIDE

STOCK = "000001.XSHE"
CBOND = "113001.XSHG"


def test_new_holding_starts_empty(holding):
    own = ["_quantity", "_avg_price", "_non_closable", "_frozen", "_transaction_cost", "_position_days",
           "_max_profit_rate"]
    # The fields live in the holding's slots, after the engine base's own.
    assert list(type(holding).__slots__[4:11]) == own
    fields = {name: getattr(holding, name) for name in own}
    assert fields == {"_quantity": 0, "_avg_price": 0, "_non_closable": 0, "_frozen": 0, "_transaction_cost": 0,
                      "_position_days": None, "_max_profit_rate": 0}
    assert type(holding.avg_price) is int
    assert (holding.quantity, holding.position_days, holding.profit_rate, holding.draw_down) == (0, 0, 0, 0)
    assert holding.type == "STOCK"
    assert holding.cal_close_today_amount() == 0 and holding.cal_close_today_amount(1, 2) == 0
    assert holding.symbol == holding.order_book_id == STOCK


def test_buys_fold_costs_into_the_average_and_lock_the_units(holding, make_trade, stock_env):
    holding.apply_trade(make_trade(SIDE.BUY, 100, 10.0, 5))
    assert (holding.quantity, holding.avg_price, holding._non_closable) == (100, 10.05, 100)
    assert holding.transaction_cost == 5
    assert holding._position_days == stock_env.calendar_dt

    stock_env.calendar_dt = stock_env.calendar_dt + datetime.timedelta(hours=2)
    holding.apply_trade(make_trade(SIDE.BUY, 100, 12.0, 6))
    assert holding.quantity == 200 and holding._non_closable == 200 and holding.transaction_cost == 11
    assert holding.avg_price == (10.05 * 100 + 100 * 12.0 + 6) / 200
    assert holding.avg_price == pytest.approx(11.055)
    assert holding._position_days == datetime.datetime(2024, 1, 2, 9, 31), "the first trade's time stays"
    assert holding.sellable == 0 and holding.available_amount == 0


@pytest.mark.parametrize("code, stock_t1, locked", [
    (STOCK, True, 200), (CBOND, True, 0), (STOCK, False, 0), (CBOND, False, 0),
])
def test_only_stock_t1_buys_of_non_convertible_bonds_lock(stock_env, make_trade, code, stock_t1, locked):
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    holding = EquityHolding(code)
    if not stock_t1:
        holding.stock_t1 = False
    holding.apply_trade(make_trade(SIDE.BUY, 100, 10.0, 5))
    holding.apply_trade(make_trade(SIDE.BUY, 100, 12.0, 6))
    assert holding._non_closable == locked
    assert holding.sellable == 200 - locked
    assert EquityHolding.stock_t1 is True


def test_a_sell_spreads_its_cost_and_consumes_its_reservation(bought, make_trade, make_order):
    average = bought._avg_price
    bought.apply_settlement()
    bought.on_order_pending_new_(make_order(SIDE.SELL, 50))
    assert bought._frozen == 50 and bought.sellable == 150
    bought.apply_trade(make_trade(SIDE.SELL, 50, 13.0, 7))
    assert (bought.quantity, bought._frozen, bought.transaction_cost) == (150, 0, 18)
    assert bought.avg_price == average + 7 / 150
    assert bought.avg_price == pytest.approx(11.1017, abs=1e-4)
    assert bought._non_closable == 0

    bought.on_order_pending_new_(make_order(SIDE.SELL, 150))
    bought.apply_trade(make_trade(SIDE.SELL, 150, 13.0, 9))
    assert bought.quantity == 0 and bought.avg_price == 0 and type(bought._avg_price) is int
    assert bought.transaction_cost == 27 and bought._frozen == 0
    assert bought.output_json() == []


def test_a_sell_leaves_todays_lock_alone(bought, make_trade):
    bought.apply_trade(make_trade(SIDE.SELL, 20, 13.0, 1))
    assert bought._non_closable == 200
    assert bought.sellable == 180 - 200 - (-20)


@pytest.mark.parametrize("side", [SIDE.SELL, "sideways", None])
def test_any_side_but_buy_is_a_sell_and_unreserved_sells_go_negative(holding, make_trade, side):
    holding.apply_trade(make_trade(side, 30, 10.0, 3))
    assert holding.quantity == -30
    assert holding._frozen == -30
    assert holding.avg_price == 0 + 3 / -30
    assert holding.transaction_cost == 3


def test_settlement_unlocks_and_keeps_the_best_profit_rate(bought, stock_env):
    board = stock_env.price_board
    board.last[STOCK] = 13.0
    bought.apply_settlement()
    assert bought._non_closable == 0 and bought.sellable == 200
    best = bought.profit_rate
    assert best > 0 and bought.max_profit_rate == best

    board.last[STOCK] = 12.0
    bought.apply_settlement()
    assert bought.max_profit_rate == best, "a lower rate does not lower the best one"
    assert bought.draw_down == abs((1 + bought.profit_rate) / (1 + best) - 1)

    board.last[STOCK] = 14.0
    bought.apply_settlement()
    assert bought.max_profit_rate == bought.profit_rate > best
    assert bought.draw_down == 0


def test_a_losing_holding_keeps_a_best_profit_rate_of_zero(bought, stock_env):
    stock_env.price_board.last[STOCK] = 9.0
    bought.apply_settlement()
    assert bought.profit_rate < 0
    assert bought.max_profit_rate == 0 and type(bought.max_profit_rate) is int


def test_cost_profit_rate_and_draw_down(bought, stock_env):
    stock_env.price_board.last[STOCK] = 12.5
    cost = bought._avg_price * 200 + 11
    assert bought.cost == cost, "the accumulated cost is added on top of an average that holds it already"
    assert bought.profit_rate == 200 * (12.5 - bought._avg_price) / cost
    bought._max_profit_rate = 0.2
    bought._avg_price = 12.5 / 1.1
    bought._transaction_cost = 0
    assert bought.profit_rate == pytest.approx(0.1)
    assert bought.draw_down == pytest.approx(abs(1.1 / 1.2 - 1))
    assert bought.draw_down == pytest.approx(0.0833, abs=1e-4)


def test_draw_down_passes_on_the_error_of_its_absolute_value(holding):
    class NoAbs(object):
        """A best profit rate whose arithmetic ends in a value without an absolute value."""

        def __radd__(self, other):
            return self

        def __rtruediv__(self, other):
            return self

        def __sub__(self, other):
            return self

    holding._max_profit_rate = NoAbs()
    with pytest.raises(TypeError, match="bad operand type for abs"):
        holding.draw_down


def test_position_days_counts_whole_days_since_the_first_trade(bought, stock_env):
    assert bought.position_days == 0
    stock_env.calendar_dt = datetime.datetime(2024, 1, 5, 9, 30)
    assert bought.position_days == 2, "two days and 23 hours are two whole days"
    assert bought.datetime == stock_env.calendar_dt


def test_fields_written_from_outside_drive_every_reading(holding, stock_env):
    stock_env.price_board.last[STOCK] = 10.0
    holding._quantity = 300
    holding._avg_price = 8.0
    holding._non_closable = 50
    holding._frozen = 20
    holding._transaction_cost = 4
    assert (holding.quantity, holding.sellable, holding.market_value, holding.pnl) == (300, 230, 3000.0, 600.0)
    assert holding.get_state()["frozen"] == 20 and holding.cost == 2404.0


def test_reset_frozen_overwrites_the_reservation(holding):
    holding._frozen = 70
    assert holding.reset_frozen(25) is None
    assert holding._frozen == 25
    holding.reset_frozen(frozen=0)
    assert holding._frozen == 0


def test_module_binds_what_it_imports_then_the_class():
    import tvquant.const
    from tvquant.model.base_position import BasePosition
    from quorvel.mod.stock.position_model import equity_holding
    from quorvel.mod.stock.utils.i18n import gettext
    names = [name for name in vars(equity_holding) if not name.startswith("__")]
    assert names == ["math", "BasePosition", "DEFAULT_ACCOUNT_TYPE", "SIDE", "Environment", "user_system_log", "EVENT",
                     "_", "update_invalid_nan", "INSTRUMENT_TYPE", "EquityHolding"]
    assert equity_holding._ is gettext and equity_holding.SIDE is tvquant.const.SIDE
    assert issubclass(equity_holding.EquityHolding, BasePosition)
    assert equity_holding.EquityHolding.cash_return_by_stock_delisted is True
