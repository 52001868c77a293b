"""Stand-in for the engine's position base: the instrument code, the instrument record and the last price."""

import datetime

from tvquant.environment import Environment

__all__ = ["BasePosition"]


def _as_date(value):
    """The calendar date of a date-like value, or None when it has none."""
    if value is None:
        return None
    if isinstance(value, datetime.datetime):
        return value.date()
    if isinstance(value, datetime.date):
        return value
    import pandas as pd
    try:
        return pd.Timestamp(value).date()
    except (TypeError, ValueError):
        return None


class BasePosition(object):
    """Base of the position models: one instrument's holding in one account."""

    NaN = float("nan")

    def __init__(self, order_book_id):
        self._order_book_id = order_book_id
        self._env = Environment.get_instance()
        self._instrument = None
        if self._env is not None and self._env.data_proxy is not None:
            self._instrument = self._env.get_instrument(order_book_id)
        self._last_price = self.NaN

    @property
    def order_book_id(self):
        return self._order_book_id

    def is_de_listed(self):
        """Whether the instrument's delisting date is on or before the run's current trading date."""
        de_listed = _as_date(getattr(self._instrument, "de_listed_date", None))
        if de_listed is None:
            return False
        env = Environment.get_instance()
        today = _as_date(env.trading_dt if env.trading_dt is not None else env.calendar_dt)
        return today is not None and de_listed <= today
