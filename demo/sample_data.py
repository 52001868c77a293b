"""Sample daily bars for the demo back-test: a few stocks and an index over two years, drawn
reproducibly from a fixed seed (the same bars on every machine and every run)."""

import numpy as np
import pandas as pd

SEED = 20240102
START, END = "2023-01-03", "2024-12-31"
BENCHMARK = "000300.SH"
# code, symbol, starting price, daily drift, daily volatility
STOCKS = [
    ("600000.SH", "浦发银行", 7.50, 0.0002, 0.015),
    ("600519.SH", "贵州茅台", 1700.0, 0.0004, 0.018),
    ("000001.SZ", "平安银行", 12.80, -0.0001, 0.020),
    ("000858.SZ", "五粮液", 180.0, 0.0003, 0.022),
    ("601318.SH", "中国平安", 48.0, 0.0000, 0.017),
]
INDEX = (BENCHMARK, "沪深300", 3900.0, 0.0001, 0.011)


def _walk(rng, days, start, drift, volatility, limit):
    """Closes of a random walk whose daily moves stay within the price limit."""
    moves = np.clip(rng.normal(drift, volatility, len(days)), -limit + 0.001, limit - 0.001)
    closes = np.round(start * np.cumprod(1.0 + moves), 2)
    previous = np.concatenate([[start], closes[:-1]])
    return pd.DataFrame({
        "open": np.round(previous * (1.0 + rng.normal(0.0, volatility / 4, len(days))), 2),
        "high": np.maximum(closes, previous),
        "low": np.minimum(closes, previous),
        "close": closes,
        "volume": np.round(rng.uniform(1e6, 5e6, len(days))),
        "high_limit": np.round(previous * (1.0 + limit), 2),
        "low_limit": np.round(previous * (1.0 - limit), 2),
    }, index=days)


def sample_bars():
    """Code to daily bars, weekdays from START to END."""
    rng = np.random.default_rng(SEED)
    days = pd.bdate_range(START, END)
    bars = {code: _walk(rng, days, price, drift, vol, 0.10) for code, _, price, drift, vol in STOCKS}
    code, _, price, drift, vol = INDEX
    bars[code] = _walk(rng, days, price, drift, vol, 0.10)
    return bars


def sample_instruments():
    from quorvel.mod.stock.model import Instrument
    records = [{"order_book_id": code, "symbol": symbol, "type": "stock", "listed_date": "2000-01-04",
                "de_listed_date": "0000-00-00"} for code, symbol, *_ in STOCKS]
    code, symbol, *_ = INDEX
    records.append({"order_book_id": code, "symbol": symbol, "type": "index", "listed_date": "2005-04-08",
                    "de_listed_date": "0000-00-00"})
    return [Instrument(record) for record in records]


def sample_dividends():
    """One cash dividend for each bank, booked in June and paid a few days later."""
    return [{"order_book_id": "600000.SH", "book_closure_date": "2023-06-15", "ex_date": "2023-06-19",
             "amount": 0.32},
            {"order_book_id": "000001.SZ", "book_closure_date": "2024-06-13", "ex_date": "2024-06-14",
             "amount": 0.72}]
