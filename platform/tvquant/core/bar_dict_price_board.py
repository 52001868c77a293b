"""Stand-in for the engine's price board over the run's bar map."""

from tvquant.environment import Environment
from tvquant.interface import AbstractPriceBoard

__all__ = ["BarDictPriceBoard"]


class BarDictPriceBoard(AbstractPriceBoard):
    """Prices of the current bars of the run's bar map; the environment and its bar map are read afresh at every
    use, so a board made before the run's environment is installed (or replaced) still answers for it."""

    def __init__(self):
        pass

    @property
    def _env(self):
        return Environment.get_instance()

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
