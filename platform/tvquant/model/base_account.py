"""Stand-in for the engine's account base: cash, frozen cash, holdings, applied trade ids and costs."""

__all__ = ["BaseAccount"]


class BaseAccount(object):
    """Base of the account models.

    The constructor keeps the starting cash, the positions container and the set
    of applied trade ids, starts frozen cash and transaction cost at 0, and calls
    ``register_event()`` when asked to; account models override that method to
    subscribe their listeners.
    """

    def __init__(self, total_cash, positions, backward_trade_set=None, register_event=True):
        self._total_cash = total_cash
        self._frozen_cash = 0
        self._positions = positions
        self._backward_trade_set = set() if backward_trade_set is None else backward_trade_set
        self._transaction_cost = 0
        if register_event:
            self.register_event()

    def register_event(self):
        """Subscribe the account's event listeners; the base account has none."""

    @property
    def positions(self):
        """The positions container."""
        return self._positions

    @property
    def frozen_cash(self):
        """Cash reserved for open orders."""
        return self._frozen_cash

    @property
    def cash(self):
        """Cash free for new orders: total cash less frozen cash."""
        return self._total_cash - self._frozen_cash

    @property
    def market_value(self):
        """The sum of the holdings' market values."""
        return sum((position.market_value for position in self._positions.values()), 0)

    @property
    def transaction_cost(self):
        """Transaction costs booked on the account."""
        return self._transaction_cost

    @property
    def total_value(self):
        """Total cash plus the holdings' market value."""
        return self._total_cash + self.market_value
