"""A paper run in a process of its own, for the tests that stop a run with SIGKILL and start it again.

    python paper_run.py prepare DATA                 writes the sample store into DATA (once)
    python paper_run.py run DATA HOME NAME CLOCK RECOVER [KILL_POINT KILL_AT]

`run` runs `liveflow_trade("STOCK", "MINUTE", ...)` of the run NAME under HOME over the sample store, on a fake
clock starting at CLOCK (the loop's pauses move it), with `recover_dt` RECOVER ("true" or "false"). Given a
kill point, the process kills itself with SIGKILL at that point of the step whose time is KILL_AT:

    opened            right after the step's folder was made, before its time is recorded
    handle_bar        inside the strategy's handle_bar
    trade_log         right after the step's trade-log line is written
    between_files     after the portfolio state is stored, before the broker state
    before_commit     after the engine run returned, before the step is committed
    after_commit      right after the commit rename
    applying          after the first state file of a committed step was moved into place

With PAPER_LIVE set to a file's path the run is a live one: its trading interface is a broker double that
appends every order it receives to that file, one JSON line each.

A run that ends prints one JSON line: the steps it started, the book (cash, positions, total value to the cent),
the trade log's entries and the folder's names."""
import json
import os
import pathlib
import signal
import sys
import types

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "demo"), str(ROOT / "tests")]

DAY = "2024-06-04"
CAPITAL = 100000

# Buys at 14:31 and 14:45, sells part at 15:00, each at the minute's close.
STRATEGY = """
import os
import signal
from quorvel.mod.stock.api.api_equity import order_shares

ORDERS = {"14:31": 500, "14:45": 300, "15:00": -200}

def handle_bar(context, bar_dict):
    now = context.now.strftime("%H:%M")
    amount = ORDERS.get(now)
    if amount:
        order_shares("600000.SH", amount)
    if os.environ.get("PAPER_KILL") == "handle_bar " + now:
        os.kill(os.getpid(), signal.SIGKILL)
"""


class FileBroker(object):
    """A broker that takes every order by appending it to a file, so a test counts what reached it."""

    def __init__(self, path):
        self.path = path

    def order(self, code, amount, price):
        with open(self.path, "a", encoding="utf-8") as fh:
            fh.write(json.dumps([code, amount, price]) + "\n")
        return len(open(self.path, encoding="utf-8").readlines())


def kill():
    sys.stdout.flush()
    os.kill(os.getpid(), signal.SIGKILL)


def start_data_service(data):
    """config.yml, the loopback data service and a login, before the package loads."""
    home = pathlib.Path(os.environ["HOME"])
    (home / ".tvquant").mkdir(parents=True, exist_ok=True)
    (home / ".tvquant" / "config.yml").write_text(f"data:\n  path: {data}\n", encoding="utf-8")
    import sample_store
    from support.data_service import DataService, Reply
    service = DataService()
    service.start()
    service.answer("trading_dates", Reply.msgpack(sample_store.calendar()))
    service.answer("instruments", Reply.msgpack(sample_store.instrument_records()))
    os.environ["QUORVEL_URL"] = service.base_url
    from quorvel.mod.talvo.utils.tvrpc import tv_api
    tv_api.login("paper", "paper")
    return service


def prepare(data):
    os.environ["HOME"] = str(pathlib.Path(data) / "home")
    service = start_data_service(data)
    import sample_store
    sample_store.write_store()
    service.stop()


class Clock(object):
    def __init__(self, start):
        import pandas as pd
        self.now = pd.Timestamp(start)

    def sleep(self, seconds):
        import pandas as pd
        self.now = self.now + pd.Timedelta(seconds=seconds)


def install_clock(liveflow, clock):
    import pandas as pd

    class Timestamps(object):
        def __call__(self, *args, **kwargs):
            return pd.Timestamp(*args, **kwargs)

        def now(self):
            return clock.now

    liveflow.pd = types.SimpleNamespace(Timestamp=Timestamps(), Timedelta=pd.Timedelta)
    liveflow.time = types.SimpleNamespace(sleep=clock.sleep)


def install_kill_point(liveflow, point, at, started):
    """Wraps what the step goes through so that the process dies at `point` of the step at `at`."""
    import pandas as pd
    from quorvel.mod.liveflow import live_mod
    from tvquant.utils import persisit_helper

    at = pd.Timestamp(f"{DAY} {at}")

    def due():
        return started and started[-1] == at

    if point == "handle_bar":
        os.environ["PAPER_KILL"] = "handle_bar " + at.strftime("%H:%M")
    elif point == "trade_log":
        append = live_mod.append_line

        def append_then_die(path, text):
            append(path, text)
            if due():
                kill()
        live_mod.append_line = append_then_die
    elif point == "between_files":
        store = persisit_helper.DiskPersistProvider.store

        def store_then_die(self, key, value):
            store(self, key, value)
            if key == "portfolio" and due():
                kill()
        persisit_helper.DiskPersistProvider.store = store_then_die
    elif point == "before_commit":
        run = liveflow.main.run

        def run_then_die(config, source_code=None):
            run(config, source_code=source_code)
            if due():
                kill()
        liveflow.main = types.SimpleNamespace(run=run_then_die)
    elif point in ("opened", "after_commit", "applying"):
        real_os = os

        def replace_then_die(source, target):
            real_os.replace(source, target)
            if point == "opened" and str(target).endswith(real_os.sep + ".step"):
                with open(real_os.path.join(target, "__step__"), encoding="utf-8") as fh:
                    if pd.Timestamp(json.load(fh)["dt"]) == at:
                        kill()
            if not due():
                return
            if point == "after_commit" and str(target).endswith(".step.commit"):
                kill()
            if point == "applying" and ".step.commit" + real_os.sep in str(source):
                kill()

        class Os(object):
            def __getattr__(self, name):
                return getattr(real_os, name)
        proxy = Os()
        proxy.replace = replace_then_die
        liveflow.os = proxy
    else:
        raise SystemExit("unknown kill point " + point)


def run(data, home, name, clock_at, recover, point=None, at=None):
    os.environ["HOME"] = home
    service = start_data_service(data)
    import pandas as pd
    from quorvel.mod.liveflow import liveflow
    from quorvel.mod.talvo.utils import paths
    from tvquant.utils import logger
    paths.User.user_id = "paper"
    started = []
    launcher = liveflow.main

    def run_step(config, source_code=None):
        started.append(pd.Timestamp(config.base.current_dt))
        return launcher.run(config, source_code=source_code)
    liveflow.main = types.SimpleNamespace(run=run_step)
    install_clock(liveflow, Clock(f"{DAY} {clock_at}"))
    if point:
        install_kill_point(liveflow, point, at, started)
    live = os.environ.get("PAPER_LIVE")
    run_service = liveflow.liveflow_trade("STOCK", "MINUTE", name=name, source_code=STRATEGY, capital_base=CAPITAL,
                                          benchmark=None, recover_dt=recover == "true",
                                          trade_api=FileBroker(live) if live else None)
    paper = run_service.persist
    account = paper.portfolio.accounts["STOCK"]
    folder = pathlib.Path(run_service.persist_path)
    log = folder / "trade_logs"
    entries = [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()] if log.exists() else []
    print(json.dumps({
        "started": [str(t) for t in started],
        "cash": round(account.cash, 2),
        "positions": {code: h.quantity for code, h in account.positions.items()},
        "total_value": round(paper.total_asset_value, 2),
        "trade_logs": entries,
        "folder": sorted(p.name for p in folder.iterdir()),
        "last_run_dt": str(run_service.last_run_dt),
        "warnings": [str(m) for m in logger.basic_system_log.messages("warn")],
        "infos": [str(m) for m in logger.basic_system_log.messages("info") if "recovery" in str(m)],
    }))
    del paper
    service.stop()


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "prepare":
        prepare(sys.argv[2])
    else:
        run(*sys.argv[2:])
