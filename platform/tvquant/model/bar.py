"""Stand-in for the engine's own bar map: the data proxy's bars of the current bar time, by instrument code."""

__all__ = ["BarMap"]


class BarMap(object):
    """Bars at the current bar time, asked of the data proxy once per code and time."""

    def __init__(self, data_proxy, frequency):
        self._data_proxy = data_proxy
        self._frequency = frequency
        self._dt = None
        self._cache = {}

    @property
    def dt(self):
        return self._dt

    def update_dt(self, dt):
        """Move to bar time ``dt`` and forget the bars of the previous time."""
        self._dt = dt
        self._cache = {}

    def __getitem__(self, order_book_id):
        if order_book_id not in self._cache:
            self._cache[order_book_id] = self._data_proxy.get_bar(order_book_id, self._dt, self._frequency)
        return self._cache[order_book_id]

    def __repr__(self):
        return "BarMap(dt={!r}, {} cached)".format(self._dt, len(self._cache))
