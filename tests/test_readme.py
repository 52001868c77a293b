"""README.md: its quick start, its paper run and its sign-in run as written, each in a fresh interpreter (the paper
run after the quick start, in its process), and do what the README says they do."""
import ast
import json
import pathlib
import re

import numpy as np
import pandas as pd
import pytest

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"

# Run after the quick start, in its process: what the run gave and what the store holds, read back through the
# system's table manager.
REPORT = '''
import json as _json
from quorvel.mod.talvo import setting as _setting
from quorvel.mod.talvo.utils.tvbcolz import TvBcolz as _TvBcolz
_table = _TvBcolz("daily").attach("600000.SH")
_fields = _TvBcolz("daily").fields
print("QUICK-START " + _json.dumps({
    "home": _setting.USER_PATH, "data_path": _setting.DATA_PATH, "info_path": _setting.INFO_PATH,
    "closes": [float(row[_fields.index("close")]) for row in _table[:]],
    "times": [int(row[0]) for row in _table[:]],
    "daily": {"index": [str(d.date()) for d in result.daily.index], "total": list(result.daily.total_value),
              "cash": list(result.daily.cash), "market": list(result.daily.market_value)},
    "trades": [[t.order_book_id, t.last_quantity, t.last_price, t.transaction_cost] for t in result.trades],
    "cash": result.cash, "positions": result.positions, "total_value": result.total_value}))
'''


def code_block(marker):
    """The python code block that follows `marker` in the README, as written."""
    text = README.read_text(encoding="utf-8")
    assert text.count(marker) == 1, "the README has one " + marker
    block = re.match(r"\s*```python\n(.*?)\n```", text.split(marker, 1)[1], re.S)
    assert block, "a python code block follows " + marker
    return block.group(1)


def test_the_quick_start_runs_as_written_and_backtests_its_store(run_python, tmp_path, data_service):
    home, scratch = tmp_path / "home", tmp_path / "tmp"
    home.mkdir()
    scratch.mkdir()
    result = run_python(code_block("<!-- quick-start -->") + REPORT,
                        env={"HOME": str(home), "TMPDIR": str(scratch), "QUORVEL_URL": data_service.base_url})
    assert data_service.requests == []  # it needs no data service
    report = json.loads(result.stdout.split("QUICK-START ", 1)[1])
    printed = result.stdout.split("QUICK-START ", 1)[0]

    # The quick start moved HOME to a scratch folder of its own and its config.yml moved the data path.
    assert list(home.iterdir()) == []
    scratch_home = pathlib.Path(report["home"])
    assert scratch_home.parent == scratch
    assert report["data_path"] == str(scratch_home / "market-data" / "tvdata")
    assert report["info_path"] == str(scratch_home / "market-data" / "tvquant")
    assert (scratch_home / "market-data" / "tvquant" / "stock" / "instruments.pk").is_file()

    # One row per weekday of the quarter, the store's own days; one purchase of 5,000 shares at the first close.
    days = pd.bdate_range("2024-01-02", "2024-03-29")
    assert report["times"] == list(days.asi8)
    assert report["daily"]["index"] == [str(d.date()) for d in days]
    closes = report["closes"]
    [(code, quantity, price, cost)] = report["trades"]
    assert (code, quantity, price) == ("600000.SH", 5000, closes[0]) and cost > 0
    assert report["positions"] == {"600000.SH": 5000}
    assert report["cash"] == pytest.approx(100000 - 5000 * closes[0] - cost, rel=1e-12)
    np.testing.assert_allclose(report["daily"]["market"], [5000 * c for c in closes])
    np.testing.assert_allclose(report["daily"]["total"],
                               np.array(report["daily"]["cash"]) + np.array(report["daily"]["market"]))
    assert report["total_value"] == report["daily"]["total"][-1]
    assert report["total_value"] == pytest.approx(report["cash"] + 5000 * closes[-1], rel=1e-12)
    # What it prints: the last rows of the daily table and the summary line.
    assert "2024-03-29" in printed and "total_value" in printed
    assert f"final value {report['total_value']:,.2f}, positions {{'600000.SH': 5000}}, trades 1" in printed


def test_the_sign_in_runs_as_written_and_fetches_the_caches(run_python, tmp_path, data_service):
    from support.data_service import Reply
    calendar = [20240102, 20240103, 20240104]
    records = [{"order_book_id": "600000.SH", "symbol": "浦发银行", "type": "stock", "listed_date": "2000-01-04",
                "de_listed_date": "0000-00-00"}]
    data_service.answer("trading_dates", Reply.msgpack(calendar))
    data_service.answer("instruments", Reply.msgpack(records))
    home = tmp_path / "home"
    (home / ".tvquant").mkdir(parents=True)
    report = "\nprint('SIGN-IN', [str(d.date()) for d in feed.get_trading_calendar()])\n"
    result = run_python(code_block("<!-- sign-in -->") + report,
                        env={"HOME": str(home), "QUORVEL_URL": data_service.base_url})
    assert "1 instruments" in result.stdout
    assert result.stdout.split("SIGN-IN ", 1)[1].strip() == str(["2024-01-02", "2024-01-03", "2024-01-04"])
    # The login, the token refresh, then each cache asked for once, for the "stock" tables.
    assert [r.body["action"] for r in data_service.token_requests()] == ["login", "refresh"]
    assert [r.body for r in data_service.operation_requests("trading_dates")] == [{"mod": "stock"}]
    assert [r.body for r in data_service.operation_requests("instruments")] == [{"mod": "stock"}]
    assert (home / ".tvquant" / "auth").read_text() == "login-token"
    caches = home / ".tvquant" / "tvquant" / "stock"
    assert (caches / "trading_dates.bcolz").is_dir() and (caches / "instruments.pk").is_file()

    # A later process signs in with the saved token and reads the instruments from disk; a calendar that ends
    # before today it asks for once more, and keeps the cached one when the service has nothing newer.
    data_service.reset()
    data_service.answer("trading_dates", Reply.msgpack([]))
    again = run_python("from quorvel.mod.stock.data.quick_feed import QuickFeed\n"
                       "feed = QuickFeed(); print(len(feed.get_trading_calendar()), len(feed.instrument_dict))",
                       env={"HOME": str(home), "QUORVEL_URL": data_service.base_url})
    assert again.stdout.split() == ["3", "1"]
    assert [(r.path, r.body) for r in data_service.requests] == [
        ("login", {"passport": "login-token", "action": "refresh"}), ("api/sdk_trading_dates", {"mod": "stock"})]


# Run after the paper run, in its process: where its state, trade log and log lines landed, and the book rebuilt
# from its persist folder.
PAPER_REPORT = '''
import json as _json
from quorvel.mod.talvo.utils.paths import get_user_id as _user
_paper = service.persist
print("PAPER-RUN " + _json.dumps({
    "home": str(home), "user": _user(), "path": service.persist_path, "files": os.listdir(service.persist_path),
    "attrs": _json.load(open(os.path.join(service.persist_path, "__attrs__"))),
    "trades": [[str(e["dt"]), e["order_book_id"], e["side"], e["quantity"], e["price"], e["commission"]]
               for e in service.get_tradelogs()],
    "cash": _paper.ending_cash, "positions": [[r["asset_code"], r["pos_amount"]] for r in _paper.positions],
    "log_file": (home / "paper.log").read_text().splitlines(), "last_close": float(close[-1])}))
del _paper
'''


def test_the_paper_run_runs_as_written_after_the_quick_start(run_python, tmp_path, data_service):
    home, scratch = tmp_path / "home", tmp_path / "tmp"
    home.mkdir()
    scratch.mkdir()
    code = code_block("<!-- quick-start -->") + "\n" + code_block("<!-- paper-run -->") + PAPER_REPORT
    result = run_python(code, env={"HOME": str(home), "TMPDIR": str(scratch), "QUORVEL_URL": data_service.base_url})
    assert data_service.requests == []  # no data service, no terminal
    printed, report = result.stdout.split("PAPER-RUN ", 1)
    report = json.loads(report)

    # Its state lands in ~/.tvquant/users/<user id>/persist/<name> of the quick start's scratch home.
    folder = pathlib.Path(report["home"]) / ".tvquant" / "users" / report["user"] / "persist" / "paper"
    assert report["path"] == str(folder)
    assert {"__attrs__", "broker", "portfolio", "trade_logs"} <= set(report["files"])
    assert f"{folder} {sorted(report['files'])}" in printed
    assert report["attrs"]["last_run_dt"] == "2024-03-29 09:31:00"
    # Two steps ran; the 09:31 one bought 1,000 shares at the day's close, in the trade log and in the book.
    price = report["last_close"]
    assert report["trades"] == [["2024-03-29 09:31:00", "600000.SH", "BUY", 1000, price, 5.0]]
    assert report["positions"] == [["600000.SH", 1000]]
    assert report["cash"] == pytest.approx(100000 - 1000 * price - 5.0, rel=1e-12)
    # The step lines and each step's timing record, in the log file given to log_tofile.
    starts = [line for line in report["log_file"] if line.startswith("[INFO] start run liveflow(paper, ")]
    assert [line.split(", ")[1] for line in starts] == ["2024-03-29 04:00:00", "2024-03-29 09:31:00"]
    timings = [ast.literal_eval(line.split(" ", 2)[2]) for line in report["log_file"]
               if line.startswith("[INFO] liveflow_run_time_delta ")]
    assert [(t["run_target_dt"], t["status"], t["backtest_id"]) for t in timings] == [
        ("2024-03-29 04:00:00", "success", "paper"), ("2024-03-29 09:31:00", "success", "paper")]
    assert all(t["usetime"] >= 0 and t["run_delta"] > 0 for t in timings)
    assert "['04:00:00', '09:00:00', '09:01:00', '09:26:00', '09:30:00', '09:31:00', '15:15:00', '15:30:00']" in printed
