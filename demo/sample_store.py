"""A sample columnar store, drawn reproducibly from a fixed seed: daily bars of five stocks and an index, a fund
and a futures contract, a week of one stock's minute bars, and the corporate actions and flags a back-test meets
(a suspension, an ST spell, two cash dividends, a split and a stock dividend), with the trading calendar and the
instrument records the data service hands out.

`write_store()` writes the tables through `TvBcolz.create` into the manager's data path (the settings' DATA_PATH:
point HOME at a temporary folder before importing anything of the package) and the corporate actions beside them
for the dividend store. `calendar()` and `instrument_records()` are what the data service answers. The same
seed gives the same tables on every machine and every run. `generate_universe` draws larger stores (the
benchmark's)."""

import collections
import datetime

import numpy as np
import pandas as pd

SEED = 20240102
START, END = "2023-01-03", "2024-12-31"
BENCHMARK = "000300.SH"
FUND = "510300.SH"
FUTURE = "RB2405"

# code, symbol, starting price, daily drift, daily volatility
STOCKS = [
    ("600000.SH", "浦发银行", 7.50, 0.0002, 0.015),
    ("600519.SH", "贵州茅台", 1700.0, 0.0004, 0.018),
    ("000001.SZ", "平安银行", 12.80, -0.0001, 0.020),
    ("000858.SZ", "五粮液", 180.0, 0.0003, 0.022),
    ("601318.SH", "中国平安", 48.0, 0.0000, 0.017),
]
INDEX = (BENCHMARK, "沪深300", 3900.0, 0.0001, 0.011)
FUND_SPEC = (FUND, "沪深300ETF", 3.90, 0.0001, 0.011)
FUTURE_SPEC = (FUTURE, "螺纹钢2405", 3800.0, 0.0000, 0.012)
FUTURE_LIFE = ("2023-05-16", "2024-05-15")
MINUTE_CODE = "600000.SH"
MINUTE_WEEK = ("2024-06-03", "2024-06-07")

# Exchange holidays on weekdays, 2023 and 2024.
HOLIDAYS = [
    "2023-01-02", "2023-01-23", "2023-01-24", "2023-01-25", "2023-01-26", "2023-01-27", "2023-04-05",
    "2023-05-01", "2023-05-02", "2023-05-03", "2023-06-22", "2023-06-23", "2023-09-29", "2023-10-02",
    "2023-10-03", "2023-10-04", "2023-10-05", "2023-10-06",
    "2024-01-01", "2024-02-09", "2024-02-12", "2024-02-13", "2024-02-14", "2024-02-15", "2024-02-16",
    "2024-04-04", "2024-04-05", "2024-05-01", "2024-05-02", "2024-05-03", "2024-06-10", "2024-09-16",
    "2024-09-17", "2024-10-01", "2024-10-02", "2024-10-03", "2024-10-04", "2024-10-07",
]

# Corporate actions: (code, ex-date, kind, value). A cash dividend is booked on the trading date before its
# ex-date and paid on the ex-date; a split's value is its split_ratio, a stock dividend's its dividend_ratio.
ACTIONS = [
    ("600000.SH", "2023-07-20", "dividend", 0.32),
    ("000001.SZ", "2024-06-14", "dividend", 0.72),
    ("600519.SH", "2024-03-20", "split", 0.5),
    ("000858.SZ", "2024-05-22", "stock_dividend", 0.3),
]
SUSPENSIONS = [("601318.SH", "2023-11-13", "2023-11-15")]
ST_SPELLS = [("000001.SZ", "2023-08-01", "2023-10-31")]

DAILY_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit", "low_limit",
                "quote_rate", "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close", "turnover", "is_st"]
MINUTE_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor",
                 "is_paused"]
FUTURES_FIELDS = ["trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume", "turnover",
                  "change", "change1", "quote_rate", "open_interest", "avg_price", "settle", "prev_settle",
                  "pos_change", "amp_rate", "prev_close", "main_contract", "buy_margin", "sell_margin", "flat_fee",
                  "float_fee", "float_today", "d1_buy_margin", "d1_sell_margin", "d2_buy_margin",
                  "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"]
FUTURE_MARGIN = 0.1

Table = collections.namedtuple("Table", "kind code rows")


# ---- calendar ----------------------------------------------------------------------------------------------------

def trading_days(start=START, end=END):
    """The trading dates from `start` to `end`: weekdays without the exchange holidays, as midnights."""
    days = pd.bdate_range(start, end)
    return days[~days.isin(pd.DatetimeIndex(HOLIDAYS))]


def calendar(start=START, end=END):
    """The trading dates as YYYYMMDD integers, the data service's form."""
    return [int(day.strftime("%Y%m%d")) for day in trading_days(start, end)]


# ---- daily bars --------------------------------------------------------------------------------------------------

def _in(day, spells, code):
    return any(c == code and pd.Timestamp(a) <= day <= pd.Timestamp(b) for c, a, b in spells)


def daily_rows(rng, days, code, price, drift, volatility, actions=(), suspensions=(), st_spells=(),
               with_st=True):
    """Daily bars in the "daily" column order (without "is_st" when not `with_st`): a random walk whose moves stay
    within the day's price limit (5% while ST, else 10%); prices on and after an ex-date are scaled as the
    exchange does (the previous close too) and the adjustment factor carries the inverse scale."""
    moves = rng.normal(drift, volatility, len(days))
    noise = rng.normal(0.0, volatility / 4, (len(days), 3))
    volumes = np.round(rng.uniform(1e6, 5e6, len(days)))
    ex = {pd.Timestamp(d): (kind, value) for c, d, kind, value in actions if c == code}
    rows = []
    close, factor = price, 1.0
    for i, day in enumerate(days):
        prev_close = close
        if day in ex:
            kind, value = ex[day]
            scale = {"dividend": (prev_close - value) / prev_close, "split": value,
                     "stock_dividend": 1.0 / (1.0 + value)}[kind]
            prev_close = round(prev_close * scale, 2)
            factor = factor / scale
        st = _in(day, st_spells, code)
        limit = 0.05 if st else 0.10
        high_limit, low_limit = round(prev_close * (1 + limit), 2), round(prev_close * (1 - limit), 2)
        if _in(day, suspensions, code):
            open_ = high = low = close = prev_close
            volume, paused = 0.0, 1.0
        else:
            move = float(np.clip(moves[i], -limit + 0.001, limit - 0.001))
            close = round(prev_close * (1 + move), 2)
            open_ = round(float(np.clip(prev_close * (1 + noise[i, 0]), low_limit, high_limit)), 2)
            high = round(float(np.clip(max(open_, close) * (1 + abs(noise[i, 1])), low_limit, high_limit)), 2)
            low = round(float(np.clip(min(open_, close) * (1 - abs(noise[i, 2])), low_limit, high_limit)), 2)
            volume, paused = float(volumes[i]), 0.0
        avg = round((open_ + high + low + close) / 4, 2)
        row = [float(day.value), open_, high, low, close, volume, paused, high_limit, low_limit,
               round((close / prev_close - 1) * 100, 4), round(volume / 1e8, 6),
               round((high - low) / prev_close * 100, 4), factor, avg, prev_close, round(avg * volume, 2)]
        if with_st:
            row.append(1.0 if st else 0.0)
        rows.append(row)
    return np.array(rows, dtype="float64").reshape(len(rows), len(DAILY_FIELDS) - (0 if with_st else 1))


def futures_rows(rng, days, price, drift, volatility):
    """Daily bars of the futures contract in the "daily_futures" column order, settling at the day's average."""
    rows = []
    close = settle = price
    interest = 100000.0
    for day in days:
        prev_close, prev_settle = close, settle
        move = float(np.clip(rng.normal(drift, volatility), -0.069, 0.069))
        close = round(prev_settle * (1 + move))
        open_ = round(prev_settle * (1 + rng.normal(0, volatility / 4)))
        high, low = max(open_, close) + round(abs(rng.normal(0, 10))), min(open_, close) - round(abs(rng.normal(0, 10)))
        volume = float(round(rng.uniform(1e5, 5e5)))
        change = float(round(rng.normal(0, 2000)))
        interest += change
        settle = float(round((open_ + high + low + close) / 4))
        rows.append([float(day.value), open_, high, low, close, round(prev_settle * 1.07), round(prev_settle * 0.93),
                     volume, settle * volume * 10, close - prev_settle, close - prev_close,
                     round((close / prev_settle - 1) * 100, 4), interest, settle, settle, prev_settle, change,
                     round((high - low) / prev_settle * 100, 4), prev_close, 1.0, FUTURE_MARGIN, FUTURE_MARGIN,
                     0.0, 0.0001, 0.0, FUTURE_MARGIN, FUTURE_MARGIN, FUTURE_MARGIN, FUTURE_MARGIN,
                     FUTURE_MARGIN, FUTURE_MARGIN])
    return np.array(rows, dtype="float64")


def stock_minutes(day):
    """The stock minute bar times of a day: 09:31 to 11:30 and 13:01 to 15:00."""
    morning = pd.date_range(day + pd.Timedelta("09:31:00"), day + pd.Timedelta("11:30:00"), freq="1min")
    afternoon = pd.date_range(day + pd.Timedelta("13:01:00"), day + pd.Timedelta("15:00:00"), freq="1min")
    return morning.append(afternoon)


def minute_rows(rng, daily, days):
    """A week of minute bars that open at each day's previous close and end at its close."""
    by_day = {pd.Timestamp(int(row[0])): row for row in daily}
    rows = []
    for day in days:
        bar = by_day[day]
        prev_close, close, factor = bar[DAILY_FIELDS.index("prev_close")], bar[4], bar[DAILY_FIELDS.index("factor")]
        times = stock_minutes(day)
        path = np.cumsum(rng.normal(0, 0.0008, len(times)))
        path = path - np.linspace(0, path[-1], len(times))  # pinned: starts near 0, ends at 0
        prices = np.round(prev_close + (close - prev_close) * np.linspace(1 / len(times), 1, len(times))
                          + prev_close * path, 2)
        prices[-1] = close
        opens = np.concatenate([[prev_close], prices[:-1]])
        volumes = np.round(rng.uniform(1e3, 5e4, len(times)))
        for t, o, c, v in zip(times, opens, prices, volumes):
            rows.append([float(t.value), o, max(o, c), min(o, c), c, v, round(v * c, 2), round(v / 1e8, 8), factor,
                         0.0])
    return np.array(rows, dtype="float64")


# ---- the store ---------------------------------------------------------------------------------------------------

def generate(seed=SEED):
    """Every table of the sample store, as (kind, code, rows), in the order they are written."""
    rng = np.random.default_rng(seed)
    days = trading_days()
    tables = []
    for code, _, price, drift, vol in STOCKS:
        tables.append(Table("daily", code, daily_rows(rng, days, code, price, drift, vol, ACTIONS, SUSPENSIONS,
                                                      ST_SPELLS)))
    code, _, price, drift, vol = INDEX
    tables.append(Table("daily", code, daily_rows(rng, days, code, price, drift, vol)))
    code, _, price, drift, vol = FUND_SPEC
    tables.append(Table("daily_fund", code, daily_rows(rng, days, code, price, drift, vol, with_st=False)))
    code, _, price, drift, vol = FUTURE_SPEC
    life = days[(days >= pd.Timestamp(FUTURE_LIFE[0])) & (days <= pd.Timestamp(FUTURE_LIFE[1]))]
    tables.append(Table("daily_futures", code, futures_rows(rng, life, price, drift, vol)))
    week = days[(days >= pd.Timestamp(MINUTE_WEEK[0])) & (days <= pd.Timestamp(MINUTE_WEEK[1]))]
    daily = next(t.rows for t in tables if t.kind == "daily" and t.code == MINUTE_CODE)
    tables.append(Table("minute", MINUTE_CODE, minute_rows(rng, daily, week)))
    return tables


def corporate_actions():
    """The dividend store's tables: kind to code to records (book closure, ex and payable dates as texts)."""
    days = trading_days()
    tables = {"dividends": {}, "splits": {}, "stock_dividends": {}}
    for code, ex_date, kind, value in ACTIONS:
        ex = pd.Timestamp(ex_date)
        if kind == "dividend":
            book = days[days < ex][-1]
            tables["dividends"].setdefault(code, []).append((book, ex, ex, value))
        elif kind == "split":
            tables["splits"].setdefault(code, []).append((ex, value))
        else:
            tables["stock_dividends"].setdefault(code, []).append((ex, value))
    return tables


def instrument_records():
    """The instrument records the data service hands out: dictionaries of texts and numbers."""
    records = [{"order_book_id": code, "symbol": symbol, "type": "stock", "listed_date": "2000-01-04",
                "de_listed_date": "0000-00-00", "exchange": code[-2:], "round_lot": 100, "account_type": "STOCK"}
               for code, symbol, *_ in STOCKS]
    code, symbol, *_ = INDEX
    records.append({"order_book_id": code, "symbol": symbol, "type": "index", "listed_date": "2005-04-08",
                    "de_listed_date": "0000-00-00", "exchange": "SH", "account_type": "STOCK"})
    code, symbol, *_ = FUND_SPEC
    records.append({"order_book_id": code, "symbol": symbol, "type": "fund", "listed_date": "2012-05-28",
                    "de_listed_date": "0000-00-00", "exchange": "SH", "round_lot": 100, "account_type": "STOCK"})
    code, symbol, *_ = FUTURE_SPEC
    records.append({"order_book_id": code, "symbol": symbol, "type": "com_futures", "listed_date": FUTURE_LIFE[0],
                    "de_listed_date": FUTURE_LIFE[1], "expiry_date": FUTURE_LIFE[1], "exchange": "SHFE",
                    "underlying_symbol": "RB", "futures_variety_code": "RB", "futures_variety_name": "螺纹钢",
                    "contract_multiplier": 10, "margin": FUTURE_MARGIN, "transaction_fee": 0.0001,
                    "min_price_change": 1.0, "account_type": "FUTURE"})
    return records


def write_tables(tables, actions=None):
    """Writes `tables` through each kind's `TvBcolz` and `actions` (kind to code to records) as the dividend
    store's tables beside them; returns the data path."""
    from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
    from quorvel.mod.stock.data.dividend_store import write_table
    for table in tables:
        TvBcolz(table.kind).create(table.code, table.rows)
    for kind, by_code in (actions or {}).items():
        for code, records in by_code.items():
            write_table(TvBcolz.CACHE_PATH, kind, code, records)
    return TvBcolz.CACHE_PATH


def write_store(seed=SEED):
    """Writes the whole sample store; returns its tables."""
    tables = generate(seed)
    write_tables(tables, corporate_actions())
    return tables


# ---- larger universes --------------------------------------------------------------------------------------------

def generate_universe(count, start, end, seed=SEED):
    """`count` stocks (codes 300000.SZ on) and the index over the trading dates from `start` to `end`, drawn like
    the sample's, without corporate actions: a list of tables."""
    rng = np.random.default_rng(seed)
    days = trading_days(start, end)
    tables = []
    for i in range(count):
        price = float(np.round(rng.uniform(5, 200), 2))
        drift, vol = float(rng.normal(0.0002, 0.0004)), float(rng.uniform(0.012, 0.025))
        tables.append(Table("daily", "%06d.SZ" % (300000 + i), daily_rows(rng, days, "", price, drift, vol)))
    code, _, price, drift, vol = INDEX
    tables.append(Table("daily", code, daily_rows(rng, days, code, price, drift, vol)))
    return tables


def universe_records(tables):
    records = []
    for table in tables:
        kind = "index" if table.code == BENCHMARK else "stock"
        records.append({"order_book_id": table.code, "symbol": table.code, "type": kind, "listed_date": "2000-01-04",
                        "de_listed_date": "0000-00-00", "account_type": "STOCK"})
    return records


def frames(tables):
    """The daily tables as frames indexed by day (the columns a frame-fed back-test reads)."""
    columns = ["open", "high", "low", "close", "volume", "high_limit", "low_limit"]
    out = {}
    for table in tables:
        frame = pd.DataFrame(table.rows[:, 1:len(DAILY_FIELDS) - 1], columns=DAILY_FIELDS[1:-1])
        frame.index = pd.to_datetime(table.rows[:, 0].astype("int64"))
        out[table.code] = frame[columns]
    return out


