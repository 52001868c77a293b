"""Stand-in for the package's dividend store: the cash dividends, splits and stock dividends of each stock, read
from per-code bcolz tables under DATA_PATH, and the adjustment records a test sets."""

import collections
import datetime
import os

import numpy as np
import pandas as pd

__all__ = ["DividendStore", "DividendRecord", "SplitRecord", "StockDividendRecord", "KINDS", "write_table"]

# A cash dividend per share before tax: booked at the close of `book_closure_date`, off the price from `ex_date`,
# paid on `payable_date`. Dates are date-times at midnight.
DividendRecord = collections.namedtuple("DividendRecord", "book_closure_date ex_date payable_date amount")
# A split: each share becomes 1 / split_ratio shares from `ex_date` (0.5 doubles the shares).
SplitRecord = collections.namedtuple("SplitRecord", "ex_date split_ratio")
# A stock dividend: dividend_ratio new shares per share held from `ex_date`.
StockDividendRecord = collections.namedtuple("StockDividendRecord", "ex_date dividend_ratio")

# Table directory (under DATA_PATH) to its record type; date fields are stored as int64 nanoseconds.
KINDS = {
    "dividends": DividendRecord,
    "splits": SplitRecord,
    "stock_dividends": StockDividendRecord,
}
_DATE_FIELDS = {"book_closure_date", "ex_date", "payable_date"}


_EPOCH = datetime.date(1970, 1, 1).toordinal()
_DAY = 86400 * 10**9
_Timestamp = pd.Timestamp


def _day_ns(value):
    """The nanoseconds of the midnight that starts `value`'s day, as `Timestamp(value).normalize().value`.

    Dates, date-times without a time zone and time stamps without one are counted directly (the same value without
    building a time stamp); anything else goes through `Timestamp`."""
    kind = type(value)
    if kind is datetime.date or (kind is datetime.datetime and value.tzinfo is None):
        return (value.toordinal() - _EPOCH) * _DAY
    if kind is _Timestamp and value.tzinfo is None:
        return value.value // _DAY * _DAY
    return _Timestamp(value).normalize().value


def write_table(data_path, kind, order_book_id, rows):
    """Writes the `kind` table of `order_book_id` under `data_path`: `rows` are records (or tuples in the record's
    field order) with dates as anything `Timestamp` reads. An existing table is replaced."""
    import bcolz
    record_type = KINDS[kind]
    columns = []
    for position, name in enumerate(record_type._fields):
        values = [row[position] for row in rows]
        if name in _DATE_FIELDS:
            columns.append(np.array([_day_ns(v) for v in values], dtype="int64"))
        else:
            columns.append(np.array(values, dtype="float64"))
    rootdir = os.path.join(data_path, kind, order_book_id)
    os.makedirs(os.path.dirname(rootdir), exist_ok=True)
    bcolz.ctable(columns, names=list(record_type._fields), rootdir=rootdir, mode="w").flush()


class DividendStore:
    """The corporate actions of each stock.

    `records` maps a symbol to nine-value adjustment records (event time in nanoseconds first) for
    `get_pre_with_symbol`. The tables live under `data_path` (when not given, the data path of the columnar
    tables, `TvBcolz.CACHE_PATH`: the settings' DATA_PATH, read at construction); a code without a table has no
    actions. Each table is read once and kept, with its records grouped by day for the lookups by date."""

    def __init__(self, records=None, data_path=None):
        self.records = dict(records or {})
        if data_path is None:
            from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
            data_path = TvBcolz.CACHE_PATH
        self.data_path = data_path
        self._tables = {}
        # (kind, code, date field) to (the table's record list, its length, {day in ns: that day's records in order}).
        self._days = {}

    # ---- the tables ------------------------------------------------------------------------------------------

    def _table(self, kind, order_book_id):
        key = (kind, order_book_id)
        if key not in self._tables:
            self._tables[key] = self._read(kind, order_book_id)
        return self._tables[key]

    def _read(self, kind, order_book_id):
        rootdir = os.path.join(self.data_path, kind, order_book_id)
        if not os.path.isdir(rootdir):
            return []
        import bcolz
        table = bcolz.open(rootdir, mode="r")
        record_type = KINDS[kind]
        columns = [table[name][:] for name in record_type._fields]
        rows = []
        for values in zip(*columns):
            rows.append(record_type(*[pd.Timestamp(int(v)) if name in _DATE_FIELDS else float(v)
                                      for name, v in zip(record_type._fields, values)]))
        return rows

    def _by_day(self, kind, order_book_id, field):
        """The records of a table grouped by the day of their `field`, built once per table (again only when the
        kept table was replaced or changed length)."""
        key = (kind, order_book_id, field)
        kept = self._days.get(key)
        if kept is not None:
            rows = self._tables.get((kind, order_book_id))
            if rows is kept[0] and len(rows) == kept[1]:
                return kept[2]
        rows = self._table(kind, order_book_id)
        if kept is None or kept[0] is not rows or kept[1] != len(rows):
            days = {}
            for record in rows:
                days.setdefault(getattr(record, field).value, []).append(record)
            kept = self._days[key] = (rows, len(rows), days)
        return kept[2]

    def dividends(self, order_book_id):
        """Every cash dividend of the code, in stored order."""
        return list(self._table("dividends", order_book_id))

    def splits(self, order_book_id):
        return list(self._table("splits", order_book_id))

    def stock_dividends(self, order_book_id):
        return list(self._table("stock_dividends", order_book_id))

    def _on_ex_date(self, kind, order_book_id, dt):
        day = _day_ns(dt)
        return list(self._by_day(kind, order_book_id, "ex_date").get(day, ()))

    def get_dividends_with_ex_date(self, order_book_id, dt):
        """The cash dividends whose ex-date is the day of `dt`: a list, empty when there are none."""
        return self._on_ex_date("dividends", order_book_id, dt)

    def get_splits_with_ex_date(self, order_book_id, dt):
        """The split whose ex-date is the day of `dt`, or None."""
        found = self._by_day("splits", order_book_id, "ex_date").get(_day_ns(dt))
        return found[0] if found else None

    def get_stock_dividends_with_ex_date(self, order_book_id, dt):
        """The stock dividend whose ex-date is the day of `dt`, or None."""
        found = self._by_day("stock_dividends", order_book_id, "ex_date").get(_day_ns(dt))
        return found[0] if found else None

    # ---- adjustment records ----------------------------------------------------------------------------------

    def get_pre_with_symbol(self, symbol, start, end):
        """The records of `symbol` whose event time lies from `start` to `end`, both included, in order."""
        return [record for record in self.records.get(symbol, ()) if start <= record[0] <= end]
