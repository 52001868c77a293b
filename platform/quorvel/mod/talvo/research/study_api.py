"""Stand-in for the package's research API module: the trading calendar of the data layer's trading-dates cache
(`get_all_trade_days`), and trading days (`get_trade_days`) and bars (`get_price`) read through the process's
back-test data source, QuickFeed, and the records of the sample's securities (`get_security_info`)."""
import os

import pandas as pd

from quorvel.mod.talvo import setting

__all__ = ["get_all_trade_days", "get_trade_days", "get_price", "get_security_info"]


def get_all_trade_days():
    """Every trading day at midnight, ascending, as a date-time index."""
    from quorvel.mod.talvo.data.open_days_store import OpenDaysStore

    folder = os.path.join(setting.INFO_PATH, "stock")
    os.makedirs(folder, exist_ok=True)
    return OpenDaysStore(os.path.join(folder, "trading_dates.bcolz"), "stock").get_trading_calendar()


def get_trade_days(start_date=None, end_date=None, count=None):
    """The data source's trading days from `start_date` to `end_date` (days, both included; either may be None for no
    bound) as a list of midnight time stamps, oldest first. With `count` and no `start_date`: the last `count`
    trading days up to `end_date` (none for a count of 0 or less). Empty when no day qualifies."""
    from quorvel.mod.stock.data.quick_feed import QuickFeed

    days = QuickFeed().get_trading_calendar()
    if end_date is not None:
        days = days[days <= pd.Timestamp(end_date).normalize()]
    if start_date is not None:
        days = days[days >= pd.Timestamp(start_date).normalize()]
    elif count is not None:
        days = days[len(days) - count:] if count > 0 else days[:0]
    return list(days)


def _bound(date):
    return pd.Timestamp(date).value if date else None


def _bars(code, start, end, fre_step, fields, skip_paused, fq, bar_count):
    from quorvel.mod.stock.data.quick_feed import QuickFeed

    if start is None and bar_count <= 0:
        # No start and no count: no bars. The history window is still asked, for the frame's columns.
        frame = QuickFeed().history_window(code, end, 1, fre_step, fields, skip_paused, fq, None)
        return frame.iloc[:0]
    return QuickFeed().history_window(code, end, bar_count, fre_step, fields, skip_paused, fq, start)


def get_price(security, start_date=None, end_date=None, fre_step="1d", fields=None, skip_paused=False, fq="pre",
              bar_count=0, is_panel=False):
    """Bars of one code (a frame), of a list or tuple of codes (a dictionary by code) or, with `is_panel`, a
    panel of the list's frames (fields as items, codes as minor axis). Frames are indexed by bar time in time
    order. With a start: the bars from start to end. With `start_date` None: the last `bar_count` bars up to
    the end; a count of 0 or less gives a frame without rows. Dates are anything pandas reads; an empty or None
    end is no bound."""
    start, end = _bound(start_date), _bound(end_date)
    if isinstance(security, str):
        return _bars(security, start, end, fre_step, fields, skip_paused, fq, bar_count)
    data = {code: _bars(code, start, end, fre_step, fields, skip_paused, fq, bar_count) for code in security}
    if is_panel:
        from quorvel.mod.talvo.utils.compat import pd_Panel

        return pd_Panel.from_dict(data, orient="minor")
    return data


# The sample's securities (demo/sample_store.py): code, name, kind. Contracts also carry the exchange-side code
# `symbol_hq` (lower-case variety letters and the delivery month) and their exchange `market_hq`.
SECURITIES = [
    ("600000.SH", "浦发银行", "stock"), ("600519.SH", "贵州茅台", "stock"), ("000001.SZ", "平安银行", "stock"),
    ("000858.SZ", "五粮液", "stock"), ("601318.SH", "中国平安", "stock"), ("000300.SH", "沪深300", "index"),
    ("510300.SH", "沪深300ETF", "fund"), ("RB2405", "螺纹钢2405", "com_futures"),
    ("RB2410", "螺纹钢2410", "com_futures"),
]
CONTRACT_MARKETS = {"RB": "SHFE"}


class SecurityInfo(object):
    """The record of one security: `order_book_id`, `symbol`, `type`, and for contracts `symbol_hq` and
    `market_hq`."""

    def __init__(self, order_book_id, symbol, kind):
        self.order_book_id, self.symbol, self.type = order_book_id, symbol, kind
        if kind.endswith("futures"):
            self.symbol_hq = order_book_id.lower()
            self.market_hq = CONTRACT_MARKETS.get(order_book_id.rstrip("0123456789"))

    def __repr__(self):
        return "SecurityInfo({!r})".format(self.order_book_id)


def get_security_info(code):
    """The record of the security `code` (as written, upper case for contracts), or None for a code the sample
    does not hold."""
    for order_book_id, symbol, kind in SECURITIES:
        if order_book_id == code:
            return SecurityInfo(order_book_id, symbol, kind)
    return None
