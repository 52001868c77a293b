"""Stand-in for the package's dividend store: the corporate actions of each stock, as records a test sets."""


class DividendStore:
    """`records` maps a symbol to its dividend records: tuples of nine values, the first the event time as
    nanoseconds since the epoch (dt, amount, dividend_ratio, split_ratio, allotment_price, allotment_num,
    consideration_cash, consideration_num, share_split_num)."""

    def __init__(self, records=None):
        self.records = dict(records or {})

    def get_pre_with_symbol(self, symbol, start, end):
        """The records of `symbol` whose event time lies from `start` to `end`, both included, in order."""
        return [record for record in self.records.get(symbol, ()) if start <= record[0] <= end]
