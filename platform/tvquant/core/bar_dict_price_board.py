"""Stand-in for the engine's price board over the run's bar map."""

from tvquant.environment import Environment
from tvquant.interface import AbstractPriceBoard

__all__ = ["BarDictPriceBoard"]


class BarDictPriceBoard(AbstractPriceBoard):
    """Prices of the current bars of the run's bar map, which is read afresh at every call."""

    def __init__(self):
        self._env = Environment.get_instance()

    @property
    def _bar_dict(self):
        return self._env.bar_dict

    def get_last_price(self, order_book_id):
        return self._bar_dict[order_book_id].last

    def get_close_price(self, order_book_id):
        return self._bar_dict[order_book_id].close

    def get_limit_up(self, order_book_id):
        return self._bar_dict[order_book_id].high_limit

    def get_limit_down(self, order_book_id):
        return self._bar_dict[order_book_id].low_limit
