"""Stand-in for the engine's data proxy in a back-test: daily bars, trading dates and corporate actions from frames."""

import pandas as pd

__all__ = ["Bar", "FrameDataProxy"]

NaN = float("nan")

BAR_FIELDS = ("open", "high", "low", "close", "volume", "high_limit", "low_limit")


class Bar(object):
    """One instrument's daily bar; every field is NaN when the instrument has no bar that day.

    ``last`` is the close: a daily bar's latest price.
    """

    def __init__(self, order_book_id, dt, fields=None):
        self.order_book_id = order_book_id
        self.datetime = dt
        fields = fields or {}
        for name in BAR_FIELDS:
            setattr(self, name, float(fields.get(name, NaN)))

    @property
    def last(self):
        return self.close

    def __repr__(self):
        return "Bar({}, {}, close={})".format(self.order_book_id, self.datetime, self.close)


class DividendRecord(object):
    """A cash dividend: ``amount`` per share before tax, paid on ``ex_date``."""

    def __init__(self, amount, ex_date):
        self.amount = amount
        self.ex_date = ex_date


class FrameDataProxy(object):
    """The data of a daily back-test, given as frames.

    - ``bars``: code to a frame indexed by day with the columns of ``BAR_FIELDS``
      (``high_limit`` and ``low_limit`` may be left out);
    - ``instruments``: instrument records, found by ``order_book_id``;
    - ``dividends``: rows with ``order_book_id``, ``book_closure_date``, ``ex_date``, ``amount``;
    - ``splits``: rows with ``order_book_id``, ``ex_date``, ``ratio``.

    The trading dates are the days on which any instrument has a bar.
    """

    def __init__(self, bars, instruments, dividends=(), splits=()):
        self._bars = {code: frame.set_axis(pd.DatetimeIndex(frame.index).normalize()).sort_index()
                      for code, frame in bars.items()}
        self._instruments = {instrument.order_book_id: instrument for instrument in instruments}
        days = set()
        for frame in self._bars.values():
            days.update(frame.index)
        self.trading_dates = pd.DatetimeIndex(sorted(days))
        self._dividends = {(row["order_book_id"], pd.Timestamp(row["book_closure_date"])):
                           DividendRecord(row["amount"], pd.Timestamp(row["ex_date"]).date()) for row in dividends}
        self._splits = {(row["order_book_id"], pd.Timestamp(row["ex_date"])): row["ratio"] for row in splits}

    def instruments(self, order_book_id):
        return self._instruments.get(order_book_id)

    def get_bar(self, order_book_id, dt, frequency="1d"):
        """The day's bar of ``dt``, or a bar of NaN fields when there is none (or no ``dt``)."""
        if dt is None:
            return Bar(order_book_id, None)
        day = pd.Timestamp(dt).normalize()
        frame = self._bars.get(order_book_id)
        if frame is None or day not in frame.index:
            return Bar(order_book_id, day)
        return Bar(order_book_id, day, frame.loc[day].to_dict())

    def get_trading_dates(self, start_date, end_date):
        start, end = pd.Timestamp(start_date).normalize(), pd.Timestamp(end_date).normalize()
        return self.trading_dates[(self.trading_dates >= start) & (self.trading_dates <= end)]

    def get_previous_trading_date(self, date):
        """The last trading date before ``date``'s day, as a time stamp.

        Before the first day of the bars the calendar is not known: the weekday before is taken.
        """
        day = pd.Timestamp(date).normalize()
        earlier = self.trading_dates[self.trading_dates < day]
        return earlier[-1] if len(earlier) else day - pd.offsets.BDay(1)

    def get_dividend_by_book_date(self, order_book_id, date):
        return self._dividends.get((order_book_id, pd.Timestamp(date).normalize()))

    def get_split_by_ex_date(self, order_book_id, date):
        return self._splits.get((order_book_id, pd.Timestamp(date).normalize()))
