"""Stand-in for the data proxy's members the study functions read: futures contracts and variety facts,
execution days, ticks and the adjustment records of the dividend store, answered by the proxy's data source."""

import pandas as pd

__all__ = ["StudyMembers", "AdjustmentRecords"]

_FUTURES_TYPES = ("futures", "com_futures", "bond_futures")


class AdjustmentRecords(object):
    """The nine-value adjustment records of each stock, drawn from a dividend store's tables: one record per
    ex-date, (ex-date in nanoseconds, cash amount, dividend_ratio, split_ratio, allotment_price, allotment_num,
    consideration_cash, consideration_num, share_split_num). A day without a split has split_ratio 1; the
    allotment, consideration and share-split values are 0 (the store keeps none). Records the store was given
    in its `records` come first."""

    def __init__(self, store):
        self.store = store

    def records(self, symbol):
        by_day = {}

        def record(day):
            key = pd.Timestamp(day).normalize().value
            return by_day.setdefault(key, [key, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0])

        for dividend in self.store.dividends(symbol):
            record(dividend.ex_date)[1] += dividend.amount
        for split in self.store.splits(symbol):
            record(split.ex_date)[3] = split.split_ratio
        for stock_dividend in self.store.stock_dividends(symbol):
            record(stock_dividend.ex_date)[2] += stock_dividend.dividend_ratio
        given = list(getattr(self.store, "records", {}).get(symbol, ()))
        return given + [tuple(by_day[day]) for day in sorted(by_day)]

    def get_pre_with_symbol(self, symbol, start, end):
        """The records of `symbol` whose ex-date lies from `start` to `end` (nanoseconds), both included."""
        return [record for record in self.records(symbol) if start <= record[0] <= end]


class StudyMembers(object):
    """Members of the data proxy over `self._data_source` (the system's QuickFeed)."""

    @property
    def _dividends(self):
        return AdjustmentRecords(self._data_source._dividends)

    def get_future_contracts(self, underlying_symbol, trading_date):
        """The codes of the variety's futures contracts listed on `trading_date`'s day (listed on or before it,
        not de-listed before it), nearest expiry first (ties by code)."""
        day = pd.Timestamp(trading_date).normalize()
        contracts = []
        for instrument in self._data_source.get_all_instruments():
            if instrument.type not in _FUTURES_TYPES or instrument.underlying_symbol != underlying_symbol:
                continue
            if instrument.listed_date is not None and pd.Timestamp(instrument.listed_date) > day:
                continue
            if instrument.de_listed_date is not None and instrument.de_listed_date < day.to_pydatetime():
                continue
            contracts.append(instrument)
        contracts.sort(key=lambda i: (i.expiry_date or i.de_listed_date, i.order_book_id))
        return [instrument.order_book_id for instrument in contracts]

    def get_futures_info(self, symbol, date):
        """The variety's facts from the data source, or None for a variety it does not list."""
        return self._data_source.get_futures_info(symbol, date)

    def previous_execution_day(self, date):
        """The trading day before `date`'s day, a midnight time stamp (None before the calendar's first)."""
        return self._data_source.get_pre_trade_date(pd.Timestamp(date))

    def ensure_execution_day(self, date, direction=-1):
        """`date`'s day when it is a trading day, else the nearest trading day before it (direction -1) or
        after it (direction 1); None past the calendar's end."""
        day = pd.Timestamp(date).normalize()
        calendar = self._data_source.get_trading_calendar()
        if day in calendar:
            return day
        if direction < 0:
            return self._data_source.get_pre_trade_date(day)
        return self._data_source.get_after_trade_date(day)

    def get_ticks(self, order_book_id, start_dt, end_dt, fields=None):
        """The ticks of a code from `start_dt` to `end_dt` with a "trade_date" column of their times."""
        instrument = self.instruments(order_book_id)
        if instrument is None:
            raise KeyError(order_book_id)
        return self._data_source.get_ticks(instrument, start_dt, end_dt, fields)
