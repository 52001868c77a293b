"""A paper run in a process of its own, for the tests that stop a run with SIGKILL and start it again.

    python paper_run.py prepare DATA [gap]           writes the sample store into DATA (once); with "gap",
                                                     GAP_CODE's bars of the GAP_DAYS hold no prices
    python paper_run.py run DATA HOME NAME CLOCK RECOVER [KILL_POINT KILL_AT]

`run` runs `liveflow_trade("STOCK", "MINUTE", ...)` of the run NAME under HOME over the sample store, on a fake
clock starting at CLOCK (a time of the day, or a whole time stamp; the loop's pauses move it), with `recover_dt` RECOVER ("true", "false", or a time stamp to replay from). Given a
kill point, the process kills itself with SIGKILL at that point of the step whose time is KILL_AT:

    opened            right after the step's folder was made, before its time is recorded
    handle_bar        inside the strategy's handle_bar
    trade_log         right after the step's trade-log line is written
    between_files     after the portfolio state is stored, before the broker state
    before_commit     after the engine run returned, before the step is committed
    after_commit      right after the commit rename
    applying          after the first state file of a committed step was moved into place
    discard:aside     after a finished step folder was renamed aside for removal
    discard:unlink:N  after the N-th file of that folder was removed
    discard:rmdir     after the folder itself was removed

With KILL_AT "recovery", a discard point is that of the recovery at the run's start, before any step.

A stop point stops the step at KILL_AT with an error instead of a kill, so the process ends with it:

    raise:interrupt   KeyboardInterrupt in handle_bar
    raise:exit        SystemExit in handle_bar
    raise:error       ValueError in handle_bar, after the minute's order (a strategy that raised)
    raise:memory      MemoryError in handle_bar
    raise:log_interrupt  KeyboardInterrupt right after the step's trade-log line is written
    raise:disk_full   the engine's store of the portfolio state fails with ENOSPC
    raise:commit      the commit's rename fails with EIO

With PAPER_DAILY set, the run is `liveflow_trade("STOCK", "DAILY", ...)` of DAILY_STRATEGY instead.

With PAPER_LIVE set to a file's path the run is a live one: its trading interface is a broker double that
appends every order it receives to that file, one JSON line each; with PAPER_FILLS set too, it reports each
order filled at once, and the fill's line goes to the step's trade log.

A run that ends prints one JSON line: the steps it started (and those among them that ran the strategy's `init`),
the book (cash, positions, total value to the cent), the trade log's entries and the folder's names. A run that
fails prints the warnings it logged as one JSON line before its error reaches the top."""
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
    if os.environ.get("PAPER_RAISE") == "interrupt " + now:
        raise KeyboardInterrupt()
    if os.environ.get("PAPER_RAISE") == "exit " + now:
        raise SystemExit(3)
    if os.environ.get("PAPER_RAISE") == "error " + now:
        raise ValueError("the strategy failed after its order")
    if os.environ.get("PAPER_RAISE") == "memory " + now:
        raise MemoryError()
"""


# With PAPER_DAILY: a daily run that buys GAP_CODE on the first day and holds it across days whose bars hold
# no price (a suspended stock without quotes).
GAP_CODE = "601318.SH"
GAP_DAYS = ["2024-06-05", "2024-06-06"]
DAILY_STRATEGY = """
from quorvel.mod.stock.api.api_equity import order_shares

def handle_bar(context, bar_dict):
    if context.now.strftime("%Y-%m-%d") == "2024-06-04":
        order_shares("601318.SH", 1000)
"""


class FileBroker(object):
    """A broker that takes every order by appending it to a file, so a test counts what reached it. Given the
    run's persist folder, it also reports each order as filled at once: the fill's line goes to the step's trade
    log, as the live mod writes a broker's fills."""

    def __init__(self, path, fills_folder=None):
        self.path = path
        self.fills_folder = fills_folder

    def order(self, code, amount, price):
        with open(self.path, "a", encoding="utf-8") as fh:
            fh.write(json.dumps([code, amount, price]) + "\n")
        count = len(open(self.path, encoding="utf-8").readlines())
        if self.fills_folder:
            from quorvel.mod.liveflow import live_mod
            from tvquant.environment import Environment
            entry = {"dt": str(Environment.get_instance().calendar_dt), "order_book_id": code,
                     "side": "BUY" if amount > 0 else "SELL", "price": price, "quantity": abs(amount),
                     "order_id": count, "exec_id": count}
            live_mod.append_line(os.path.join(self.fills_folder, ".step", "trade_logs"), json.dumps(entry))
        return count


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


def prepare(data, gap=None):
    os.environ["HOME"] = str(pathlib.Path(data) / "home")
    service = start_data_service(data)
    import sample_store
    tables = sample_store.generate()
    if gap:  # GAP_CODE's daily bars of the GAP_DAYS hold no prices
        import numpy as np
        days = [float(pd_timestamp(day).value) for day in GAP_DAYS]
        for table in tables:
            if (table.kind, table.code) == ("daily", GAP_CODE):
                table.rows[np.isin(table.rows[:, 0], days), 1:5] = np.nan  # open, high, low, close
    sample_store.write_tables(tables, sample_store.corporate_actions())
    service.stop()


def pd_timestamp(text):
    """A time of the run's day ("14:45"), or a whole time stamp ("2024-06-05 09:31")."""
    import pandas as pd
    return pd.Timestamp(text if "-" in text else f"{DAY} {text}")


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


class Os(object):
    """The live module's `os`, with some of its calls replaced."""

    def __getattr__(self, name):
        return getattr(os, name)


def install_discard_point(liveflow, point, at, started):
    """Kills the process at `point` of the removal of a finished step folder (see the module text)."""
    import pandas as pd
    in_recovery = at == "recovery"
    at = None if in_recovery else pd_timestamp(at)
    kind = point.split(":")[1]
    unlinks = []

    def due():
        return not started if in_recovery else bool(started) and started[-1] == at

    proxy = Os()

    def replace(source, target):
        os.replace(source, target)
        if kind == "aside" and str(target).endswith(os.sep + ".step.old") and due():
            kill()

    def unlink(path):
        os.unlink(path)
        if kind == "unlink" and (os.sep + ".step.old" + os.sep) in str(path) and due():
            unlinks.append(path)
            if len(unlinks) == int(point.split(":")[2]):
                kill()

    def rmdir(path):
        os.rmdir(path)
        if kind == "rmdir" and str(path).endswith(os.sep + ".step.old") and due():
            kill()
    proxy.replace, proxy.unlink, proxy.rmdir = replace, unlink, rmdir
    liveflow.os = proxy


def install_raise_point(liveflow, point, at, started):
    """Stops the step at `at` with an error at `point` (see the module text)."""
    import errno
    import pandas as pd
    from quorvel.mod.liveflow import live_mod
    from tvquant.utils import persisit_helper
    kind = point.split(":")[1]
    at = pd_timestamp(at)

    def due():
        return started and started[-1] == at

    if kind in ("interrupt", "exit", "error", "memory"):
        os.environ["PAPER_RAISE"] = kind + " " + at.strftime("%H:%M")
    elif kind == "log_interrupt":
        append = live_mod.append_line

        def append_then_interrupt(path, text):
            append(path, text)
            if due():
                raise KeyboardInterrupt()
        live_mod.append_line = append_then_interrupt
    elif kind == "disk_full":
        store = persisit_helper.DiskPersistProvider.store

        def store_on_a_full_disk(self, key, value):
            if key == "portfolio" and due():
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), os.path.join(self._path, key))
            store(self, key, value)
        persisit_helper.DiskPersistProvider.store = store_on_a_full_disk
    elif kind == "commit":
        proxy = Os()

        def replace(source, target):
            if str(target).endswith(".step.commit") and due():
                raise OSError(errno.EIO, os.strerror(errno.EIO), str(target))
            os.replace(source, target)
        proxy.replace = replace
        liveflow.os = proxy
    else:
        raise SystemExit("unknown stop point " + point)


def install_kill_point(liveflow, point, at, started):
    """Wraps what the step goes through so that the process dies at `point` of the step at `at`."""
    import pandas as pd
    from quorvel.mod.liveflow import live_mod
    from tvquant.utils import persisit_helper

    if point.startswith("discard:"):
        return install_discard_point(liveflow, point, at, started)
    if point.startswith("raise:"):
        return install_raise_point(liveflow, point, at, started)
    at = pd_timestamp(at)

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
    started, inits = [], []
    launcher = liveflow.main

    def run_step(config, source_code=None):
        started.append(pd.Timestamp(config.base.current_dt))
        if config.extra.get("force_run_init_when_pt_resume"):
            inits.append(started[-1])
        return launcher.run(config, source_code=source_code)
    liveflow.main = types.SimpleNamespace(run=run_step)
    install_clock(liveflow, Clock(pd_timestamp(clock_at)))
    if point:
        install_kill_point(liveflow, point, at, started)
    live = os.environ.get("PAPER_LIVE")
    fills = os.path.join(home, ".tvquant", "users", "paper", "persist", name) if os.environ.get("PAPER_FILLS") else None
    daily = bool(os.environ.get("PAPER_DAILY"))
    try:
        run_service = liveflow.liveflow_trade(
            "STOCK", "DAILY" if daily else "MINUTE", name=name, source_code=DAILY_STRATEGY if daily else STRATEGY,
            capital_base=CAPITAL, benchmark=None, recover_dt=recover if "-" in recover else recover == "true",
            trade_api=FileBroker(live, fills) if live else None)
    except BaseException:
        print(json.dumps({"warnings": [str(m) for m in logger.basic_system_log.messages("warn")]}), flush=True)
        raise
    paper = run_service.persist
    account = paper.portfolio.accounts["STOCK"]
    folder = pathlib.Path(run_service.persist_path)
    log = folder / "trade_logs"
    entries = [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()] if log.exists() else []
    print(json.dumps({
        "started": [str(t) for t in started],
        "inits": [str(t) for t in inits],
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
        prepare(*sys.argv[2:])
    else:
        run(*sys.argv[2:])
