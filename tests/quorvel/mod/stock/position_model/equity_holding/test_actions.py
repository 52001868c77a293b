"""Splits, cash dividends and the units that sell orders reserve."""
import math

import pytest

from tvquant.const import SIDE


def test_split_scales_units_and_prices(holding):
    holding._quantity, holding._frozen, holding._non_closable = 105, 5, 10
    holding._avg_price = holding._last_price = 12.0
    holding._transaction_cost = 3
    assert holding.split_(1.5) is None
    assert (holding._quantity, holding._frozen, holding._non_closable) == (158, 7.5, 15.0)
    assert type(holding._quantity) is int
    assert (holding._avg_price, holding._last_price) == (8.0, 8.0)
    assert holding._transaction_cost == 3 and holding._position_days is None


@pytest.mark.parametrize("quantity, ratio, expected", [(5, 0.5, 2), (7, 0.5, 4), (315, 0.5, 158), (100, 2, 200)])
def test_split_rounds_the_held_quantity_half_to_even(holding, quantity, ratio, expected):
    holding._quantity = quantity
    holding.split_(ratio=ratio)
    assert holding._quantity == expected and type(holding._quantity) is int


def test_split_keeps_an_unknown_last_price_unknown(holding):
    holding.split_(2)
    assert math.isnan(holding._last_price)
    assert holding._avg_price == 0.0


def test_dividend_lowers_both_prices_only(holding):
    holding._quantity, holding._avg_price, holding._last_price = 300, 10.0, 11.0
    assert holding.dividend_(dividend_per_share=0.5) is None
    assert (holding._avg_price, holding._last_price, holding._quantity) == (9.5, 10.5, 300)


def test_a_sell_reservation_lives_from_pending_to_cancel(bought, make_order, make_trade):
    bought.apply_settlement()
    sell = make_order(SIDE.SELL, 100)
    bought.on_order_pending_new_(sell)
    assert bought._frozen == 100 and bought.sellable == 100
    bought.apply_trade(make_trade(SIDE.SELL, 60, 12.0, 2))
    assert bought._frozen == 40
    bought.on_order_cancel_(order=make_order(SIDE.SELL, 100, unfilled=40))
    assert bought._frozen == 0 and bought.sellable == 140


def test_a_rejected_creation_returns_the_whole_order(holding, make_order):
    holding._quantity = 100
    holding.on_order_pending_new_(make_order(SIDE.SELL, 100))
    holding.on_order_creation_reject_(make_order(SIDE.SELL, 100, unfilled=0))
    assert holding._frozen == 0


def test_a_cancel_without_a_reservation_still_releases(holding, make_order):
    holding.on_order_cancel_(make_order(SIDE.SELL, 100, unfilled=30))
    assert holding._frozen == -30


@pytest.mark.parametrize("hook", ["on_order_pending_new_", "on_order_creation_reject_", "on_order_cancel_"])
def test_buy_orders_reserve_nothing(holding, make_order, hook):
    holding._frozen = 10
    assert getattr(holding, hook)(make_order(SIDE.BUY, 100, unfilled=50)) is None
    assert holding._frozen == 10
