"""Stand-in for the stock mod's simulation event source base: the run environment and a day's trading minutes."""

import datetime

__all__ = ["SimulationEventSource", "stock_trading_minutes"]

# The stock market's continuous sessions, as the first and last bar minute of each.
_STOCK_SESSIONS = ((datetime.time(9, 31), datetime.time(11, 30)),
                   (datetime.time(13, 1), datetime.time(15, 0)))


def stock_trading_minutes(date):
    """The stock bar minutes of ``date``: 09:31 to 11:30 and 13:01 to 15:00, in order."""
    day = date.date() if isinstance(date, datetime.datetime) else date
    minutes = []
    for first, last in _STOCK_SESSIONS:
        dt = datetime.datetime.combine(day, first)
        end = datetime.datetime.combine(day, last)
        while dt <= end:
            minutes.append(dt)
            dt += datetime.timedelta(minutes=1)
    return minutes


class SimulationEventSource(object):
    """Base of event sources: keeps the run environment and lists a day's trading minutes.

    ``trading_minutes`` is a callable from a date to that day's ordered trading
    minutes; the stock sessions when not given.
    """

    def __init__(self, env, trading_minutes=None):
        self._env = env
        self._trading_minutes = trading_minutes or stock_trading_minutes

    def _get_trading_minutes(self, date):
        """The trading minutes of ``date`` as an ordered list of date-times."""
        return list(self._trading_minutes(date))
