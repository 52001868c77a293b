"""The front-end check of limit prices against the current bar's price limits."""
import math

import pytest

from quorvel.mod.stock.frontend_validator import price_checker
from quorvel.mod.stock.frontend_validator.price_checker import PriceChecker
from quorvel.mod.stock.order import LimitOrder, MarketOrder, Order
from tvquant.const import ORDER_STATUS, POSITION_EFFECT, SIDE
from tvquant.interface import AbstractFrontendValidator
from tvquant.testing import FakePriceBoard

CODE = "600000.XSHG"
ABOVE = "Order Rejected: limit order price {} is higher than limit up {}."
BELOW = "Order Rejected: limit order price {} is lower than limit down {}."


class CountingBoard(FakePriceBoard):
    def __init__(self, **limits):
        super().__init__(**limits)
        self.asked = []

    def get_limit_up(self, order_book_id):
        self.asked.append(("up", order_book_id))
        return super().get_limit_up(order_book_id)

    def get_limit_down(self, order_book_id):
        self.asked.append(("down", order_book_id))
        return super().get_limit_down(order_book_id)


@pytest.fixture
def board(env):
    env.price_board = CountingBoard(limit_up={CODE: 11.0}, limit_down={CODE: 9.9})
    return env.price_board


def order_at(price, side=SIDE.BUY):
    style = MarketOrder() if price is None else LimitOrder(price)
    return Order.__from_create__(CODE, 100, side, style, POSITION_EFFECT.OPEN)


def test_a_validator_of_the_engine(env):
    checker = PriceChecker(env)
    assert isinstance(checker, AbstractFrontendValidator) and vars(checker) == {"_env": env}
    assert PriceChecker(env=None)._env is None


def test_market_orders_pass_without_asking_the_board(env):
    env.price_board = None
    order = Order.__from_create__(CODE, 100, SIDE.BUY, None, None)
    order.set_frozen_price(1000.0)
    assert PriceChecker(env).can_submit_order(None, order) is True


@pytest.mark.parametrize("price, asked", [(11.0, ["up", "down"]), (9.9, ["up", "down"]), (10.5, ["up", "down"])])
def test_prices_within_the_limits_pass(env, board, price, asked):
    order = order_at(price)
    assert PriceChecker(env).can_submit_order(None, order) is True
    assert [kind for kind, _ in board.asked] == asked and order.status == ORDER_STATUS.PENDING_NEW


@pytest.mark.parametrize("side", [SIDE.BUY, SIDE.SELL])
def test_above_limit_up_is_rejected_without_asking_limit_down(env, board, recorded_logs, side):
    order = order_at(11.01, side=side)
    assert PriceChecker(env).can_submit_order(None, order) is False
    assert order.status == ORDER_STATUS.REJECTED and order.message == ABOVE.format(11.01, 11.0)
    assert board.asked == [("up", CODE)]
    assert recorded_logs.user_system_log.messages() == [order.message]


def test_below_limit_down_is_rejected(env, board):
    order = order_at(9)
    assert PriceChecker(env).can_submit_order(None, order) is False
    assert order.status == ORDER_STATUS.REJECTED
    assert order.message == "Order Rejected: limit order price 9.0 is lower than limit down 9.9."


def test_inverted_limits_let_limit_up_decide(env):
    env.price_board = FakePriceBoard(limit_up={CODE: 9.0}, limit_down={CODE: 12.0})
    order = order_at(10.0)
    assert PriceChecker(env).can_submit_order(None, order) is False
    assert order.message == ABOVE.format(10.0, 9.0)


def test_nan_limits_let_every_limit_order_through(env):
    env.price_board = FakePriceBoard()
    assert math.isnan(env.price_board.get_limit_up(CODE))
    assert PriceChecker(env).can_submit_order(None, order_at(1e9)) is True
    assert PriceChecker(env).can_submit_order(None, order_at(0.0)) is True


def test_the_board_is_read_from_the_environment_at_each_check(env, board):
    checker = PriceChecker(env)
    env.price_board = FakePriceBoard(limit_up={CODE: 20.0}, limit_down={CODE: 1.0})
    assert checker.can_submit_order(account=None, order=order_at(15.0)) is True
    assert board.asked == []


def test_the_message_is_translated_before_it_is_filled(env, board, monkeypatch):
    translations = {"Order Rejected: limit order price {limit_price} is lower than limit down {limit_down}.":
                    "拒单：限价 {limit_price} 低于跌停价 {limit_down}。"}
    monkeypatch.setattr(price_checker, "_", lambda message: translations.get(message, message))
    order = order_at(9.5)
    PriceChecker(env).can_submit_order(None, order)
    assert order.message == "拒单：限价 9.5 低于跌停价 9.9。"


def test_a_failing_board_leaves_the_order_unchanged(env):
    class Broken:
        def get_limit_up(self, order_book_id):
            raise KeyError(order_book_id)

    env.price_board = Broken()
    order = order_at(10.0)
    with pytest.raises(KeyError):
        PriceChecker(env).can_submit_order(None, order)
    assert order.status == ORDER_STATUS.PENDING_NEW and order.message == ""


@pytest.mark.parametrize("status", list(ORDER_STATUS), ids=lambda s: s.name)
def test_every_cancellation_passes(env, status):
    order = order_at(10.0)
    order._status = status
    assert PriceChecker(env).can_cancel_order(None, order) is True
    assert PriceChecker(env).can_cancel_order(account=object(), order=None) is True


def test_the_engine_refuses_a_rejected_order(env, board):
    from quorvel.mod.stock.api.api_equity import order_shares

    env.add_frontend_validator(PriceChecker(env))
    assert order_shares(CODE, 100, LimitOrder(12.0)) is None
    assert env.broker.submitted == []
    placed = order_shares(CODE, 100, LimitOrder(10.0))
    assert env.broker.submitted == [placed] and placed.status == ORDER_STATUS.PENDING_NEW
