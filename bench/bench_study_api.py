"""The study interface over a real QuickFeed on a generated store (demo/study_store.py `bench_tables`):

- `get_price_future` on one contract, 250 daily and 2,400 minute bars, every standard field, against the bare
  `history_window` it wraps (goal: within 1.2 times);
- a weekly candle query over a year (52 windows) against a plain-pandas version written here;
- `get_option_code` over 300 options against a plain-pandas version written here.

Each plain version is checked to give the same result first. Best of 9 alternating rounds, milliseconds per call.

Run after `make build`:  PYTHONPATH=build/stage:platform:tests:demo .venv/bin/python bench/bench_study_api.py

Measured on the shared build machine (best of 9 alternating rounds, busy): get_price_future daily 0.55-0.62 ms
against 0.47-0.52 ms for the history window alone (ratio 1.16-1.20), minute 0.68-0.71 against 0.59-0.61 ms
(1.14-1.19): what is added is mostly the frame library's fixed cost of taking the "trade_date" column off (about
25 microseconds, by slicing where the column leads) and the argument check. With the volume correction on every
bar (fq "pre", all before 2020-01-02) the float table is copied once and rebuilt: 1.40-1.55 (daily), 1.48-1.52
(minute). Weekly candles over a year: 5.4-5.7 ms against 70-88 ms for the plain-pandas version (0.07-0.08).
get_option_code over 300 options: 45-48 ms against 45-49 ms (0.96-1.06); both spend nearly all of it in the data
source's bar reads, one per option.
"""
import datetime
import os
import pathlib
import re
import sys
import tempfile
import timeit

ROOT = pathlib.Path(__file__).resolve().parents[1]
for path in (ROOT / "demo", ROOT / "tests"):
    if str(path) not in sys.path:
        sys.path.append(str(path))

ROUNDS = 9


def prepare(folder):
    """config.yml, HOME, the data service answering the calendar and instruments, the store written."""
    home = folder / "home"
    (home / ".tvquant").mkdir(parents=True)
    (home / ".tvquant" / "config.yml").write_text(f"data:\n  path: {folder / 'data'}\n", encoding="utf-8")
    os.environ["HOME"] = str(home)
    os.environ["USERPROFILE"] = str(home)
    import study_store
    from sample_store import write_tables
    from support.data_service import DataService, Reply
    tables, records = study_store.bench_tables(300)
    service = DataService()
    service.start()
    service.answer("trading_dates", Reply.msgpack(study_store.calendar(*study_store.BENCH_DAYS)))
    service.answer("instruments", Reply.msgpack(records))
    os.environ["QUORVEL_URL"] = service.base_url
    from quorvel.mod.talvo.utils.tvrpc import tv_api
    tv_api.login("bench", "bench")
    write_tables(tables)
    return service


def paired(first, second, number):
    """Best times of two calls measured in alternating rounds, so a busy machine weighs on both alike."""
    times = ([], [])
    for _ in range(ROUNDS):
        for call, kept in zip((first, second), times):
            kept.append(timeit.timeit(call, number=number) / number * 1000)
    return min(times[0]), min(times[1])


# ---- plain-pandas versions ----------------------------------------------------------------------------------------

def plain_week_windows(dtstr, n):
    d = datetime.datetime.strptime(dtstr[:8], "%Y%m%d")
    out = []
    for count in range(n - 2, -1, -1):
        last = d - datetime.timedelta(days=d.isoweekday() + 7 * count)
        first = last - datetime.timedelta(days=6)
        out.append((first.strftime("%Y-%m-%d 00:00:00"), last.strftime("%Y-%m-%d 23:59:59"), (last - first).days))
    first = d - datetime.timedelta(days=d.isoweekday() - 1)
    out.append((first.strftime("%Y-%m-%d 00:00:00"), d.strftime("%Y-%m-%d 23:59:59"), (d - first).days))
    return out


def plain_candle(bars, fields):
    import pandas as pd
    candle = pd.DataFrame(index=[bars.index[-1]])
    for field in fields:
        if field == "open":
            candle[field] = bars[field].iloc[0]
        elif field in ("close", "settle", "open_interest"):
            candle[field] = bars[field].iloc[-1]
        elif field in ("volume", "turnover"):
            candle[field] = bars[field].sum()
        elif field == "high":
            candle[field] = bars[field].max()
        elif field == "low":
            candle[field] = bars[field].min()
    return candle


def plain_weekly(get_price, get_trade_days, code, end, fields, bar_count):
    import pandas as pd
    windows = plain_week_windows(end, bar_count)[::-1]
    daily = get_price(code, windows[-1][0], windows[0][1], "1d", fields, False, "pre", bar_count=0)
    candles = []
    for start, stop, _ in windows:
        if len(candles) >= bar_count:
            break
        if not get_trade_days(start, stop):
            continue
        bars = daily[(daily.index >= pd.Timestamp(start)) & (daily.index <= pd.Timestamp(stop))]
        if len(bars):
            candles.insert(0, plain_candle(bars, fields))
    return pd.concat(candles)


def plain_option_code(feed, date):
    import pandas as pd
    day = feed.get_pre_trade_date(pd.Timestamp(date))
    frame = feed.instruments_df
    pattern = re.compile(r"^\d+[a-z,A-Z]+[\d]*[a-z,A-Z]([\d]+)[a-z,A-Z]\d+")
    rows = []
    for code in frame[frame["type"] == "option"]["symbol"]:
        instrument = feed.instrument_dict[code]
        bar = feed.get_bar(instrument, day, "1d")
        if bar.get("date") != day.value or not bar.get("volume"):
            continue
        found = pattern.match(instrument.name)
        rows.append((code, found.group(1) if found else None))
    return pd.DataFrame(rows, columns=["symbol", "month"])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        service = prepare(pathlib.Path(tmp))
        try:
            run()
        finally:
            service.stop()


def run():
    import pandas as pd
    import study_store
    from quorvel.mod.stock import study_api
    from quorvel.mod.talvo.research import study_api as research

    feed = study_api.data_proxy._data_source
    code = study_store.BENCH_CONTRACT
    days = study_store.trading_days(*study_store.BENCH_DAYS)[-250:]
    start, end = days[0], days[-1] + pd.Timedelta(hours=15)
    study_api._now = lambda: end  # the clock at the store's last bar
    print(f"store: {code} {len(days)} daily bars, 2,400 minute bars; 300 options")

    for unit, label in (("1d", "daily, 250 bars"), ("1m", "minute, 2,400 bars")):
        fields = list(study_api.FUTURES_DAILY_FIELDS if unit == "1d" else study_api.FUTURES_MINUTE_FIELDS)
        first = start if unit == "1d" else days[-10]
        frame = study_api.get_price_future(code, first, end, unit)
        assert len(frame) == (250 if unit == "1d" else 2400), len(frame)

        def bare():
            return feed.history_window(code, end.value, 0, unit, fields, False, None, first.value)

        def wrapped():
            return study_api.get_price_future(code, first, end, unit)

        plain_ms, ours_ms = paired(bare, wrapped, 20)
        print(f"get_price_future {label}: {ours_ms:.3f} ms, history_window alone {plain_ms:.3f} ms, "
              f"ratio {ours_ms / plain_ms:.2f}")
        plain_ms, halved_ms = paired(bare, lambda: study_api.get_price_future(code, first, end, unit, fq="pre"), 20)
        print(f"  with the volume correction (fq 'pre', every bar before 2020-01-02): {halved_ms:.3f} ms, "
              f"ratio {halved_ms / plain_ms:.2f}")

    week_fields = ["open", "high", "low", "close", "volume", "turnover", "open_interest"]
    end_text = end.strftime("%Y%m%d")
    ours = study_api.get_candle_stick_future(code, end_text, "week", week_fields, bar_count=52)
    plain = plain_weekly(research.get_price, research.get_trade_days, code, end_text, week_fields, 52)
    assert ours.equals(plain), (ours, plain)
    ours_ms, plain_ms = paired(
        lambda: study_api.get_candle_stick_future(code, end_text, "week", week_fields, bar_count=52),
        lambda: plain_weekly(research.get_price, research.get_trade_days, code, end_text, week_fields, 52), 5)
    print(f"weekly candles over a year ({len(ours)} candles): {ours_ms:.3f} ms, plain pandas {plain_ms:.3f} ms, "
          f"ratio {ours_ms / plain_ms:.2f}")

    when = (days[-1] + pd.Timedelta(days=1)).strftime("%Y%m%d")
    ours = study_api.get_option_code(when)
    plain = plain_option_code(feed, when)
    assert ours.equals(plain) and len(ours) > 200, (ours, plain)
    ours_ms, plain_ms = paired(lambda: study_api.get_option_code(when), lambda: plain_option_code(feed, when), 5)
    print(f"get_option_code over 300 options ({len(ours)} traded): {ours_ms:.3f} ms, plain pandas {plain_ms:.3f} ms, "
          f"ratio {ours_ms / plain_ms:.2f}")


if __name__ == "__main__":
    main()
