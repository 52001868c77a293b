"""The session's data source: the sample store of demo/sample_store.py, plus a few tables and instruments made for
edge cases, written to a temporary data path, and the one QuickFeed of the test process built over it.

QuickFeed is one object per process and fixes its directory when it is first built; the columnar tables' data
path is fixed when the table manager is imported. So the fixture points both at its temporary folders only
while it writes the store and builds the feed (the stores keep the table managers they were built with), then
puts them back, and everything else in the session sees the paths it had."""
import collections
import os
import pathlib
import sys

import numpy as np
import pandas as pd
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT / "demo") not in sys.path:
    sys.path.append(str(ROOT / "demo"))

import sample_store  # noqa: E402

MINUTE_FIELDS = sample_store.MINUTE_FIELDS


def ns(text):
    return pd.Timestamp(text).value


# ---- edge-case tables -----------------------------------------------------------------------------------------

def daily_table(days_and_closes, st=None):
    """Daily rows with the given closes (NaN allowed); every other price equals the close."""
    rows = []
    for day, close in days_and_closes:
        row = [float(ns(day)), close, close, close, close, 1000.0, 0.0, close * 1.1, close * 0.9, 0.0, 0.0, 0.0,
               1.0, close, close, close * 1000, 1.0 if st and day in st else 0.0]
        rows.append(row)
    return np.array(rows, dtype="float64")


def minute_table(times):
    rows = [[float(ns(t)), 10.0, 10.0, 10.0, 10.0, 100.0, 1000.0, 0.0, 1.0, 0.0] for t in times]
    return np.array(rows, dtype="float64").reshape(len(rows), len(MINUTE_FIELDS))


def futures_minute_table(times):
    return np.array([[float(ns(t))] + [3800.0] * 4 + [10.0] * 6 for t in times], dtype="float64")


def day_minutes(day, until=None):
    times = sample_store.stock_minutes(pd.Timestamp(day))
    if until is not None:
        times = times[times <= pd.Timestamp(f"{day} {until}")]
    return [str(t) for t in times]


def tick_table(times_and_prices):
    from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
    width = len(TvBcolz("tick").fields)
    rows = []
    for t, price in times_and_prices:
        row = [float(ns(t)), 10.0, 10.0, 10.5, 9.5, price, 100.0, price * 100, 1.0] + [0.0] * (width - 9)
        rows.append(row)
    return np.array(rows, dtype="float64")


def mtss_table(days):
    return np.array([[float(ns(d))] + [float(i + 1)] * 9 for i, d in enumerate(days)], dtype="float64")


# Times of the night-session futures minutes: Friday's day session, its night session running past midnight
# into Saturday, Monday's day session.
FUTURES_MINUTES = ["2024-03-15 09:01", "2024-03-15 14:59", "2024-03-15 19:59", "2024-03-15 21:01",
                   "2024-03-15 23:00", "2024-03-16 00:30", "2024-03-16 01:59", "2024-03-18 09:01",
                   "2024-03-18 15:00", "2024-03-18 15:30:15", "2024-03-18 15:31"]
# A stock with a full day, a day cut short at 10:00 and a day without bars; and bars around the first calendar date.
PARTIAL_MINUTES = (["2023-01-02 21:00", "2023-01-03 08:59", "2023-01-03 09:31", "2023-01-03 09:32"]
                   + day_minutes("2024-06-03") + day_minutes("2024-06-04", "10:00"))
TICKS = {
    "600000.SH": [("2024-06-04 09:30:03", 10.01), ("2024-06-04 10:30:00", 10.05), ("2024-06-04 14:00:00", 10.10),
                  ("2024-06-05 09:30:00", 10.20)],
    "000001.SZ": [("2024-06-04 09:30:01", 9.91), ("2024-06-04 10:30:00", 9.95)],
}


def edge_tables():
    Table = sample_store.Table
    return [
        Table("daily", "NANCLOSE.SZ", daily_table([("2024-01-02", 10.0), ("2024-01-03", float("nan")),
                                                     ("2024-01-04", float("nan"))])),
        Table("daily", "ALLNAN.SZ", daily_table([("2024-01-02", float("nan")), ("2024-01-03", float("nan"))])),
        Table("daily", "LATE.SZ", daily_table([("2024-06-03", 20.0), ("2024-06-04", 21.0)], st={"2024-06-04"})),
        Table("daily", "510050.SH", daily_table([("2024-06-03", 2.5)])),
        Table("daily_fund", "510050.SH", daily_table([("2024-06-03", 2.6)])[:, :-1]),
        Table("minute", "600036.SH", minute_table(PARTIAL_MINUTES)),
        Table("minute_futures", sample_store.FUTURE, futures_minute_table(FUTURES_MINUTES)),
        Table("tick", "600000.SH", tick_table(TICKS["600000.SH"])),
        Table("tick", "000001.SZ", tick_table(TICKS["000001.SZ"])),
        Table("mtss", "600000.SH", mtss_table(["2024-06-03", "2024-06-04", "2024-06-05"])),
    ]


def edge_records():
    """Instruments placed before and after the sample's: kinds that a code prefix or a type decides, codes for
    the catalogue searches, a second contract of the sample's futures variety."""
    first = [
        {"order_book_id": "600519.FUT", "type": "FUTURE", "listed_date": "2000-01-04", "de_listed_date": "0000-00-00"},
        {"order_book_id": "600519.IDX", "type": "INDX", "listed_date": "2000-01-04", "de_listed_date": "0000-00-00"},
    ]
    after = [
        {"order_book_id": "NANCLOSE.SZ", "type": "stock", "listed_date": "2024-01-02", "de_listed_date": "2024-06-03"},
        {"order_book_id": "ALLNAN.SZ", "type": "stock", "listed_date": "2024-06-04", "de_listed_date": "0000-00-00"},
        {"order_book_id": "LATE.SZ", "type": "stock", "listed_date": "2024-06-03", "de_listed_date": "0000-00-00"},
        {"order_book_id": "510050.SH", "type": "stock", "listed_date": "2005-02-23", "de_listed_date": "0000-00-00"},
        {"order_book_id": "5X2406", "type": "futures", "listed_date": "2024-01-02", "de_listed_date": "0000-00-00"},
        {"order_book_id": "113050.SH", "type": "cbond", "listed_date": "2021-01-04", "de_listed_date": "0000-00-00"},
        {"order_book_id": "204001.SH", "type": "repo", "listed_date": "2006-05-08", "de_listed_date": "0000-00-00"},
        {"order_book_id": "10004000.SH", "type": "option", "listed_date": "2024-01-02",
         "de_listed_date": "0000-00-00"},
        {"order_book_id": "600036.SH", "type": "stock", "listed_date": "2002-04-09", "de_listed_date": "0000-00-00"},
        dict(sample_store.instrument_records()[-1], order_book_id="RB2410", margin=0.12, symbol="螺纹钢2410"),
    ]
    return first + sample_store.instrument_records() + after


# ---- the fixture ----------------------------------------------------------------------------------------------

SessionFeed = collections.namedtuple("SessionFeed", "feed data_path info_path calendar records requests")


@pytest.fixture(scope="session")
def session_feed(data_service_session, tmp_path_factory):
    """The process's QuickFeed over the sample store and the edge-case tables, its caches fetched from the
    loopback data service at construction (instruments included)."""
    from quorvel.mod.talvo import setting
    from quorvel.mod.talvo.utils import tvrpc
    from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
    from support.data_service import Reply

    folder = tmp_path_factory.mktemp("feed")
    data_path, info_path, root = folder / "tvdata", folder / "tvquant", folder / "root"
    root.mkdir()
    service = data_service_session
    service.reset()
    calendar = sample_store.calendar()
    records = edge_records()
    service.answer("trading_dates", Reply.msgpack(calendar))
    service.answer("instruments", Reply.msgpack(records))

    api = tvrpc.tv_api
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(TvBcolz, "CACHE_PATH", str(data_path))
        patch.setattr(TvBcolz, "_instance", {})
        patch.setattr(setting, "INFO_PATH", str(info_path))
        patch.setattr(api, "base_url", service.base_url)
        patch.setattr(api, "_token_file", os.path.join(str(root), "auth"))
        patch.setattr(api, "_notice_file", os.path.join(str(root), "notice"))
        patch.setattr(api, "_refresh_token", None)
        tvrpc.APIClient._get_token.cache_clear()
        api.login("user", "secret")
        sample_store.write_tables(sample_store.generate() + edge_tables(), sample_store.corporate_actions())
        from quorvel.mod.stock.data.quick_feed import QuickFeed
        if hasattr(QuickFeed, "_instance"):
            pytest.fail("QuickFeed was built before the session store")
        feed = QuickFeed()
        feed.instrument_dict, feed.instruments_df  # the instruments load while the service is ours
        requests = {op: len(service.operation_requests(op)) for op in ("trading_dates", "instruments")}
        tvrpc.APIClient._get_token.cache_clear()
    service.reset()
    return SessionFeed(feed, data_path, info_path, calendar, records, requests)
