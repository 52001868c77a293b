"""Stand-in for the package's data proxy: what a back-test and the study functions ask of a data source, answered
by one (the system's QuickFeed) as the package's bar views and records."""

import datetime

import pandas as pd

from tvquant.data.frame_data_proxy import DividendRecord
from quorvel.mod.stock.data.dividend_store import _day_ns

__all__ = ["DataProxy", "time_digits"]


_EPOCH = datetime.date(1970, 1, 1).toordinal()
_date = datetime.date
_DAY = 86400 * 10**9


def time_digits(nanoseconds):
    """The YYYYMMDDHHMMSS digits of a stored time key (nanoseconds since the epoch), as an integer."""
    days, rest = divmod(int(nanoseconds), _DAY)
    day = datetime.date.fromordinal(_EPOCH + days)
    hours, rest = divmod(rest // 10**9, 3600)
    minutes, seconds = divmod(rest, 60)
    return ((day.year * 100 + day.month) * 100 + day.day) * 10**6 + hours * 10**4 + minutes * 100 + seconds


def _naive(date):
    """Whether `date` is a date, or a date-time or time stamp without a time zone (of exactly those types)."""
    kind = type(date)
    return kind is datetime.date or ((kind is datetime.datetime or kind is pd.Timestamp) and date.tzinfo is None)


_bar_object = None


def _bar_view():
    global _bar_object
    if _bar_object is None:
        from quorvel.mod.stock.bar import BarObject
        _bar_object = BarObject
    return _bar_object


from quorvel.mod.stock.data.study_members import StudyMembers  # noqa: E402


class DataProxy(StudyMembers):
    """The data proxy over `data_source`, kept as `_data_source`."""

    # The data proxy of a run whose dates the source cannot serve says so here; this one always can.
    _is_invalid_date = False

    def __init__(self, data_source):
        self._data_source = data_source
        self._midnights = {}

    def _midnight(self, date):
        """`Timestamp(date).normalize()`, made once per day for dates, and date-times and time stamps without a time
        zone (equal values of those normalise to the same midnight); anything else afresh."""
        if _naive(date):
            found = self._midnights.get(date)
            if found is None:
                if len(self._midnights) >= 4096:
                    self._midnights.clear()
                found = self._midnights[date] = pd.Timestamp(date).normalize()
            return found
        return pd.Timestamp(date).normalize()

    # ---- instruments --------------------------------------------------------------------------------------------

    def instruments(self, order_book_id):
        """The instrument of a code, or None."""
        return self._data_source.instrument_dict.get(order_book_id)

    # ---- bars -----------------------------------------------------------------------------------------------------

    def get_bar(self, order_book_id, dt, frequency="1d"):
        """The bar view of the bar in force at `dt`, or None without an instrument, a time or a stored bar.

        The record's time key becomes the view's "trade_date" (or "date") digits, the form the view reads."""
        instrument = self.instruments(order_book_id)
        if instrument is None or dt is None:
            return None
        record = self._data_source.get_bar(instrument, dt, frequency)
        if not record:
            return None
        record = dict(record)
        for key in ("trade_date", "date"):
            if key in record and record[key] == record[key]:
                record[key] = time_digits(record[key])
        return _bar_view()(instrument, record)

    def get_prev_close(self, order_book_id, dt, frequency="1d"):
        instrument = self.instruments(order_book_id)
        if instrument is None:
            return float("nan")
        return self._data_source.get_pre_close_price(instrument, pd.Timestamp(dt))

    # ---- dates ----------------------------------------------------------------------------------------------------

    def get_trading_dates(self, start_date, end_date):
        calendar = self._data_source.get_trading_calendar()
        start, end = pd.Timestamp(start_date).normalize(), pd.Timestamp(end_date).normalize()
        return calendar[(calendar >= start) & (calendar <= end)]

    def get_previous_trading_date(self, date):
        """The trading date before `date`'s day as a time stamp; before the calendar's first date, whose
        predecessor it does not know, the weekday before."""
        day = pd.Timestamp(date)
        previous = self._data_source.get_pre_trade_date(day)
        return previous if previous is not None else day.normalize() - pd.offsets.BDay(1)

    def get_next_trading_date(self, date):
        return self._data_source.get_after_trade_date(pd.Timestamp(date))

    # ---- corporate actions ------------------------------------------------------------------------------------------

    def get_dividend_by_book_date(self, order_book_id, date):
        """The cash dividend booked at the close of `date`'s day (amount and ex-date), or None."""
        store = self._data_source._dividends
        if type(date) is _date:
            # A date: its day counted directly; most days book nothing.
            booked = store._by_day("dividends", order_book_id, "book_closure_date").get(
                (date.toordinal() - _EPOCH) * _DAY)
            if not booked:
                return None
            found = next((record for record in booked if record.book_closure_date.tzinfo is None), None)
        elif _naive(date):
            # The store's records grouped by book-closure day: the first of the day that equals the midnight, as the
            # walk below finds it (a time stamp with a time zone never equals one without).
            booked = store._by_day("dividends", order_book_id, "book_closure_date").get(_day_ns(date), ())
            found = next((record for record in booked if record.book_closure_date.tzinfo is None), None)
        else:
            day = pd.Timestamp(date).normalize()
            found = next((record for record in store.dividends(order_book_id) if record.book_closure_date == day),
                         None)
        return None if found is None else DividendRecord(found.amount, found.ex_date.date())

    def get_split_by_ex_date(self, order_book_id, date):
        """The share ratio of splits and stock dividends going ex on `date`'s day, or None."""
        if type(date) is _date:
            found = self._midnights.get(date)
            if found is not None:
                return self._data_source.get_split(order_book_id, found)
        return self._data_source.get_split(order_book_id, self._midnight(date))
