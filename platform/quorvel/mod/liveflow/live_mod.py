"""Stand-in for the engine's live mod (the `liveflow` entry of a live or paper run's mod configuration).

At start-up it sets the environment's `_broker_proxy` to `BrokerProxy(trade_api, signal_mode)` and the run's
persistence to the persist folder. With a trading interface bound, the run's orders go through the proxy (the
`LiveBroker`); without one the system mod's paper broker stays and fills at the bar. Every fill is appended to
the folder's "trade_logs" as one JSON line with its `dt`. Nothing of the interface (its object, account or
password) is written anywhere."""

import json
import os

from tvquant.events import EVENT
from tvquant.interface import AbstractMod
from tvquant.utils.persisit_helper import DiskPersistProvider

__all__ = ["LiveMod", "load_mod", "trade_log_entry"]


def trade_log_entry(dt, trade):
    """The trade log's line for one fill at ``dt``: plain values only."""
    return {
        "dt": str(dt),
        "order_book_id": trade.order_book_id,
        "side": getattr(trade.side, "name", str(trade.side)),
        "price": float(trade.last_price),
        "quantity": trade.last_quantity,
        "commission": float(trade.commission),
        "tax": float(trade.tax),
        "order_id": trade.order_id,
        "exec_id": trade.exec_id,
    }


def append_line(path, text):
    """Append one line with a single write on a file opened for appending, so lines of earlier writes are
    never touched and only the last line can be cut short by a crash."""
    data = (text + "\n").encode("utf-8")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


class LiveMod(AbstractMod):
    def __init__(self):
        self._env = None
        self._trade_logs = None

    def start_up(self, env, mod_config):
        from quorvel.mod.liveflow.broker_proxy import BrokerProxy
        from quorvel.mod.talvo.simulate.paper_broker import LiveBroker
        self._env = env
        trade_api = mod_config.get("trade_api")
        env._broker_proxy = BrokerProxy(trade_api, mod_config.get("signal_mode", True))
        persist_path = mod_config.get("persist_path")
        if persist_path:
            env.persist_provider = DiskPersistProvider(persist_path)
            self._trade_logs = os.path.join(persist_path, "trade_logs")
        if trade_api is not None:
            env.broker = LiveBroker(env)
        env.event_bus.add_listener(EVENT.TRADE, self._on_trade)

    def _on_trade(self, event):
        if self._trade_logs is None:
            return
        entry = trade_log_entry(self._env.calendar_dt, event.trade)
        append_line(self._trade_logs, json.dumps(entry, ensure_ascii=False))

    def tear_down(self, code, exception=None):
        return None


def load_mod():
    return LiveMod()
