"""Stand-in for the package's history loader: windows of one security's stored bars, adjusted by the daily
factor, over a bar store."""

import numpy as np

__all__ = ["HistoryLoader", "PRICE_FIELDS"]

# Fields scaled by the adjustment.
PRICE_FIELDS = ("open", "high", "low", "close", "high_limit", "low_limit", "avg_price", "prev_close", "settle",
                "prev_settle")


class HistoryLoader:
    """History windows over `store` (a bar store: `fields`, `get_bars(order_book_id, dt)`).

    Every call of `history` is recorded in `calls` as (args, kwargs)."""

    def __init__(self, store, dividends):
        self.store = store
        self.dividends = dividends
        self.calls = []

    def history(self, order_book_id, end, bar_count, step, fields, skip_paused, fq, start=None, fq_date=None,
                include_now=False):
        """The bars of `order_book_id` up to `end` (nanoseconds, included): the last `bar_count` of them, or all
        from `start` on when `bar_count` is None or 0; every `step`-th bar counted back from the last; paused
        bars left out when asked. `fq` "pre" scales prices by factor / the last factor of the window, "post" by
        the factor; anything else leaves them. Answers {"index": int64 times, "data": {field: array}}."""
        self.calls.append(((order_book_id, end, bar_count, step, fields, skip_paused, fq, start, fq_date),
                           {"include_now": include_now}))
        own = list(self.store.fields)
        rows = np.asarray(self.store.get_bars(order_book_id, end), dtype="float64")
        if rows.ndim != 2 or len(rows) == 0:
            rows = np.zeros((0, len(own)))
        times = rows[:, 0]
        keep = times <= end if end is not None else np.ones(len(rows), bool)
        if start is not None and not bar_count:
            keep &= times >= start
        rows = rows[keep]
        if skip_paused and "is_paused" in own:
            rows = rows[rows[:, own.index("is_paused")] != 1]
        step = max(int(step or 1), 1)
        if step > 1 and len(rows):
            rows = rows[::-1][::step][::-1]
        if bar_count:
            rows = rows[-int(bar_count):]
        if fq in ("pre", "post") and "factor" in own and len(rows):
            factor = rows[:, own.index("factor")].copy()
            factor[~np.isfinite(factor) | (factor == 0)] = 1.0
            scale = factor / factor[-1] if fq == "pre" else factor
            rows = rows.copy()
            for name in PRICE_FIELDS:
                if name in own:
                    rows[:, own.index(name)] *= scale
        wanted = list(fields) if fields else own[1:]
        if isinstance(fields, str):
            wanted = [fields]
        data = {name: rows[:, own.index(name)] for name in wanted}
        return {"index": rows[:, 0].astype("int64"), "data": data}
