"""Stand-in for the stock mod's order API: placing a stock order for a number of shares."""

from tvquant.const import POSITION_EFFECT, SIDE
from tvquant.environment import Environment

__all__ = ["order_shares"]


def order_shares(order_book_id, amount, style=None):
    """Order ``amount`` shares of ``order_book_id`` (a negative amount sells).

    The order record is made by the package's ``Order`` and submitted to the
    run's environment. Returns the order, or None when the amount is 0 or the
    order was refused before submission.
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
    return Environment.get_instance().submit_order(order)
