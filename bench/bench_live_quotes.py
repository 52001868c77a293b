"""Live bar fetches against the loopback data-service double (no delay): a full-day stock minute fetch (240
bars) and a futures day-and-night minute fetch, each timed as a whole (round trip through HTTP) and as its local
work alone (parse, completion, join: the same call with the client answering the canned bytes at once). The
stock local work is compared with a plain-Python parse and completion written here for the bench.

Run after `make build`:  PYTHONPATH=build/stage:platform:tests .venv/bin/python bench/bench_live_quotes.py

The machine is shared, so times move with its load; instruction counts of the local work do not. To count them,
run only the local fetches (3 to warm up, then N) under callgrind, collecting inside the fetch alone:

    PYTHONPATH=build/stage:platform:tests OPENBLAS_NUM_THREADS=1 valgrind --tool=callgrind --collect-atstart=no \
        --toggle-collect='*quotation_get_remote*' .venv/bin/python bench/bench_live_quotes.py --calls stock 10

and divide the collected count by N + 3 (`--calls futures N` likewise; `--calls plain N` runs the plain-Python
version, counted as the difference between N and 0 calls without the toggle).

Measured on the shared build machine (best of 15, three runs, busy), before -> after reading answers into
columns and completing them there: stock round trip 7.9-9.9 -> 3.6-6.3 ms, local work 6.4-7.7 -> 1.9-3.5 ms;
futures round trip 9.0-9.4 -> 3.9-4.9 ms, local work 6.6-7.9 -> 2.2-3.2 ms; the plain-Python stock parse and
completion 4.8-6.0 ms. Instructions per local fetch: stock 59.5 M -> 16.7 M, futures 63.6 M -> 15.2 M;
plain-Python stock 53.7 M. What remains is mostly the host's: the expat parse itself (about 9 M of the stock
fetch), pandas building the frame (about 2 M) and the getter's date conversion, column selection and join
(about 2.5 M), the Timestamp parses of the window, and the JSON decode of the futures answer (about 4.5 M).
"""
import json
import os
import sys
import tempfile
import timeit
import xml.etree.ElementTree as ET

import numpy as np
import pandas as pd

from quorvel.mod.stock.data import live_quote_proxy as proxy
from quorvel.mod.stock.data import live_quotes
from quorvel.mod.stock.model import Instrument
from quorvel.mod.talvo.utils import tvrpc
from support.data_service import DataService, Reply
from support.quote_answers import futures_answer, xml_answer

ROUNDS = 15
STOCK_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "high_limit", "low_limit",
                "prev_close", "is_paused", "avg_price", "quote_rate", "turnover_rate", "amp_rate"]
FUTURE_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "open_interest", "settle", "prev_settle",
                 "change", "amp_rate", "quote_rate", "pos_change"]


def stock_minutes():
    day = pd.Timestamp("2019-08-21")
    times = [day + pd.Timedelta(minutes=m) for m in list(range(9 * 60 + 31, 11 * 60 + 31)) +
             list(range(13 * 60 + 1, 15 * 60 + 1))]
    records = [[("5", "600000"), ("1", "29" + t.strftime("%m%d%H%M")), ("7", "10.1"), ("8", "10.3"), ("9", "10.0"),
                ("11", "10.2"), ("13", str(1000 + i)), ("19", str(10200.0 * (1000 + i)))]
               for i, t in enumerate(times)]
    return xml_answer([("600000", records)])


def futures_minutes():
    day = pd.Timestamp("2019-08-20 21:01")
    times = [day + pd.Timedelta(minutes=m) for m in range(120)] + \
            [pd.Timestamp("2019-08-21 09:01") + pd.Timedelta(minutes=m) for m in range(225)]
    return futures_answer([{"1": str(t), "7": 3500.0, "8": 3510.0, "9": 3490.0, "11": 3505.0, "13": 10.0,
                            "19": 35050.0, "65": 1000.0 + i} for i, t in enumerate(times)])


def python_stock_local(answer, stored):
    """The plain-Python version of the stock parse and completion (minute bars), for comparison."""
    names = dict(zip(live_quotes.STOCK_FIELDS_REMOTE_ID, live_quotes.STOCK_FIELDS_REMOTE))
    root = ET.fromstring(answer.decode("gb2312"))
    rows, last = [], {}
    for code_index in root.find("DataResult").findall("CodeIndex"):
        for record in code_index.findall("Record"):
            row = {"ticker": code_index.get("Code")}
            for item in record.findall("Item"):
                i = item.get("Id")
                if i == "5":
                    continue
                try:
                    text = item.find("Value").text
                    if i == "1":
                        s = str(int(text))
                        value = pd.Timestamp("%d%s %s" % (int(s[:-8]) + 1990, s[-8:-4], s[-4:]))
                    else:
                        value = float(text)
                except Exception:
                    value = None
                row[names[i]] = value
            if row["trade_date"].strftime("%H%M") == "0930":
                continue
            close = stored.get("close", 0)
            row["high_limit"], row["low_limit"] = round(close * 1.1, 2), round(close * 0.9, 2)
            row["prev_close"] = last.get("close", stored.get("close"))
            row["is_paused"] = 0.0
            row["avg_price"] = row["turnover"] / row["volume"]
            row["quote_rate"] = (row["close"] / stored.get("close", 1) - 1) * 100
            pv = last.get("volume", stored.get("volume", 1))
            row["turnover_rate"] = row["volume"] * last.get("turnover_rate", stored.get("turnover_rate", 0)) / pv
            row["amp_rate"] = (row["high"] - row["low"]) / last.get("close", stored.get("close", 1)) * 100
            rows.append(row)
            last = row
    frame = pd.DataFrame(rows)
    frame["trade_date"] = pd.DatetimeIndex(frame["trade_date"]).astype("int64")
    return np.concatenate((np.array([[0] + [1.0] * (len(STOCK_FIELDS) - 1)]), frame[STOCK_FIELDS].values))


class LocalClient:
    """Answers the canned bytes at once: the fetch without its round trip."""

    def __init__(self, answer):
        self.answer = answer

    def vaultra_request(self, service, url, data):
        return self.answer


def best_ms(call):
    return min(timeit.repeat(call, number=1, repeat=ROUNDS)) * 1e3


def instruments():
    stock = Instrument({"order_book_id": "600000.XSHG", "symbol": "x", "type": "stock", "symbol_hq": "600000",
                        "market_hq": "SH"})
    future = Instrument({"order_book_id": "RB2001.XSGE", "symbol": "x", "type": "com_futures",
                         "symbol_hq": "rb2001", "market_hq": "SHFE"})
    return stock, future


def stored_bars():
    stock_data = np.array([[0] + [1.0] * (len(STOCK_FIELDS) - 1)], dtype=object)
    stock_data[0, STOCK_FIELDS.index("high_limit")] = 0  # no limits on minute bars
    stock_data[0, STOCK_FIELDS.index("is_paused")] = 0.0
    futures_data = np.array([[0] + [1.0] * (len(FUTURE_FIELDS) - 1)], dtype=object)
    return stock_data, futures_data


def calls(kind, count):
    """Only the local work of one kind, 3 calls to warm up then `count`, untimed (for instruction counts)."""
    stock, future = instruments()
    stock_data, futures_data = stored_bars()
    stock_answer = stock_minutes()
    if kind == "stock":
        live_quotes.tv_api = LocalClient(stock_answer)
        fetch = lambda: proxy.quotation_get_remote(stock, "20190821 09:30:00", "20190821 15:00:00", stock_data,
                                                   "1m", STOCK_FIELDS)
    elif kind == "futures":
        live_quotes.tv_api = LocalClient(futures_minutes())
        fetch = lambda: proxy.quotation_get_remote(future, "20190820 21:00:00", "20190821 15:00:00", futures_data,
                                                   "1m", FUTURE_FIELDS)
    else:
        stored = {"close": 10.0, "volume": 1000.0, "turnover_rate": 0.01}
        fetch = lambda: python_stock_local(stock_answer, stored)
    for _ in range(3):
        assert len(fetch()) > 200
    for _ in range(count):
        fetch()


def main():
    service = DataService()
    service.start()
    folder = tempfile.mkdtemp()
    api = tvrpc.tv_api
    api.base_url, api._token_file, api._notice_file = service.base_url, os.path.join(folder, "auth"), \
        os.path.join(folder, "notice")
    api.login("user", "secret")
    stock, future = instruments()
    stock_answer, futures_text = stock_minutes(), futures_minutes()
    service.answer_quotes("quotation-level2.quota", Reply.msgpack(stock_answer))
    service.answer_quotes("cnfutures.quota", Reply.msgpack(futures_text))
    stock_data, futures_data = stored_bars()

    def stock_fetch():
        return proxy.quotation_get_remote(stock, "20190821 09:30:00", "20190821 15:00:00", stock_data, "1m",
                                          STOCK_FIELDS)

    def futures_fetch():
        return proxy.quotation_get_remote(future, "20190820 21:00:00", "20190821 15:00:00", futures_data, "1m",
                                          FUTURE_FIELDS)

    for label, fetch, answer in [("stock minutes, 240 bars", stock_fetch, stock_answer),
                                 ("futures day and night, 345 bars", futures_fetch, futures_text)]:
        assert len(fetch()) > 200
        whole = best_ms(fetch)
        live_quotes.tv_api = LocalClient(answer)
        try:
            assert len(fetch()) > 200
            local = best_ms(fetch)
        finally:
            live_quotes.tv_api = api
        print("{:34s} round trip {:7.2f} ms   local work {:7.2f} ms ({:4.1f} %)".format(
            label, whole, local, local / whole * 100))
    stored = {"close": 10.0, "volume": 1000.0, "turnover_rate": 0.01}
    plain = best_ms(lambda: python_stock_local(stock_answer, stored))
    print("{:34s} plain-Python parse and completion {:7.2f} ms".format("stock minutes, 240 bars", plain))
    service.stop()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--calls"]:
        calls(sys.argv[2], int(sys.argv[3]))
    else:
        main()
