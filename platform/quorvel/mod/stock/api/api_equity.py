"""Stand-in for the stock mod's order API: placing a stock order for a number of shares."""

from tvquant.const import ORDER_TYPE, POSITION_EFFECT, SIDE
from tvquant.environment import Environment
from tvquant.utils import is_valid_price

__all__ = ["order_shares"]


def order_shares(order_book_id, amount, style=None):
    """Order ``amount`` shares of ``order_book_id`` (a negative amount sells).

    The order record is made by the package's ``Order`` and submitted to the
    run's environment; a market order's frozen price is the last price. Returns
    the order, or None when the amount is 0 or the order was refused before
    submission.
    """
    quantity = int(amount)
    if quantity == 0:
        return None
    from quorvel.mod.stock.order import Order
    if quantity > 0:
        side, position_effect = SIDE.BUY, POSITION_EFFECT.OPEN
    else:
        side, position_effect = SIDE.SELL, POSITION_EFFECT.CLOSE
    order = Order.__from_create__(order_book_id, abs(quantity), side, style, position_effect)
    env = Environment.get_instance()
    _freeze_market_order_at_last_price(env, order)
    return env.submit_order(order)


def _freeze_market_order_at_last_price(env, order):
    """A market order has no price of its own: the account freezes its cash at the last price."""
    if getattr(order, "type", None) != ORDER_TYPE.MARKET or env.price_board is None:
        return
    price = env.price_board.get_last_price(order.order_book_id)
    if is_valid_price(price):
        order.set_frozen_price(price)
