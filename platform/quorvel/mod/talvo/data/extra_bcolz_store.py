"""Stand-in for the package's extra column store: the records of one table kind, read from that kind's TvBcolz tables.

A table holds one security's records in ascending time order, its index column (the kind's `index`, "trade_date" or
"date") first, times in nanoseconds. The reads answer a dictionary of columns keyed by the field names asked for, the
index column as 64-bit integers. A field is matched to its column by its position in the kind's field list, for
tables of one array and tables of named columns alike."""
import numpy as np

from quorvel.mod.talvo.utils.tvbcolz import TvBcolz

__all__ = ["ExtraBcolzStore"]


class ExtraBcolzStore(object):
    """Reader of the tables of one kind; every read opens the security's table afresh."""

    def __init__(self, kind):
        self._bz = TvBcolz(kind)
        self.fields = list(self._bz.fields)

    # ---- reads -------------------------------------------------------------------------------------------------

    def get_bar(self, order_book_id, t):
        """The record in force at `t` (the last one whose time is not after it) as a dictionary; {} when none."""
        table = self._open(order_book_id)
        stop = int(np.searchsorted(self._times(table), t, side="right"))
        if stop == 0:
            return {}
        columns = self._columns(table, self.fields, stop - 1, stop)
        return {name: values[0] for name, values in columns.items()}

    def get_bars(self, order_book_id, fields=None):
        """Every record; `fields` None means every field of the kind."""
        table = self._open(order_book_id)
        return self._columns(table, self.fields if fields is None else fields, 0, len(table))

    def history_bars(self, order_book_id, fields, length, end):
        """At most `length` records, the last ones whose time is not after `end`, oldest first."""
        table = self._open(order_book_id)
        stop = int(np.searchsorted(self._times(table), end, side="right"))
        return self._columns(table, fields, max(stop - max(int(length), 0), 0), stop)

    def date_range_bars(self, order_book_id, fields, start, end):
        """The records whose time lies from `start` to `end`, both included."""
        table = self._open(order_book_id)
        times = self._times(table)
        begin = int(np.searchsorted(times, start, side="left"))
        stop = int(np.searchsorted(times, end, side="right"))
        return self._columns(table, fields, begin, max(begin, stop))

    # ---- table access ------------------------------------------------------------------------------------------

    def _open(self, order_book_id):
        return self._bz.attach(order_book_id, "r")

    def _position(self, name):
        try:
            return self._bz.fields.index(name)
        except ValueError:
            raise ValueError("%s is not a field of the %s tables" % (name, self._bz.name))

    def _times(self, table):
        # Whole nanoseconds, compared exactly with the integer bounds the callers pass.
        if self._bz.single:
            column = np.asarray(table[:]).reshape(len(table), -1)[:, self._bz.index_col]
        else:
            column = np.asarray(table[table.names[self._bz.index_col]][:])
        return column.astype(np.int64)

    def _columns(self, table, fields, begin, stop):
        positions = [self._position(name) for name in fields]
        if self._bz.single:
            rows = np.asarray(table[begin:stop]).reshape(stop - begin, len(self._bz.fields))
            cells = [rows[:, position] for position in positions]
        else:
            cells = [np.asarray(table[table.names[position]][begin:stop]) for position in positions]
        answer = {}
        for name, position, values in zip(fields, positions, cells):
            answer[name] = values.astype(np.int64) if position == self._bz.index_col else values
        return answer
