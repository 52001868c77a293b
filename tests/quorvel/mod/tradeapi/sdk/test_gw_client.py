"""The terminal client against the terminal double: construction, requests, push threads and their ends."""
import os
import pathlib
import queue
import subprocess
import sys
import threading

import pytest

from doubles.terminal import (AUTH_REQ_TYPE, CloseConnection, Reply, TerminalDouble, encode_frame, result,
                              terminal)  # noqa: F401  (fixture)
from doubles.threads import GUARD, bounded, join, threads_named
from quorvel.mod.tradeapi.sdk import gw_client
from quorvel.mod.tradeapi.sdk.common.gw_enums import PacketType
from quorvel.mod.tradeapi.sdk.gw_client import MorvexClient
from quorvel.mod.tradeapi.sdk.gw_session import MorvexSession

ROOT = pathlib.Path(__file__).resolve().parents[5]
DISCONNECTED = "服务端连接断开。"


@pytest.fixture
def logs():
    from quorvel.utils.logger import system_log
    system_log.clear()
    yield system_log
    system_log.clear()


@pytest.fixture
def client(terminal):
    made = MorvexClient("127.0.0.1", terminal.port)
    yield made
    made.close()
    join(made.session._recv_d)
    for thread in threads_named("(_callback)"):
        join(thread)


class Collector:
    """A push callback that records what it gets and can be waited on."""

    def __init__(self, fail_on=()):
        self.seen, self.fail_on = [], fail_on
        self.changed = threading.Condition()

    def __call__(self, packet_type, data):
        with self.changed:
            self.seen.append((packet_type, data))
            self.changed.notify_all()
        if data in self.fail_on:
            raise ValueError("callback failed on {}".format(data))

    def wait_for(self, count):
        with self.changed:
            assert self.changed.wait_for(lambda: len(self.seen) >= count, GUARD), self.seen
        return [data for _, data in self.seen]


# ---- construction ------------------------------------------------------------------------------------

def test_module_binds_its_names():
    assert gw_client.MorvexSession is MorvexSession
    assert gw_client.queue is queue and gw_client.threading is threading
    assert gw_client.PacketType is PacketType


def test_the_client_connects_authenticates_and_keeps_its_attributes(terminal, client):
    assert (client.ip, client.port) == ("127.0.0.1", terminal.port)
    from quorvel.utils.logger import system_log
    assert client.logger is system_log
    assert isinstance(client.session, MorvexSession)
    assert terminal.requests[0]["ReqType"] == AUTH_REQ_TYPE and terminal.requests[0]["id"] == "6"


@pytest.mark.parametrize("make", [
    lambda port: MorvexClient(port=port),
    lambda port: MorvexClient("127.0.0.1", port),
    lambda port: MorvexClient(ip="127.0.0.1", port=port),
])
def test_address_by_position_or_keyword(terminal, make):
    made = make(terminal.port)
    try:
        assert (made.ip, made.port) == ("127.0.0.1", terminal.port)
    finally:
        made.close()


def test_the_default_address_is_the_local_port_9999():
    try:
        double = TerminalDouble(port=9999)
    except OSError:
        pytest.skip("port 9999 is taken on this machine")
    with double:
        made = MorvexClient()
        try:
            assert (made.ip, made.port) == ("127.0.0.1", 9999)
            assert double.requests[0]["ReqType"] == AUTH_REQ_TYPE
        finally:
            made.close()


def test_more_than_two_values_is_the_hosts_argument_error():
    with pytest.raises(TypeError):
        MorvexClient("127.0.0.1", 1, 2)


def test_make_session_takes_keywords_only_and_passes_them_on(terminal, client):
    with pytest.raises(TypeError):
        client._make_session(b"\xaa")
    table = {}
    session = client._make_session(packet_queue=table)
    try:
        assert session.packet_queue is table and session is not client.session
    finally:
        session.close()


def test_a_refused_connection_raises_and_leaves_no_thread():
    probe = TerminalDouble()
    port = probe.port
    probe.close()
    before = set(threading.enumerate())
    with pytest.raises(ConnectionRefusedError):
        MorvexClient(port=port)
    assert set(threading.enumerate()) - before == set()


@pytest.mark.parametrize("answer", [
    lambda request: result({"Permission": False}),
    lambda request: result({}),
    lambda request: [CloseConnection()],
])
def test_a_failed_authentication_closes_the_session_it_opened(terminal, answer):
    terminal.on(AUTH_REQ_TYPE, answer)
    before = set(threading.enumerate())
    with pytest.raises((AssertionError, KeyError, RuntimeError)):
        bounded(MorvexClient, port=terminal.port)
    # The terminal sees the connection end and no reader is left running.
    assert terminal.connection().closed.wait(GUARD)
    for thread in set(threading.enumerate()) - before:
        if "(_recv_data)" in thread.name:
            join(thread)


def test_close_of_a_client_whose_construction_failed_does_nothing():
    half_built = object.__new__(MorvexClient)
    assert half_built.close() is None


# ---- requests ----------------------------------------------------------------------------------------

def test_call_rpc_json_hands_args_by_keyword_and_returns_the_reply_unchanged(terminal, client):
    terminal.on(7, lambda request: [Reply({"error": {"message": "拒绝"}, "result": None})])
    calls = []
    real = client.session.request_json
    client.session.request_json = lambda *args, **kwargs: calls.append((args, kwargs)) or real(*args, **kwargs)
    args = {"ReqType": 7, "params": {"code": "000001"}}
    reply = client.call_rpc_json(args)
    assert calls == [((), {"args": args})]
    assert reply == {"error": {"message": "拒绝"}, "result": None, "id": "7"}
    assert terminal.requests[-1] == {"ReqType": 7, "params": {"code": "000001"}, "id": "7"}


def test_call_rpc_json_with_none_is_the_sessions_type_error(client):
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType$"):
        client.call_rpc_json(None)


def test_pushes_before_any_registration_are_discarded_by_the_next_request(terminal, client):
    terminal.push({"early": 1})
    assert client.call_rpc_json({"ReqType": 1})["id"] == "7"
    collector = Collector()
    client.register_callback(collector)
    terminal.push({"later": 1})
    assert collector.wait_for(1) == [{"later": 1}]


def test_two_threads_and_a_push_handler_requesting_at_once_each_get_their_own_reply(terminal, client):
    terminal.on(3, lambda request: [Reply({"result": request["who"]}, delay=0.01)])
    answers, start, changed = {}, threading.Barrier(3), threading.Condition()

    def record(key, reply):
        with changed:
            answers[key] = reply
            changed.notify_all()

    def handler(packet_type, data):
        record(("push", data["n"]), client.call_rpc_json({"ReqType": 3, "who": "push-{}".format(data["n"])}))

    client.register_callback(handler)

    def ask(name):
        start.wait()
        for n in range(5):
            record((name, n), client.call_rpc_json({"ReqType": 3, "who": "{}-{}".format(name, n)}))

    workers = [threading.Thread(target=ask, args=(name,)) for name in ("a", "b")]
    for w in workers:
        w.start()
    start.wait()
    terminal.push_many([{"n": n} for n in range(5)])
    for w in workers:
        join(w)
    with changed:
        assert changed.wait_for(lambda: len(answers) == 15, GUARD), answers
    assert {key: reply["result"] for key, reply in answers.items()} == {
        (name, n): "{}-{}".format(name, n) for name in ("a", "b", "push") for n in range(5)}
    assert len({reply["id"] for reply in answers.values()}) == 15


# ---- pushes ------------------------------------------------------------------------------------------

def test_pushes_reach_the_callback_decoded(terminal, client):
    collector = Collector()
    assert client.register_callback(collector) is None
    terminal.push({"order": "\u4e2d", "n": 1})
    terminal.push(b"")
    collector.wait_for(2)
    assert collector.seen == [(PacketType.Push, {"order": "\u4e2d", "n": 1}), (PacketType.Push, b"")]


def test_only_the_latest_registration_receives_and_the_earlier_thread_ends(terminal, client):
    first, second = Collector(), Collector()
    client.register_callback(first)
    terminal.push({"n": 1})
    first.wait_for(1)
    earlier = threads_named("(_callback)")
    client.register_callback(second)
    for thread in earlier:
        join(thread)
    terminal.push({"n": 2})
    assert second.wait_for(1) == [{"n": 2}]
    assert first.seen == [(PacketType.Push, {"n": 1})]
    assert len(threads_named("(_callback)")) == 1


def test_a_failing_callback_is_logged_and_later_pushes_still_arrive(terminal, client, logs):
    collector = Collector(fail_on=({"n": 1},))
    client.register_callback(collector)
    terminal.push_many([{"n": 1}, {"n": 2}])
    assert collector.wait_for(2) == [{"n": 1}, {"n": 2}]
    failures = [r for r in logs.records if r.message == "push_callback_fail"]
    assert [r.kwargs["extra"] for r in failures] == [{"reason": "callback failed on {'n': 1}"}]


def test_a_push_that_does_not_decode_is_skipped(terminal, client, logs):
    collector = Collector()
    client.register_callback(collector)
    terminal.send_raw(encode_frame(PacketType.Push, b"\xff{") + encode_frame(PacketType.Push, {"n": 2}))
    assert collector.wait_for(1) == [{"n": 2}]
    assert [r.message for r in logs.records if r.level == "ERROR"] == ["recv_packet_fail"]


@pytest.mark.parametrize("end", ["close", "disconnect"])
def test_push_threads_end_on_close_and_on_a_lost_connection(terminal, client, end):
    collector = Collector()
    client.register_callback(collector)
    terminal.push({"n": 1})
    collector.wait_for(1)
    (thread,) = threads_named("(_callback)")
    if end == "close":
        client.close()
    else:
        terminal.close_connection()
    join(thread)
    join(client.session._recv_d)
    with pytest.raises(RuntimeError, match=DISCONNECTED):
        bounded(client.call_rpc_json, {"ReqType": 1}) if end == "disconnect" else bounded(
            client.session.recv_packet)


def test_pushes_queued_before_the_loss_are_still_delivered(terminal, client):
    gate = threading.Event()
    collector = Collector()
    client.register_callback(lambda t, d: (gate.wait(GUARD), collector(t, d)))
    terminal.push_many([{"n": 1}, {"n": 2}, {"n": 3}])
    terminal.run([CloseConnection()])
    join(client.session._recv_d)
    gate.set()
    assert collector.wait_for(3) == [{"n": 1}, {"n": 2}, {"n": 3}]
    for thread in threads_named("(_callback)"):
        join(thread)


# ---- whole processes ---------------------------------------------------------------------------------

SCRIPT_PREFIX = """
import sys
sys.path[:0] = {paths!r}
from doubles.terminal import TerminalDouble
from quorvel.mod.tradeapi.sdk.gw_client import MorvexClient
"""


def run_script(body, *flags):
    paths = [str(ROOT / "build" / "stage"), str(ROOT / "platform"), str(ROOT / "tests")]
    code = SCRIPT_PREFIX.format(paths=paths) + body
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    # The time-out is a hang guard: a process that cannot exit is a failure.
    return subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True, env=env,
                          timeout=60)


def test_a_refused_authentication_raises_under_python_O_and_the_process_exits():
    done = run_script("""
assert sys.flags.optimize == 1
double = TerminalDouble(permission=False)
try:
    MorvexClient(port=double.port)
except AssertionError as error:
    print("refused:", error.args[0])
else:
    print("accepted")
""", "-O")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "refused: 认证失败，请确认客户端是否开启"


def test_the_process_exits_after_close_with_a_registered_callback():
    done = run_script("""
import threading
double = TerminalDouble()
client = MorvexClient(port=double.port)
got = threading.Event()
client.register_callback(lambda packet_type, data: got.set())
double.push({"n": 1})
got.wait(20)
print(client.call_rpc_json({"ReqType": 1})["id"])
client.close()
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "7"


# The time-out of these runs is the hang guard: each script leaves its client open on purpose.
@pytest.mark.parametrize("body, printed", [
    ("""
client = MorvexClient(port=double.port)
print(client.call_rpc_json({"ReqType": 1})["id"])
""", "7"),
    ("""
import threading
client = MorvexClient(port=double.port)
got = threading.Event()
client.register_callback(lambda packet_type, data: got.set())
double.push({"n": 1})
print(got.wait(20))
""", "True"),
    ("""
from quorvel.mod.tradeapi.api import broker_app
from support.broker_terminal import ACCOUNT, accounts_reply
double.on(594177, accounts_reply((ACCOUNT, "0", "tok")))
broker_app.MorvexClient = lambda: MorvexClient(port=double.port)
api = broker_app.TradeAPI(ACCOUNT)
print(api._get_account_token())
""", "tok"),
    ("""
from quorvel.mod.tradeapi.api import broker_app
from support.broker_terminal import ACCOUNT, accounts_reply
double.on(594177, accounts_reply((ACCOUNT, "0", "tok")))
broker_app.MorvexClient = lambda: MorvexClient(port=double.port)
api = broker_app.TradeAPI(ACCOUNT)
api.register_push(lambda record: None)
double.push({"params": {}})
print("subscribed")
""", "subscribed"),
], ids=["client", "client with a push", "trading object", "trading object with a push"])
def test_the_process_ends_with_its_main_thread_though_the_client_is_open(body, printed):
    done = run_script("double = TerminalDouble()\n" + body)
    assert done.returncode == 0, done.stderr
    assert done.stderr == "" and done.stdout.strip() == printed


# A daemon thread of the caller's, or one of the client's own, is inside the gateway's C++ when the main thread ends.
# Each body returns once its threads are in their wait; the host then ends them where they next ask for the GIL
# (a host up to 3.13 by unwinding their stacks), and the process must end as if they were Python's alone. A thread
# that finds the session closed by the process's end catches that, so anything on stderr is a fault.
IN_A_WAIT = """
import select, threading, time
from doubles.terminal import deaf_listener
from quorvel.mod.tradeapi.sdk.gw_session import MorvexSession

def quietly(call, *args):
    def run():
        try:
            call(*args)
        except (RuntimeError, OSError):  # the session closed as the process ends
            pass
    threading.Thread(target=run, daemon=True).start()

entered = threading.Event()

def forever(*args, **kwargs):
    entered.set()
    while True:
        time.sleep(0.001)  # asks for the GIL again every millisecond, so it is met as the host ends

"""

WAITS_AT_EXIT = {
    # Several at once, so that some are still in their wait when the host ends, not all done with it.
    "for replies": """
for _ in range(4):
    double = TerminalDouble().on(9, lambda request: None)  # never answers
    session = MorvexSession("127.0.0.1", double.port)
    session.request_timeout = None
    quietly(session.request_json, {"ReqType": 9})
    double.wait_for_requests(1)
""",
    "for the session's lock": """
double = TerminalDouble().on(9, lambda request: None)
session = MorvexSession("127.0.0.1", double.port)
session.request_timeout = None
for _ in range(5):
    quietly(session.request_json, {"ReqType": 9})
double.wait_for_requests(1)
while int(session._id_counter) < 10:  # every request has its id: one waits for its reply, four for the lock
    time.sleep(0.01)
""",
    "for room to send, the terminal not reading": """
peers = []
for _ in range(2):
    listener = deaf_listener()
    session = MorvexSession("127.0.0.1", listener.getsockname()[1])
    session.request_timeout = None
    peer, _ = listener.accept()
    peers.append(peer)
    quietly(session.request_json, {"ReqType": 9, "blob": "x" * (16 << 20)})
    assert select.select([peer], [], [], 20)[0]  # the send has begun
""",
    "in a push callback that does not return": """
double = TerminalDouble()
client = MorvexClient(port=double.port)
client.register_callback(forever)
double.push({"n": 1})
assert entered.wait(20)
""",
    "the session's reader in a log call that does not return": """
class StuckLog:
    def debug(self, message, extra):
        if message == "recv_data":
            forever()
    error = debug

double = TerminalDouble()
session = MorvexSession("127.0.0.1", double.port)
session.logger = StuckLog()
double.push({"n": 1})
assert entered.wait(20)
""",
}


@pytest.mark.parametrize("body", WAITS_AT_EXIT.values(), ids=WAITS_AT_EXIT.keys())
def test_the_process_ends_with_its_main_thread_while_a_daemon_thread_waits_in_the_gateway(body):
    done = run_script(IN_A_WAIT + body + 'print("main ends")\n')
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "main ends\n")
