"""Stand-in for the engine's positions container: the holdings of one account, by instrument code."""

__all__ = ["Positions"]


class Positions(object):
    """Holdings of one position class keyed by instrument code, in insertion order."""

    def __init__(self, position_cls):
        self._position_cls = position_cls
        self._positions = {}

    def get_or_create(self, order_book_id):
        """The holding of ``order_book_id``; a new empty one is made and stored when there is none."""
        position = self._positions.get(order_book_id)
        if position is None:
            position = self._position_cls(order_book_id)
            self._positions[order_book_id] = position
        return position

    def __getitem__(self, order_book_id):
        """The holding of ``order_book_id``, or a new empty holding that is not stored."""
        position = self._positions.get(order_book_id)
        if position is None:
            position = self._position_cls(order_book_id)
        return position

    def get(self, order_book_id, default=None):
        return self._positions.get(order_book_id, default)

    def pop(self, order_book_id, *default):
        return self._positions.pop(order_book_id, *default)

    def __delitem__(self, order_book_id):
        del self._positions[order_book_id]

    def __contains__(self, order_book_id):
        return order_book_id in self._positions

    def __iter__(self):
        return iter(list(self._positions))

    def __len__(self):
        return len(self._positions)

    def keys(self):
        return self._positions.keys()

    def values(self):
        return self._positions.values()

    def items(self):
        return self._positions.items()

    def clear(self):
        self._positions.clear()

    def __repr__(self):
        return "Positions({!r})".format(list(self._positions))
