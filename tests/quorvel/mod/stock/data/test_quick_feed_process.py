"""quorvel.mod.stock.data.quick_feed across processes: the one instance of a process and its first construction,
and a whole back-test over a tiny store read through it. Each runs in a fresh interpreter whose HOME is the
test's folder, signed in at the loopback data service."""
import json
import textwrap

import pytest

from support.data_service import Reply

CALENDAR = [20240102, 20240103, 20240104, 20240105, 20240108]
RECORDS = [{"order_book_id": "600000.SH", "symbol": "A", "type": "stock", "listed_date": "2000-01-04",
            "de_listed_date": "0000-00-00"},
           {"order_book_id": "000001.SZ", "symbol": "B", "type": "stock", "listed_date": "2000-01-04",
            "de_listed_date": "0000-00-00"}]

PRELUDE = """
import json, os, sys
from quorvel.mod.talvo.utils.tvrpc import tv_api
tv_api.login("user", "secret")
from quorvel.mod.talvo import setting
from quorvel.mod.stock.data.quick_feed import QuickFeed
def out(*values):
    print(json.dumps(values))
"""


@pytest.fixture
def run_feed(run_python, data_service):
    def run(body, answers=(Reply.msgpack(CALENDAR),)):
        data_service.answer("trading_dates", *answers)
        data_service.answer("instruments", Reply.msgpack(RECORDS))
        result = run_python(PRELUDE + textwrap.dedent(body), env={"QUORVEL_URL": data_service.base_url})
        return [json.loads(line) for line in result.stdout.splitlines()]
    return run


def dates_requests(data_service):
    return [r.body for r in data_service.operation_requests("trading_dates")]


def test_one_instance_per_process_built_once_from_the_first_call(run_feed, data_service):
    out = run_feed("""
    runs = []
    original = QuickFeed._init
    def counting(self, *args, **kwargs):
        runs.append(args)
        return original(self, *args, **kwargs)
    QuickFeed._init = counting
    first = QuickFeed("futures")
    second = QuickFeed("other", path="ignored")
    out(first is second, first is QuickFeed._instance, runs, first._path == os.path.join(setting.INFO_PATH, "futures"))
    out(sorted(os.listdir(first._path)))
    class Later(QuickFeed):
        pass
    out(Later() is first)
    out(sorted(first.instrument_dict), sorted(os.listdir(first._path)))
    """)
    assert out[:3] == [[True, True, [["futures"]], True], [["trading_dates.bcolz"]], [True]]
    # The trading dates were asked for the table named by the path; the instruments only on first use, and
    # always for the table "stock", into the feed's own directory.
    assert dates_requests(data_service) == [{"mod": "futures"}]
    assert out[3] == [["000001.SZ", "600000.SH"], ["instruments.pk", "trading_dates.bcolz"]]
    assert [r.body for r in data_service.operation_requests("instruments")] == [{"mod": "stock"}]


def test_a_failed_first_construction_leaves_nothing_and_the_next_one_starts_again(run_feed, data_service):
    out = run_feed("""
    for attempt in range(2):
        try:
            feed = QuickFeed(path="stock")
            out("built", hasattr(QuickFeed, "_instance"), len(feed.get_trading_calendar()))
        except Exception as error:
            out(type(error).__name__, str(error), hasattr(QuickFeed, "_instance"))
    """, answers=(Reply.error(500, "service down"), Reply.msgpack(CALENDAR)))
    assert out == [["APIException", "service down", False], ["built", True, 5]]
    assert len(dates_requests(data_service)) == 2


def test_wrong_arguments_fail_the_first_construction_only(run_feed):
    out = run_feed("""
    try:
        QuickFeed("stock", "extra")
    except TypeError as error:
        out("TypeError", "positional" in str(error), hasattr(QuickFeed, "_instance"))
    feed = QuickFeed()
    out(QuickFeed("stock", "extra", any=1) is feed)
    """)
    assert out == [["TypeError", True, False], [True]]


def test_the_directory_is_made_with_its_parents_or_taken_when_another_process_made_it(run_feed):
    out = run_feed("""
    setting.INFO_PATH = os.path.join(setting.INFO_PATH, "deep", "er")
    target = os.path.join(setting.INFO_PATH, "stock")
    # Another process makes the directory between the existence test and the making.
    real_exists = os.path.exists
    def racing_exists(path):
        if path == target and not real_exists(path):
            os.makedirs(path)
            return False
        return real_exists(path)
    os.path.exists = racing_exists
    feed = QuickFeed()
    out(feed._path == target, os.path.isdir(target))
    """)
    assert out == [[True, True]]


# ---- a back-test over a tiny store ---------------------------------------------------------------------------

BACKTEST = """
import numpy as np
import pandas as pd
from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
from quorvel.mod.stock.data.dividend_store import write_table
from quorvel.mod.stock.data.data_proxy import DataProxy
from tvquant.backtest import run_backtest
from tvquant.environment import make_config
from tvquant.utils.logger import user_system_log

DAYS = ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"]
CLOSES = {"600000.SH": [10.00, 10.20, 9.90, 10.10, 10.30], "000001.SZ": [20.00, 20.50, 21.00, 10.60, 10.80]}
for code, closes in CLOSES.items():
    rows = []
    previous = closes[0]
    for day, close in zip(DAYS, closes):
        rows.append([float(pd.Timestamp(day).value), close, close, close, close, 1e6, 0.0, round(previous * 1.1, 2),
                     round(previous * 0.9, 2), 0.0, 0.0, 0.0, 1.0, close, previous, close * 1e6, 0.0])
        previous = close
    TvBcolz("daily").create(code, np.array(rows))
# A dividend of 0.5 booked on 01-03, paid on its ex-date 01-04; B splits two for one from 01-05.
write_table(TvBcolz.CACHE_PATH, "dividends", "600000.SH", [("2024-01-03", "2024-01-04", "2024-01-04", 0.5)])
write_table(TvBcolz.CACHE_PATH, "splits", "000001.SZ", [("2024-01-05", 0.5)])


class Strategy:
    def init(self, context):
        context.day = 0

    def handle_bar(self, context, bar_dict):
        context.day += 1
        portfolio = context.portfolio
        if context.day == 1:
            portfolio.order("600000.SH", 1000, None)
            portfolio.order("000001.SZ", 2000, None)
        if context.day == 5:
            portfolio.order("600000.SH", -400, None)


config = make_config(start_date="2024-01-02", end_date="2024-01-08", accounts={"STOCK": 1000000})
result = run_backtest(config, Strategy(), DataProxy(QuickFeed()))
out(round(result.cash, 6), result.positions, len(result.trades))
out([str(m) for m in user_system_log.messages("INFO")])
out(list(result.daily.index.strftime("%Y-%m-%d")), [round(v, 6) for v in result.daily.cash])
"""


def test_backtest_over_a_tiny_store(run_feed):
    cash, notices, daily = run_feed(BACKTEST)
    # Buys at the first close: 1000 A at 10.00 (commission the 5.00 minimum) and 2000 B at 20.00 (10.00);
    # the dividend of 1000 x 0.5 paid on 01-04; B's 2000 shares become 4000 on 01-05; 400 A sold at 10.30
    # (commission the 5.00 minimum, stamp tax 4.12).
    expected_cash = 1000000 - 10000 - 5 - 40000 - 10 + 500 + 4120 - 5 - 4.12
    assert cash == [pytest.approx(expected_cash, abs=1e-6), {"600000.SH": 600, "000001.SZ": 4000}, 3]
    assert any("600000.SH" in n and "0.5" in n for n in notices[0])
    assert any("000001.SZ" in n and "2.00" in n for n in notices[0])
    assert daily[0] == ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"]
    assert daily[1] == [pytest.approx(v, abs=1e-6) for v in (
        1000000 - 50015, 1000000 - 50015, 1000000 - 50015 + 500, 1000000 - 50015 + 500, expected_cash)]
