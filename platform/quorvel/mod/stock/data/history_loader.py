"""Stand-in for the package's history loader: windows of one security's stored bars, adjusted by the daily
factor, over a bar store."""

import collections

import numpy as np

from quorvel.mod.talvo.data._cal_search import get_divider_fdx, previous_divider_fdx

__all__ = ["HistoryLoader", "PRICE_FIELDS"]

# Fields scaled by the adjustment.
PRICE_FIELDS = ("open", "high", "low", "close", "high_limit", "low_limit", "avg_price", "prev_close", "settle",
                "prev_settle")

_Layout = collections.namedtuple("_Layout", "names positions paused factor")


class HistoryLoader:
    """History windows over `store` (a bar store: `fields`, `get_bars(order_book_id, dt)` giving the security's
    rows, an opened table or an array).

    A window is found with the store's own search and only the rows it spans are read: from an opened table,
    chunk by chunk, the two chunks read last being kept for the next windows of the same table (a table the store
    opens afresh is another object, so a changed table is never read from a kept chunk). With `record_calls`
    true every call of `history` is kept in `calls` as (args, kwargs), for tests; otherwise `calls` is None
    and nothing is kept."""

    def __init__(self, store, dividends, record_calls=False):
        self.store = store
        self.dividends = dividends
        self.calls = [] if record_calls else None
        self._kept = ()  # (table, chunk number, its rows) of the chunks read last, newest first
        self._layout = None

    def history(self, order_book_id, end, bar_count, step, fields, skip_paused, fq, start=None, fq_date=None,
                include_now=False):
        """The bars of `order_book_id` up to `end` (nanoseconds, included; None: the last stored): the last
        `bar_count` of them (none for a negative count), or all from `start` on when `bar_count` is None or 0;
        every `step`-th bar counted back from the last; paused bars left out when asked. `fq` "pre" scales
        prices by factor / the last factor of the window, "post" by the factor; anything else leaves them.
        Answers {"index": int64 times, "data": {field: array}}."""
        if self.calls is not None:
            self.calls.append(((order_book_id, end, bar_count, step, fields, skip_paused, fq, start, fq_date),
                               {"include_now": include_now}))
        layout = self._layout_of(self.store.fields)
        table = self.store.get_bars(order_book_id, end)
        if getattr(table, "ndim", None) != 2:
            table = np.asarray(table, dtype="float64")
        step = max(int(step or 1), 1)
        count = int(bar_count) if bar_count else 0
        paused = layout.paused if skip_paused else None
        if table.ndim != 2 or len(table) == 0:
            rows = np.zeros((0, len(layout.names)))
        else:
            last = len(table) - 1 if end is None else int(get_divider_fdx(table, end))
            if count:
                rows = self._last_rows(table, last, (count - 1) * step + 1, paused)
            else:
                rows = self._rows(table, _first_from(table, start), last + 1)
                if paused is not None:
                    rows = rows[rows[:, paused] != 1]
        if step > 1 and len(rows):
            rows = rows[::-1][::step][::-1]
        if count and len(rows) > count:
            rows = rows[-count:]
        elif count < 0:
            rows = rows[:0]
        scale = None
        if fq in ("pre", "post") and layout.factor is not None and len(rows):
            factor = rows[:, layout.factor]
            factor = np.where(np.isfinite(factor) & (factor != 0), factor, 1.0)
            scale = factor / factor[-1] if fq == "pre" else factor
        if isinstance(fields, str):
            wanted = [fields]
        else:
            wanted = list(fields) if fields else layout.names[1:]
        data = {}
        for name in wanted:
            column = layout.positions[name] if name in layout.positions else layout.names.index(name)
            data[name] = rows[:, column] * scale if scale is not None and name in PRICE_FIELDS else rows[:, column]
        return {"index": rows[:, 0].astype("int64"), "data": data}

    def _layout_of(self, fields):
        """Where the store's fields are (worked out again only when its list of fields differs)."""
        names = list(fields)
        if self._layout is None or self._layout.names != names:
            positions = {}
            for i, name in enumerate(names):
                positions.setdefault(name, i)  # a name given twice is found at its first place
            self._layout = _Layout(names, positions, positions.get("is_paused"), positions.get("factor"))
        return self._layout

    def _rows(self, table, lo, hi):
        """Rows lo to hi (exclusive) as a new float array the caller may change."""
        if hi <= lo:
            return np.zeros((0, table.shape[1]))
        chunklen = getattr(table, "chunklen", 0)
        if isinstance(table, np.ndarray) or getattr(table, "mode", None) != "r" or not chunklen:
            return np.array(table[lo:hi], dtype="float64")
        # An opened read-only table: its full chunks are read whole (the library decompresses a chunk in one
        # go) and kept; the rows past them the library holds in memory, and a slice of them is a new array.
        full = len(table) // chunklen * chunklen
        parts = []
        at = lo
        while at < hi and at < full:
            number, offset = divmod(at, chunklen)
            upto = min(hi, at - offset + chunklen)
            parts.append(self._chunk(table, number)[offset:offset + upto - at])
            at = upto
        if at < hi:
            parts.append(np.asarray(table[at:hi], dtype="float64"))
        if len(parts) > 1:
            return np.concatenate(parts)
        return parts[0].copy() if lo < full else parts[0]

    def _chunk(self, table, number):
        """The rows of full chunk `number` of `table`, from the chunks kept when it is one of them."""
        kept = self._kept
        for held in kept:
            if held[0] is table and held[1] == number:
                return held[2]
        rows = table.chunks[number][:]
        # The two chunks read last: a window that crosses a chunk's edge needs both.
        self._kept = ((table, number, rows),) + kept[:1]
        return rows

    def _last_rows(self, table, last, wanted, paused):
        """At least the last `wanted` rows up to position `last` (fewer when the table has fewer), leaving out
        paused rows when `paused` is their column: read backwards in spans that double until enough are
        found."""
        hi = last + 1
        if wanted <= 0 or hi <= 0:
            return np.zeros((0, table.shape[1]))
        lo = max(0, hi - wanted)
        rows = self._rows(table, lo, hi)
        if paused is None:
            return rows
        kept = rows[rows[:, paused] != 1]
        while len(kept) < wanted and lo > 0:
            earlier = max(0, lo - max(wanted - len(kept), hi - lo))
            more = self._rows(table, earlier, lo)
            kept = np.concatenate([more[more[:, paused] != 1], kept])
            lo = earlier
        return kept


def _first_from(table, start):
    """Position of the first row whose time is not before `start` (0 without a start)."""
    if start is None:
        return 0
    try:
        return int(previous_divider_fdx(table, start)) + 1
    except ValueError:  # no row before `start`
        return 0
