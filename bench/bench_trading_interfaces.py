"""What the trading interfaces add to a broker round trip, against the doubles on loopback.

Each double runs in a process of its own. Timed, median and p99 over the rounds:
  futures order      `BrokerFutures.order` (checks, contract lookup, request, reply, two logs) against the bare
                     gateway client's `call_rpc("insert_order", fields)` and `make_return`
  futures positions  `BrokerFutures.positions` over a stream of ROWS rows (fold per contract) against the bare
                     streamed `call_rpc("query_position")` with `make_return` per part
  stock positions    `TradeAPI.positions` over ROWS rows against the bare `call_rpc_json` of the same request
  margin positions   `BrokerMargin.positions` likewise
The goal: each interface's own work (median minus the bare median) under a tenth of the bare round trip.

Run after `make build`:  PYTHONPATH=build/stage .venv/bin/python bench/bench_trading_interfaces.py [--rounds N]
"""
import argparse
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
PATHS = [str(ROOT / "build" / "stage"), str(ROOT / "platform"), str(ROOT / "tests")]
sys.path[:0] = PATHS

import xml.etree.ElementTree  # noqa: E402,F401  (the futures gateway client's import expects it loaded)
from doubles.futures_gateway import LOGIN_KEYS, PASSWORD_KEY, des_encrypt, routing  # noqa: E402
from quorvel.mod.tradeapi.api import broker_app  # noqa: E402
from quorvel.mod.tradeapi.api.broker_app import TradeAPI  # noqa: E402
from quorvel.mod.tradeapi.api.broker_futures import BrokerFutures  # noqa: E402
from quorvel.mod.tradeapi.api.broker_margin import BrokerMargin  # noqa: E402
from quorvel.mod.tradeapi.sdk.client import GatewaySession  # noqa: E402
from quorvel.mod.tradeapi.sdk.futures_gw_client import GatewayClient  # noqa: E402
from quorvel.mod.tradeapi.sdk.gw_client import MorvexClient  # noqa: E402
from quorvel.utils import logger  # noqa: E402

ACCOUNT, PASSWORD, INVESTOR_KEY = "880001", "pw-bench", 123456

GATEWAY_SCRIPT = """
import sys
sys.path[:0] = {paths!r}
from doubles.futures_gateway import Account, FuturesGateway, ok
gateway = FuturesGateway(require_auth_code=False)
rows = [dict(instrument_id="rb%04d" % (2401 + i % 12 + 100 * (i // 24)), posi_direction=2 + i % 2, position=1 + i % 5,
             open_volume=1, close_volume=0, today_position=1, use_margin=1000.0, frozen_margin=0.0,
             average_position_cost=3500.0 + i, position_profit=10.0) for i in range({rows})]
gateway.accounts[{account!r}] = Account({password!r}, {key}, positions=rows)
gateway.script("insert_order", lambda fields: [ok(dict(order=dict(order_no="N1")))])
print(gateway.port, flush=True)
sys.stdin.read()
"""

TERMINAL_SCRIPT = """
import sys
sys.path[:0] = {paths!r}
from doubles.terminal import TerminalDouble, result
double = TerminalDouble()
double.on(594177, result(dict(Accounts=[dict(AccountID={account!r}, TradeType=t, fund_token="tok-" + t)
                                         for t in ("0", "2")])))
codes = ["60%04d" % i if i % 2 else "00%04d" % i for i in range({rows})]
stock = [dict(SecurityID=c, SecurityName="名称", ActualAmt=1000, FrozenQty=0, AvailableStockBalance=1000,
              MarketValue=11000.0, CostPrice=10.0, MarketPrice=11.0, NetMoney=0) for c in codes]
margin = [dict(SecurityID=c, Symbol="名称", ActualAmt=1000, FrozenAmt=0, AvailableAmt=1000,
               OutMainCntryUIndex=11000.0, AvgPx=10.0, LastPx=11.0) for c in codes]
double.on(1202, result(dict(Array=stock)))
double.on(1206, result(dict(Array=margin)))
print(double.port, flush=True)
sys.stdin.read()
"""


def start(script, **values):
    code = script.format(paths=PATHS, **values)
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline())


def logged_in_client(port):
    """A futures gateway client on the double, logged in by hand (the data service and broker lists are not part
    of what is timed)."""
    session = GatewaySession("127.0.0.1", port, begin=b"\x0f")
    session.protocol_comfirm()
    session.protocol_auth()
    session.client_auth(None)
    session.client_login("bench", "quorvel")
    login = dict(zip(LOGIN_KEYS, [ACCOUNT, des_encrypt(PASSWORD.encode(), PASSWORD_KEY), "", "", True]))
    meta, _ = session.request_json({"service_name": "rpc.account", "method_name": "login"},
                                   {"client_id": "bench", "qsid": None, "wtid": None, "login": login})
    assert meta.error_code == 0, meta
    client = GatewayClient.__new__(GatewayClient)
    client.session = session
    client._investor_key = INVESTOR_KEY
    client._channel_key, client._service_type = routing(INVESTOR_KEY)
    return client


def futures_interface(client):
    api = BrokerFutures.__new__(BrokerFutures)
    api.broker_id, api.account_id, api.password, api.encoding, api.user_id = "b", ACCOUNT, PASSWORD, "utf-8", "u"
    api.order_policy, api.ignore_order_exception, api._trader_rpc = None, False, client
    return api


def timed(pairs, rounds):
    """Median and p99 of each callable of `pairs`, called in turn round by round, so that a change of the
    machine's load meets both sides alike."""
    times = [[] for _ in pairs]
    for i in range(rounds):
        for fn, spent in zip(pairs, times):
            start = time.perf_counter()
            fn()
            spent.append(time.perf_counter() - start)
        if i % 64 == 0:
            for log in logger.LOGGERS:
                log.clear()
    figures = []
    for spent in times:
        spent.sort()
        figures.append((statistics.median(spent), spent[min(len(spent) - 1, int(len(spent) * 0.99))]))
    return figures


def report(name, interface, bare, rounds):
    timed((interface, bare), max(5, rounds // 10))  # warm-up
    (own_median, own_p99), (bare_median, bare_p99) = timed((interface, bare), rounds)
    added = own_median - bare_median
    print("{:<18} interface median {:9.1f} us  p99 {:9.1f} us | bare median {:9.1f} us  p99 {:9.1f} us | "
          "added {:8.1f} us = {:5.3f} of the round trip {}".format(
              name, own_median * 1e6, own_p99 * 1e6, bare_median * 1e6, bare_p99 * 1e6, added * 1e6,
              added / bare_median, "(goal < 0.1: met)" if added / bare_median < 0.1 else "(goal < 0.1: missed)"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=400)
    parser.add_argument("--rows", type=int, default=1000)
    args = parser.parse_args()

    gateway, gateway_port = start(GATEWAY_SCRIPT, rows=args.rows, account=ACCOUNT, password=PASSWORD, key=INVESTOR_KEY)
    terminal, terminal_port = start(TERMINAL_SCRIPT, rows=args.rows, account=ACCOUNT)
    rpc = MorvexClient(port=terminal_port)
    client = logged_in_client(gateway_port)
    try:
        api = futures_interface(client)
        fields = api.order("RB2405", 1, 3500, dry_run=True)
        assert api.order("RB2405", 1, 3500) == "N1"

        def bare_order():
            client.make_return(*client.call_rpc("insert_order", fields))

        def bare_stream():
            for pair in client.call_rpc("query_position", {}, stream=True):
                client.make_return(*pair)

        report("futures order", lambda: api.order("RB2405", 1, 3500), bare_order, args.rounds)
        assert len(api.positions) > 0
        report("futures positions", lambda: api.positions, bare_stream, args.rounds // 4)

        broker_app.TraderRPC._instance = rpc
        stock, margin = TradeAPI(ACCOUNT), BrokerMargin(ACCOUNT)
        assert len(stock.positions) == args.rows and len(margin.positions) == args.rows
        stock_request = {"ReqType": 1202, "method": "stockvyn", "params": {"FunID": 500015, "fund_token": "tok-0"}}
        margin_request = {"ReqType": 1206, "method": "stockvyn", "params": {"FunID": 501002, "fund_token": "tok-2"}}
        report("stock positions", lambda: stock.positions, lambda: rpc.call_rpc_json(stock_request), args.rounds // 4)
        report("margin positions", lambda: margin.positions, lambda: rpc.call_rpc_json(margin_request),
               args.rounds // 4)
    finally:
        rpc.close()
        client.session.close()
        for proc in (gateway, terminal):
            proc.stdin.close()
            proc.wait(timeout=10)


if __name__ == "__main__":
    main()
