"""The research part of the sample store: futures contracts of the Dalian commodity exchange and of the financial
futures exchange with daily and minute bars across 2 January 2020 (dominant-contract flags included), options
whose names do and do not carry a contract month, dividend, split and stock-dividend records of two stocks, and
ticks, over a trading calendar from November 2019 to March 2020 with the whole Spring Festival week closed.

Drawn from a fixed seed like the sample store (`sample_store`), whose table form and writer it uses:
`write_store()` writes the tables and corporate actions, `calendar()` and `instrument_records()` are what the
data service answers. `bench_tables()` draws the larger tables the study benchmark reads."""

import numpy as np
import pandas as pd

from sample_store import Table, daily_rows, write_tables

SEED = 20200102
START, END = "2019-11-01", "2020-03-31"
HOLIDAYS = ["2020-01-01", "2020-01-24", "2020-01-27", "2020-01-28", "2020-01-29", "2020-01-30", "2020-01-31"]

DALIAN = "大连商品交易所"
FINANCIAL = "中国金融期货交易所"

# code, variety, exchange, listed, last day, starting price
FUTURES = [
    ("M2003", "M", DALIAN, "2019-03-15", "2020-03-13", 2700.0),
    ("M2005", "M", DALIAN, "2019-05-16", "2020-05-15", 2750.0),
    ("M2009", "M", DALIAN, "2019-09-16", "2020-09-14", 2800.0),
    ("IF2001", "IF", FINANCIAL, "2019-05-20", "2020-01-17", 4000.0),
    ("IF2002", "IF", FINANCIAL, "2019-12-23", "2020-02-21", 4010.0),
    ("IF2003", "IF", FINANCIAL, "2019-07-22", "2020-03-20", 4020.0),
]
VARIETY_NAMES = {"M": "豆粕", "IF": "沪深300股指"}
# Traded volume levels: the near Dalian contract leads until the end of November, the far one from December on.
VOLUME_LEVELS = {"M2003": (300000, 100000), "M2005": (200000, 200000), "M2009": (100000, 300000),
                 "IF2001": (50000, 50000), "IF2002": (40000, 40000), "IF2003": (30000, 30000)}
VOLUME_TURN = "2019-12-01"
# Dominant flags: (code, first day, last day); no contract is flagged before the first.
DOMINANT = [("M2003", "2019-12-02", "2019-12-31"), ("M2005", "2020-01-02", "2020-03-31")]
# Odd volumes either side of 2 January 2020, where the volume correction stops.
FIXED_VOLUMES = {("M2005", "2019-12-31"): 101.0, ("M2005", "2020-01-02"): 101.0,
                 ("IF2002", "2019-12-31"): 101.0}
MINUTE_CODES = ["M2005", "IF2002"]
MINUTE_DAYS = ["2019-12-31", "2020-01-02", "2020-01-03"]
# A night session on the evening of 31 December 2019, which trades for 2 January 2020.
NIGHT = ("2019-12-31 21:01", "2019-12-31 21:05")

# code, name (contract month between letters, or not), days with a bar: (day, volume)
OPTIONS = [
    ("10002001", "50ETFP12A3100", [("2020-01-02", 1200.0), ("2020-01-03", 900.0)]),
    ("10002002", "300ETFP2012M4500", [("2020-01-02", 40.0), ("2020-01-03", 30.0)]),
    ("10002003", "50ETF购3月2950", [("2020-01-02", 15.0), ("2020-01-03", 25.0)]),
    ("10002004", "50ETFC3A3000", [("2020-01-02", 0.0), ("2020-01-03", 10.0)]),     # no trade on the 2nd
    ("10002005", "50ETFC6A3200", [("2019-12-31", 70.0), ("2020-01-03", 5.0)]),     # no bar on the 2nd
    ("10002006", "50ETFC9A3300", [("2020-01-06", 80.0)]),                          # nothing before the 6th
]

STOCKS = [("600036.SH", "招商银行"), ("000002.SZ", "万科A"), ("601398.SH", "工商银行")]
# (code, ex-date, kind, value), written as the dividend store's tables
ACTIONS = [
    ("600036.SH", "2019-07-11", "dividend", 0.94),
    ("600036.SH", "2019-07-11", "split", 0.5),
    ("600036.SH", "2020-03-02", "stock_dividend", 0.2),
    ("000002.SZ", "2019-07-11", "dividend", 1.045),
    ("000002.SZ", "2019-08-15", "split", 0.0),
]
TICK_CODES = ["600036.SH", "000002.SZ"]
TICK_DAY = "2020-01-02"


# ---- calendar ----------------------------------------------------------------------------------------------------

def trading_days(start=START, end=END):
    days = pd.bdate_range(start, end)
    return days[~days.isin(pd.DatetimeIndex(HOLIDAYS))]


def calendar(start=START, end=END):
    return [int(day.strftime("%Y%m%d")) for day in trading_days(start, end)]


def minutes_of(day):
    """The minute bar times of a day: 09:31 to 11:30 and 13:01 to 15:00."""
    day = pd.Timestamp(day)
    morning = pd.date_range(day + pd.Timedelta("09:31:00"), day + pd.Timedelta("11:30:00"), freq="1min")
    afternoon = pd.date_range(day + pd.Timedelta("13:01:00"), day + pd.Timedelta("15:00:00"), freq="1min")
    return morning.append(afternoon)


# ---- tables -------------------------------------------------------------------------------------------------------

def _flagged(code, day):
    return any(c == code and pd.Timestamp(a) <= day <= pd.Timestamp(b) for c, a, b in DOMINANT)


def futures_daily(rng, code, days, price, levels=None):
    """Daily futures bars in the "daily_futures" column order."""
    early, late = levels or VOLUME_LEVELS[code]
    rows = []
    close = settle = price
    interest = 50000.0
    for day in days:
        prev_close, prev_settle = close, settle
        close = round(prev_settle * (1 + rng.normal(0, 0.01)))
        open_ = round(prev_settle * (1 + rng.normal(0, 0.003)))
        high, low = max(open_, close) + 5.0, min(open_, close) - 5.0
        level = early if day < pd.Timestamp(VOLUME_TURN) else late
        volume = FIXED_VOLUMES.get((code, day.strftime("%Y-%m-%d")), float(round(level * rng.uniform(0.95, 1.05))))
        change = float(round(rng.normal(0, 500)))
        interest += change
        settle = float(round((open_ + high + low + close) / 4))
        rows.append([float(day.value), open_, high, low, close, round(prev_settle * 1.07), round(prev_settle * 0.93),
                     volume, settle * volume * 10, close - prev_settle, close - prev_close,
                     round((close / prev_settle - 1) * 100, 4), interest, settle, settle, prev_settle, change,
                     round((high - low) / prev_settle * 100, 4), prev_close, 1.0 if _flagged(code, day) else 0.0,
                     0.1, 0.1, 0.0, 0.0001, 0.0, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1])
    return np.array(rows, dtype="float64")


def futures_minutes(rng, days, price, night=None):
    """Minute futures bars in the "minute_futures" column order, odd integer volumes; `night` (first and last
    minute) adds a night session."""
    rows = []
    times = [t for day in days for t in minutes_of(day)]
    if night:
        times += list(pd.date_range(night[0], night[1], freq="1min"))
    for t in sorted(times):
        open_ = round(price * (1 + rng.normal(0, 0.001)))
        close = round(price * (1 + rng.normal(0, 0.001)))
        volume = float(2 * rng.integers(10, 500) + 1)
        rows.append([float(t.value), open_, max(open_, close) + 1, min(open_, close) - 1, close, volume,
                     volume * close * 10, volume // 2, volume - volume // 2, float(rng.integers(1, 50)),
                     50000.0 + rng.integers(-100, 100)])
        price = close
    return np.array(rows, dtype="float64")


def option_daily(rng, bars):
    """Daily option bars in the "daily_option" column order ("date" first)."""
    rows = []
    for day, volume in bars:
        price = round(float(rng.uniform(0.01, 0.3)), 4)
        rows.append([float(pd.Timestamp(day).value), price, price, price, price, price, price, price, 0.0, 0.0,
                     0.0, volume, volume * price * 10000, 0.5, 0.2, 0.0])
    return np.array(rows, dtype="float64")


def ticks(rng, day, count=12):
    """Ticks in the "tick" column order, one every three seconds from 09:30."""
    start = pd.Timestamp(day) + pd.Timedelta("09:30:00")
    rows = []
    price = float(rng.uniform(10, 40))
    for i in range(count):
        price = round(price * (1 + rng.normal(0, 0.001)), 2)
        volume = float(100 * (i + 1))
        book = []
        for level in range(20):
            book += [round(price + (0.01 * (level + 1) if level % 2 else -0.01 * (level + 1)), 2), 100.0 * level]
        rows.append([float((start + pd.Timedelta(seconds=3 * i)).value), price, price, price, price, price,
                     volume, volume * price, float(i + 1)] + book + [1e5, price, 1e5, price])
    return np.array(rows, dtype="float64")


def generate(seed=SEED):
    """Every table of the research store, as (kind, code, rows)."""
    rng = np.random.default_rng(seed)
    days = trading_days()
    tables = []
    for code, _, _, listed, last, price in FUTURES:
        life = days[(days >= pd.Timestamp(listed)) & (days <= pd.Timestamp(last))]
        tables.append(Table("daily_futures", code, futures_daily(rng, code, life, price)))
    for code in MINUTE_CODES:
        price = next(p for c, *_, p in FUTURES if c == code)
        tables.append(Table("minute_futures", code, futures_minutes(rng, MINUTE_DAYS, price,
                                                                  NIGHT if code == "M2005" else None)))
    for code, _, bars in OPTIONS:
        tables.append(Table("daily_option", code, option_daily(rng, bars)))
    for code, _ in STOCKS:
        tables.append(Table("daily", code, daily_rows(rng, days, code, 20.0, 0.0, 0.01)))
    for code in TICK_CODES:
        tables.append(Table("tick", code, ticks(rng, TICK_DAY)))
    return tables


def corporate_actions():
    """The dividend store's tables: kind to code to records."""
    tables = {"dividends": {}, "splits": {}, "stock_dividends": {}}
    for code, ex_date, kind, value in ACTIONS:
        ex = pd.Timestamp(ex_date)
        if kind == "dividend":
            tables["dividends"].setdefault(code, []).append((ex - pd.Timedelta(days=1), ex, ex, value))
        elif kind == "split":
            tables["splits"].setdefault(code, []).append((ex, value))
        else:
            tables["stock_dividends"].setdefault(code, []).append((ex, value))
    return tables


def instrument_records():
    records = []
    for code, variety, exchange, listed, last, _ in FUTURES:
        records.append({"order_book_id": code, "symbol": code, "name": VARIETY_NAMES[variety] + code[-4:],
                        "type": "futures" if variety == "IF" else "com_futures", "listed_date": listed,
                        "de_listed_date": last, "expiry_date": last, "exchange": exchange,
                        "underlying_symbol": variety, "futures_variety_code": variety,
                        "futures_variety_name": VARIETY_NAMES[variety], "contract_multiplier": 10,
                        "margin": 0.1, "transaction_fee": 0.0001, "min_price_change": 1.0, "account_type": "FUTURE"})
    for code, name, _ in OPTIONS:
        records.append({"order_book_id": code, "symbol": code, "name": name, "type": "option",
                        "listed_date": "2019-06-01", "de_listed_date": "2020-12-31", "exchange": "XSHG",
                        "account_type": "OPTION"})
    for code, name in STOCKS:
        records.append({"order_book_id": code, "symbol": code, "name": name, "type": "stock",
                        "listed_date": "2000-01-04", "de_listed_date": "0000-00-00", "exchange": code[-2:],
                        "round_lot": 100, "account_type": "STOCK"})
    return records


def write_store(seed=SEED):
    """Writes the research tables and corporate actions; returns the tables."""
    tables = generate(seed)
    write_tables(tables, corporate_actions())
    return tables


# ---- the benchmark's tables -----------------------------------------------------------------------------------------

BENCH_CONTRACT = "C2101"
BENCH_DAYS = ("2019-01-02", "2020-01-03")


def bench_tables(option_count=300, seed=SEED):
    """One Dalian contract with a year of daily bars (250) and ten days of minute bars (2,400), and
    `option_count` options each with a daily bar on the last day; with their instrument records."""
    rng = np.random.default_rng(seed)
    days = trading_days(*BENCH_DAYS)[-250:]
    tables = [Table("daily_futures", BENCH_CONTRACT, futures_daily(rng, BENCH_CONTRACT, days, 1900.0,
                                                                   (150000, 150000))),
              Table("minute_futures", BENCH_CONTRACT, futures_minutes(rng, days[-10:], 1900.0))]
    records = [{"order_book_id": BENCH_CONTRACT, "symbol": BENCH_CONTRACT, "name": "玉米2101", "type": "com_futures",
                "listed_date": "2018-01-15", "de_listed_date": "2021-01-15", "expiry_date": "2021-01-15",
                "exchange": DALIAN, "underlying_symbol": "C", "futures_variety_code": "C",
                "futures_variety_name": "玉米", "contract_multiplier": 10, "margin": 0.1, "transaction_fee": 0.0001,
                "min_price_change": 1.0, "account_type": "FUTURE"}]
    last = days[-1].strftime("%Y-%m-%d")
    for i in range(option_count):
        code = "1000%04d" % (3000 + i)
        name = "50ETF%s%dA%d" % ("CP"[i % 2], 1 + i % 12, 2500 + 50 * (i % 40)) if i % 5 else "50ETF购%d月%d" % (
            1 + i % 12, 2500 + 50 * (i % 40))
        tables.append(Table("daily_option", code, option_daily(rng, [(last, float(i % 7))])))
        records.append({"order_book_id": code, "symbol": code, "name": name, "type": "option",
                        "listed_date": "2019-01-02", "de_listed_date": "2020-12-31", "exchange": "XSHG",
                        "account_type": "OPTION"})
    return tables, records
