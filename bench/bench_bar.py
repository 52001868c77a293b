"""Bar view reads per second, as a back-test makes them on every bar.

Run after `make build`:  PYTHONPATH=build/stage:platform .venv/bin/python bench/bench_bar.py
"""
import datetime
import timeit

from quorvel.mod.stock.bar import BarMap, BarObject
from quorvel.mod.stock.model import Instrument
from tvquant.environment import Environment
from tvquant.testing import install_environment

READS = 200000


def main():
    stock = Instrument({"order_book_id": "000001.XSHE", "symbol": "PAB", "type": "stock"})
    record = {"open": 10.1, "close": 10.3, "high": 10.5, "low": 10.0, "volume": 1000, "turnover": 10250.0,
              "high_limit": 11.0, "low_limit": 9.0, "prev_close": 10.0, "is_st": 0, "is_paused": 0,
              "trade_date": 20240103000000}
    env = install_environment(instruments=[stock])
    try:
        bar = BarObject(stock, record, datetime.datetime(2024, 1, 3))
        env.data_proxy.set_bar("000001.XSHE", bar)
        bar_map = BarMap(env.data_proxy, "1d")
        cases = {
            "close": lambda: bar.close,
            "high_limit": lambda: bar.high_limit,
            "prev_close": lambda: bar.prev_close,
            "last (daily run)": lambda: bar.last,
            "_bar_status (daily run)": lambda: bar._bar_status,
            "construct": lambda: BarObject(stock, record),
            "bar map lookup (cached)": lambda: bar_map["000001.XSHE"],
        }
        for name, read in cases.items():
            seconds = timeit.timeit(read, number=READS)
            print("{:28s} {:8.0f} ns per read".format(name, seconds / READS * 1e9))
    finally:
        Environment.del_instance()


if __name__ == "__main__":
    main()
