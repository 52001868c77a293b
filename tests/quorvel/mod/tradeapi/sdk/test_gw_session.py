"""The terminal session against the terminal double: frames, the reader, requests and authentication."""
import enum
import json
import os
import pathlib
import queue
import select
import signal
import string
import struct
import subprocess
import sys
import threading
import time

import pytest

from doubles.terminal import (AUTH_REQ_TYPE, CloseConnection, Pause, Raw, Reply, TerminalDouble, bad_magic_header,
                              cut_frame, deaf_listener, encode_frame, huge_length_header, result,
                              terminal, unknown_type_frame)  # noqa: F401
from doubles.threads import GUARD, bounded, drain, join
from quorvel.mod.tradeapi.sdk import gw_session
from quorvel.mod.tradeapi.sdk.common.gw_enums import PacketType
from quorvel.mod.tradeapi.sdk.gw_session import MorvexSession

DISCONNECTED = "服务端连接断开。"
ROOT = pathlib.Path(__file__).resolve().parents[5]
Probe = enum.Enum("Probe", {"Seven": 7})


@pytest.fixture
def logs():
    from quorvel.utils.logger import system_log
    system_log.clear()
    yield system_log
    system_log.clear()


@pytest.fixture
def open_session(terminal):
    """Factory: a session connected to the double (not authenticated); every one is closed after the test."""
    made = []

    def make(**kwargs):
        session = MorvexSession("127.0.0.1", terminal.port, **kwargs)
        made.append(session)
        terminal.connection(len(made) - 1)
        return session

    yield make
    for session in made:
        session.close()
        join(session._recv_d)


@pytest.fixture
def session(open_session):
    return open_session()


def extras(logger, message):
    return [r.kwargs["extra"] for r in logger.records if r.message == message]


# ---- module ------------------------------------------------------------------------------------------

def test_module_binds_the_host_modules_and_outside_names():
    assert gw_session.queue is queue and gw_session.threading is threading
    assert gw_session.PacketType is PacketType
    assert MorvexSession.__module__ == "quorvel.mod.tradeapi.sdk.gw_session"


# ---- writing frames ----------------------------------------------------------------------------------

def test_a_payload_goes_out_as_the_28_byte_frame(terminal, session):
    session.send_packet(Probe.Seven, {"a": 1, "b": "x"})
    terminal.wait_for(lambda: len(terminal.frames) == 1)
    assert bytes(terminal.received) == bytes.fromhex(
        "aa000000" "07000000" "0f000000" "7b2261223a312c2262223a2278227d" "00")


@pytest.mark.parametrize("payload, body", [
    ({"k": "\u4e2d"}, b'{"k":"\\u4e2d"}'),
    ({"e": "\U0001f600"}, b'{"e":"\\ud83d\\ude00"}'),
    ({"b": 1, "a": [1.5, None, True]}, b'{"b":1,"a":[1.5,null,true]}'),
    ({"n": float("nan"), "i": float("inf"), "m": float("-inf")}, b'{"n":NaN,"i":Infinity,"m":-Infinity}'),
    ("text", b'"text"'),
])
def test_bodies_are_compact_ascii_json(session, payload, body):
    assert session._encode_json_data(payload) == body
    assert max(body) < 0x80


@pytest.mark.parametrize("begin, magic", [
    (b"\xaa", b"\xaa\0\0\0"), (b"", b"\0\0\0\0"), (b"\x0f\x01", b"\x0f\x01\0\0"),
    (b"\x01\x02\x03\x04\x05", b"\x01\x02\x03\x04"),
])
def test_the_magic_is_begin_filled_or_cut_to_four_bytes(terminal, open_session, begin, magic):
    open_session(begin=begin).send_packet(PacketType.Request, {"ReqType": 1})
    terminal.wait_for(lambda: len(terminal.frames) == 1)
    assert terminal.frames[0].magic == magic


def test_a_payload_json_cannot_hold_fails_before_anything_is_sent(terminal, session):
    with pytest.raises(TypeError):
        session.send_packet(PacketType.Request, {"x": object()})
    session.send_packet(PacketType.Request, {"ok": 1})
    terminal.wait_for(lambda: len(terminal.frames) == 1)
    assert terminal.requests == [{"ok": 1}]


# ---- reading frames ----------------------------------------------------------------------------------

TWO_FRAMES = encode_frame(PacketType.Response, {"id": "x", "v": "\u4e2d"}) + encode_frame(PacketType.Push, {"p": 1})


@pytest.mark.parametrize("offset", range(1, len(TWO_FRAMES)))
def test_a_stream_split_at_any_byte_gives_the_same_frames(terminal, session, offset):
    terminal.run([Raw(TWO_FRAMES, offsets=(offset,), pause=0.01)])
    assert bounded(session.recv_packet) == (PacketType.Response, {"id": "x", "v": "\u4e2d"})
    assert bounded(session.recv_packet) == (PacketType.Push, {"p": 1})


def test_a_stream_in_single_bytes_is_read_whole(terminal, session):
    terminal.run([Raw(TWO_FRAMES, offsets=range(1, len(TWO_FRAMES)))])
    assert bounded(session.recv_packet)[1] == {"id": "x", "v": "\u4e2d"}
    assert bounded(session.recv_packet)[1] == {"p": 1}


def test_an_empty_body_and_trailing_zeros(terminal, session, logs):
    terminal.run([Raw(encode_frame(PacketType.Push, b"") + encode_frame(PacketType.Push, b'{"a":1}\0\0'))])
    assert bounded(session.recv_packet) == (PacketType.Push, b"")
    assert bounded(session.recv_packet) == (PacketType.Push, {"a": 1})
    logged = extras(logs, "recv_data")
    assert [e["length"] for e in logged] == [0, 9]
    assert logged[1]["data"] == b'{"a":1}\0\0\0'


def test_a_frame_item_carries_the_number_and_a_name_dictionary(terminal, session):
    terminal.push({"p": 2})
    code, payload = bounded(session._queue.get)
    assert code == PacketType.Push.value
    assert payload.packet_type is PacketType.Push and payload.data == b'{"p":2}'
    assert payload == {"packet_type": PacketType.Push, "data": b'{"p":2}'}


def test_only_the_first_bytes_of_the_magic_are_compared(terminal, session):
    terminal.run([Raw(encode_frame(PacketType.Push, {"a": 1}, begin=b"\xaa\x01\x02\x03"))])
    assert bounded(session.recv_packet) == (PacketType.Push, {"a": 1})


def test_a_bad_magic_header_drops_twelve_bytes_and_reads_on(terminal, session):
    inner = encode_frame(PacketType.Push, {"inner": 1})
    outer = bad_magic_header(length=len(inner)) + inner
    terminal.run([Raw(outer + encode_frame(PacketType.Push, {"after": 1}))])
    # The next 12 bytes are a header even though they lie inside the dropped frame's body.
    assert bounded(session.recv_packet)[1] == {"inner": 1}
    assert bounded(session.recv_packet)[1] == {"after": 1}


@pytest.mark.parametrize("begin, magic, delivered", [
    (b"", b"\x55\x66\x77\x88", True),
    (b"\x01\x02\x03\x04\x05", b"\x01\x02\x03\x04", False),
])
def test_an_empty_begin_accepts_every_header_and_a_long_one_none(terminal, open_session, begin, magic, delivered):
    session = open_session(begin=begin)
    terminal.run([Raw(encode_frame(PacketType.Push, {"a": 1}, begin=magic)), CloseConnection()])
    if delivered:
        assert bounded(session.recv_packet) == (PacketType.Push, {"a": 1})
    with pytest.raises(RuntimeError, match=DISCONNECTED):
        bounded(session.recv_packet)


def test_an_unknown_packet_type_is_dropped_and_logged(terminal, session, logs):
    terminal.run([Raw(unknown_type_frame({"x": 1}, number=99) + encode_frame(PacketType.Push, {"ok": 1}))])
    assert bounded(session.recv_packet) == (PacketType.Push, {"ok": 1})
    assert extras(logs, "recv_data_unknown_type") == [{"packet_type": 99, "length": 7, "data": b'{"x":1}\0'}]
    assert session._recv_d.is_alive()


def test_a_registered_type_goes_only_to_its_queue(terminal, session):
    pushes = queue.Queue()
    session.update_packet_queue({PacketType.Push: pushes})
    terminal.push({"p": 1})
    terminal.run([Raw(encode_frame(PacketType.Response, {"r": 1}))])
    assert bounded(session.recv_packet) == (PacketType.Response, {"r": 1})
    assert bounded(session.recv_packet, queue=pushes) == (PacketType.Push, {"p": 1})
    assert drain(session._queue) == []


def test_update_replaces_an_entry_and_keeps_the_given_map(terminal, open_session):
    first, second = queue.Queue(), queue.Queue()
    table = {PacketType.Push: first}
    session = open_session(packet_queue=table)
    assert session.packet_queue is table
    session.update_packet_queue({PacketType.Push: second})
    assert table == {PacketType.Push: second}
    terminal.push({"p": 1})
    assert bounded(second.get)[0] == PacketType.Push.value and first.empty()


def test_a_type_filter_discards_other_frames_first(terminal, session):
    terminal.push({"p": 1})
    terminal.run([Raw(encode_frame(PacketType.Response, {"r": 1}))])
    assert bounded(session.recv_packet, PacketType.Response) == (PacketType.Response, {"r": 1})
    assert drain(session._queue) == []


@pytest.mark.parametrize("body, error", [
    (b"\xff\xff{}", UnicodeDecodeError),
    (b'{"a":', json.JSONDecodeError),
])
def test_a_body_that_does_not_decode_is_logged_and_raised_and_reading_goes_on(terminal, session, logs, body, error):
    terminal.run([Raw(encode_frame(PacketType.Push, body) + encode_frame(PacketType.Push, {"next": 1}))])
    with pytest.raises(error) as raised:
        bounded(session.recv_packet)
    assert extras(logs, "recv_packet_fail") == [{"reason": str(raised.value)}]
    assert bounded(session.recv_packet) == (PacketType.Push, {"next": 1})


# ---- losing the connection ---------------------------------------------------------------------------

FAULTS = {
    "end of stream between frames": [CloseConnection()],
    "end of stream inside a header": [Raw(cut_frame(PacketType.Push, {"a": 1}, keep=5)), CloseConnection()],
    "end of stream inside a body": [Raw(cut_frame(PacketType.Push, {"a": 1}, keep=15)), CloseConnection()],
    "a body over 256 MiB": [Raw(huge_length_header(256 * 1024 * 1024 + 1))],
    "the largest length": [Raw(huge_length_header(2 ** 32 - 1))],
}


@pytest.mark.parametrize("fault", FAULTS.values(), ids=FAULTS.keys())
def test_every_lost_connection_posts_the_marker_and_later_takes_fail_at_once(terminal, session, fault):
    routed, later = queue.Queue(), queue.Queue()
    session.update_packet_queue({PacketType.Push: routed})
    terminal.run([Raw(encode_frame(PacketType.Response, {"queued": 1}))] + fault)
    join(session._recv_d)
    assert session._disconnected is True
    # What arrived before is still delivered, then the loss is reported ...
    assert bounded(session.recv_packet) == (PacketType.Response, {"queued": 1})
    with pytest.raises(RuntimeError, match=DISCONNECTED):
        bounded(session.recv_packet)
    # ... and every later take, on any queue, fails instead of waiting.
    for source in (None, routed, later, None):
        with pytest.raises(RuntimeError, match=DISCONNECTED):
            bounded(session.recv_packet, queue=source)


def test_an_oversized_body_is_logged_and_the_connection_shut(terminal, session, logs):
    terminal.run([Raw(huge_length_header(2 ** 32 - 1))])
    join(session._recv_d)
    assert extras(logs, "recv_data_fail") == [{"reason": "body length 4294967295 exceeds 268435456 bytes"}]
    terminal.connection().closed.wait(5)
    assert terminal.connection().closed.is_set()


def test_a_waiting_taker_of_any_queue_is_woken_by_the_loss(terminal, session):
    own, outcome = queue.Queue(), []

    def wait():
        try:
            session.recv_packet(queue=own)
        except RuntimeError as error:
            outcome.append(str(error))

    waiter = threading.Thread(target=wait)
    waiter.start()
    terminal.close_connection()
    join(waiter)
    assert outcome == [DISCONNECTED]


def test_close_ends_the_reader_and_later_sends_fail(terminal, session):
    session.close()
    join(session._recv_d)
    assert session._closed is True
    with pytest.raises(RuntimeError, match=DISCONNECTED):
        bounded(session.recv_packet)
    with pytest.raises(OSError):
        session.send_packet(PacketType.Request, {"a": 1})


def test_a_refused_connection_raises_and_leaves_nothing_running():
    probe = TerminalDouble()
    port = probe.port
    probe.close()
    before = set(threading.enumerate())
    with pytest.raises(ConnectionRefusedError):
        MorvexSession("127.0.0.1", port)
    assert set(threading.enumerate()) - before == set()


# ---- requests ----------------------------------------------------------------------------------------

def test_ids_start_at_six_and_the_authentication_request_is_exact(terminal, session):
    session.client_auth()
    session.request_json({"ReqType": 1})
    key = session._key
    assert len(key) == 8 and len(set(key)) == 8 and set(key) <= set(string.ascii_letters + string.digits)
    first, second = terminal.frames[0], terminal.frames[1]
    assert first.body == ('{"ReqType":594176,"params":{"ProgramName":"morvex_sdk",'
                          '"ProgramID":"morvex_sdk_%s"},"id":"6"}' % key).encode()
    assert json.loads(second.body)["id"] == "7"
    assert session._id_counter == 7


def test_two_sessions_draw_their_keys_independently(open_session):
    keys = {open_session()._key for _ in range(3)}
    assert len(keys) == 3


def test_a_caller_id_is_replaced_in_place_and_the_caller_object_untouched(terminal, session):
    args = {"ReqType": 2, "id": "mine", "params": {"a": 1}}
    reply = session.request_json(args)
    assert args == {"ReqType": 2, "id": "mine", "params": {"a": 1}}
    assert terminal.frames[0].body == b'{"ReqType":2,"id":"6","params":{"a":1}}'
    assert reply == {"result": {"ReqType": 2, "params": {"a": 1}}, "id": "6"}


REPLY_ORDERS = {
    "a stale id first": [Reply({"result": "stale"}, id="5"), Reply({"result": "mine"})],
    "a numeric id first": [Reply({"result": "number"}, id=6), Reply({"result": "mine"})],
    "a push first": [Reply({"result": "push"}, packet_type=PacketType.Push), Reply({"result": "mine"})],
    "a reply overtaken by a stale one": [Reply({"result": "mine"}, delay=0.05), Reply({"result": "late"}, id="99")],
    "a reply split in pieces": [Raw(encode_frame(PacketType.Response, {"result": "mine", "id": "6"}),
                                    offsets=(3, 12, 20), pause=0.01)],
}


@pytest.mark.parametrize("actions", REPLY_ORDERS.values(), ids=REPLY_ORDERS.keys())
def test_the_reply_is_matched_by_its_id_text(terminal, session, actions):
    terminal.on(4, lambda request: actions)
    assert bounded(session.request_json, {"ReqType": 4}) == {"result": "mine", "id": "6"}


def test_a_reply_for_an_earlier_request_is_dropped_by_the_next_waiter(terminal, session):
    terminal.on(4, lambda request: [Reply({"result": "for 7"}, id="7"), Reply({"result": "for 8"})])
    session._id_counter = 7
    assert bounded(session.request_json, {"ReqType": 4}) == {"result": "for 8", "id": "8"}


def test_none_as_the_request_fails_before_sending_and_uses_up_an_id(terminal, session):
    with pytest.raises(TypeError) as raised:
        session.request_json(None)
    assert str(raised.value).endswith("argument after ** must be a mapping, not NoneType")
    session.request_json({"ReqType": 1})
    assert [r["id"] for r in terminal.requests] == ["7"]


class KeysLookupFails:
    """A mapping whose `keys` cannot be looked up: the lookup raises `error`."""

    def __init__(self, error):
        self.error = error

    def __getitem__(self, key):
        return 1

    @property
    def keys(self):
        raise self.error


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2), MemoryError(), ValueError("own")], ids=repr)
def test_an_error_of_the_mappings_keys_lookup_reaches_the_caller_unsent(terminal, session, error):
    with pytest.raises(BaseException) as raised:
        session.request_json(KeysLookupFails(error))
    assert raised.value is error
    session.request_json({"ReqType": 1})
    assert [r["ReqType"] for r in terminal.requests] == [1]


def test_a_missing_keys_method_is_no_mapping_as_for_the_hosts_double_star(terminal, session):
    with pytest.raises(TypeError) as raised:
        session.request_json(KeysLookupFails(AttributeError("keys")))
    assert str(raised.value).endswith("argument after ** must be a mapping, not KeysLookupFails")


@pytest.mark.parametrize("permission", [False, None, 0, ""])
def test_a_refused_authentication_raises_the_assertion(terminal, session, permission):
    terminal.permission = permission
    with pytest.raises(AssertionError) as raised:
        session.client_auth()
    assert raised.value.args == ("认证失败，请确认客户端是否开启",)


@pytest.mark.parametrize("reply, error", [({"other": 1}, KeyError), ({"result": {}}, KeyError)])
def test_an_authentication_reply_without_permission_is_a_lookup_error(terminal, session, reply, error):
    terminal.on(AUTH_REQ_TYPE, lambda request: [Reply(reply)])
    with pytest.raises(error):
        session.client_auth()


def test_a_reply_that_is_not_an_object_ends_the_request(terminal, session):
    terminal.on(4, lambda request: [Reply(raw_body=b"")])
    with pytest.raises(TypeError):
        bounded(session.request_json, {"ReqType": 4})


def test_a_request_waits_at_most_the_time_limit_and_is_not_sent_again(terminal, session):
    terminal.on(9, lambda request: [])
    session.request_timeout = 0.2
    with pytest.raises(TimeoutError) as raised:
        bounded(session.request_json, {"ReqType": 9, "params": {}})
    assert "ReqType=9" in str(raised.value) and "id=6" in str(raised.value)
    session.request_timeout = None
    assert bounded(session.request_json, {"ReqType": 1}) == {"result": {"ReqType": 1}, "id": "7"}
    assert [r["ReqType"] for r in terminal.requests] == [9, 1]
    assert MorvexSession.request_timeout == 60


def test_a_time_limit_that_is_not_a_number_is_refused_before_sending(terminal, session):
    session.request_timeout = "soon"
    with pytest.raises(TypeError):
        session.request_json({"ReqType": 1})
    session.request_timeout = 30
    session.request_json({"ReqType": 2})
    assert [r["ReqType"] for r in terminal.requests] == [2]


def test_the_loss_of_the_connection_ends_a_waiting_request(terminal, session):
    terminal.on(9, lambda request: [Pause(0.05), CloseConnection()])
    with pytest.raises(RuntimeError, match=DISCONNECTED):
        bounded(session.request_json, {"ReqType": 9})
    with pytest.raises(RuntimeError, match=DISCONNECTED):
        bounded(session.request_json, {"ReqType": 1})


@pytest.fixture
def deaf_terminal():
    """A loopback peer that accepts the session's connection and never reads from it."""
    listener = deaf_listener()
    session = MorvexSession("127.0.0.1", listener.getsockname()[1])
    peer, _ = listener.accept()
    yield session, peer
    session.close()
    join(session._recv_d)
    peer.close()
    listener.close()


def read_to_end(peer):
    peer.settimeout(GUARD)
    received = bytearray()
    while chunk := peer.recv(1 << 20):
        received += chunk
    return bytes(received)


def test_a_send_the_terminal_does_not_read_ends_by_the_time_limit_as_a_disconnection(deaf_terminal):
    session, peer = deaf_terminal
    request = {"ReqType": 9, "blob": "x" * (16 << 20)}
    session.request_timeout = 0.5
    outcome = {}

    def ask():
        try:
            session.request_json(request)
        except Exception as error:  # handed to the test
            outcome["error"] = error

    sender = threading.Thread(target=ask)
    sender.start()
    # Bytes arriving show the sender is in its send, its time limit taken.
    assert select.select([peer], [], [], GUARD)[0]
    # A second caller waits on the request lock; once the send gives up it fails at once, long before its own
    # time limit (it is not left to send into the half-sent frame, nor to wait for a reply that cannot come).
    session.request_timeout = 60
    with pytest.raises(RuntimeError, match=DISCONNECTED):
        bounded(session.request_json, {"ReqType": 1})
    join(sender)
    assert isinstance(outcome["error"], TimeoutError) and "ReqType=9, id=6" in str(outcome["error"])
    assert session._disconnected is True
    join(session._recv_d)
    with pytest.raises(RuntimeError, match=DISCONNECTED):
        bounded(session.recv_packet)
    # The terminal got the start of the first frame, then the end of the stream: no byte of any other frame.
    frame = encode_frame(PacketType.Request, dict(request, id="6"))
    received = read_to_end(peer)
    assert 0 < len(received) < len(frame) and frame.startswith(received)


def test_a_send_packet_call_is_bounded_by_the_time_limit_too(deaf_terminal):
    session, peer = deaf_terminal
    session.request_timeout = 0.2
    with pytest.raises(TimeoutError):
        bounded(session.send_packet, PacketType.Push, {"blob": "x" * (16 << 20)})
    assert session._disconnected is True
    with pytest.raises(RuntimeError, match=DISCONNECTED):
        bounded(session.request_json, {"ReqType": 1})


def test_concurrent_requests_each_get_their_own_reply(terminal, session):
    # Replies come late and in reverse order of the requests' arrival when two are outstanding.
    terminal.on(3, lambda request: [Reply({"result": request["n"]}, delay=0.02)])
    start = threading.Barrier(4)
    answers = {}

    def ask(n):
        start.wait()
        for round_ in range(5):
            answers[(n, round_)] = session.request_json({"ReqType": 3, "n": "{}-{}".format(n, round_)})["result"]

    workers = [threading.Thread(target=ask, args=(n,)) for n in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        join(w)
    assert answers == {(n, r): "{}-{}".format(n, r) for n in range(4) for r in range(5)}


# ---- logging -----------------------------------------------------------------------------------------

def test_logged_bodies_hide_credentials_and_keep_the_rest(terminal, session, logs):
    session.request_json({"ReqType": 5, "params": {"account": "a1", "trade_password": "p", "Token": "t",
                                                    "auth_code": "c", "size": 3}})
    sent = extras(logs, "send_packet")[0]
    assert sent == {"length": terminal.frames[0].length, "data": (
        b'{"ReqType":5,"params":{"account":"a1","trade_password":"***","Token":"***","auth_code":"***",'
        b'"size":3},"id":"6"}')}
    received = extras(logs, "recv_data")[0]["data"]
    assert b'"trade_password":"***"' in received and b'"p"' not in received and received.endswith(b"}\0")


@pytest.mark.parametrize("body, shown", [
    (b'{"a":1,"b":"x"}', b'{"a":1,"b":"x"}'),
    (b'{"token": {"x": [1, "]"]}, "n": 1}', b'{"token": "***", "n": 1}'),
    (b'{"AccessToken":12.5e3,"pw":"password"}', b'{"AccessToken":"***","pw":"password"}'),
    (b'{"\\u0074oken":"s"}', b'{"\\u0074oken":"***"}'),
    (b'{"name":"\x81\\","password":"s"}', b'{"name":"\x81\\","password":"***"}'),
    (b'{"auth_code":"a\\"b","auth_codes":1}', b'{"auth_code":"***","auth_codes":1}'),
    (b'{"password":', b'{"password":"***"'),
    (b'not json "token": x', b'not json "token": "***"'),
    (b"", b""),
])
def test_masking_table(body, shown):
    assert gw_session._mask_secrets(body) == shown


@pytest.mark.parametrize("stray", [b'{"result":{"a":1}}', b'{}', b'{"ID":"6"}', b'{"id":null}'],
                         ids=["no id", "empty", "another key", "a null id"])
def test_a_reply_without_an_id_is_dropped_and_the_request_waits_for_its_own(terminal, session, stray):
    terminal.on(9, lambda request: [Reply(raw_body=stray), Reply({"result": {"ok": 1}})])
    assert bounded(session.request_json, {"ReqType": 9}) == {"result": {"ok": 1}, "id": "6"}
    terminal.on(8, lambda request: [Reply(raw_body=stray)])
    session.request_timeout = 0.2
    with pytest.raises(TimeoutError, match="ReqType=8, id=7"):
        bounded(session.request_json, {"ReqType": 8})


def test_a_refused_connection_names_the_address_and_keeps_the_socket_error():
    import errno
    probe = TerminalDouble()
    port = probe.port
    probe.close()
    with pytest.raises(ConnectionRefusedError) as refused:
        MorvexSession("127.0.0.1", port)
    assert refused.value.args == (errno.ECONNREFUSED, "无法连接交易终端 127.0.0.1:%d: Connection refused" % port)
    assert type(refused.value.__cause__) is ConnectionRefusedError and refused.value.__suppress_context__


# ---- Ctrl-C while a request waits ----------------------------------------------------------------------------

INTERRUPTED_WAIT = """
import sys, threading
sys.path[:0] = {paths!r}
from doubles.terminal import TerminalDouble, deaf_listener
from quorvel.mod.tradeapi.sdk.gw_session import MorvexSession

wait = sys.argv[1]
if wait == "send":
    # A peer that never reads: a large frame cannot all go out.
    listener = deaf_listener()
    session = MorvexSession("127.0.0.1", listener.getsockname()[1])
    peer, _ = listener.accept()
    request = {{"ReqType": 9, "blob": "x" * (16 << 20)}}
else:
    terminal = TerminalDouble().on(9, lambda request: None)  # never answers
    session = MorvexSession("127.0.0.1", terminal.port)
    request = {{"ReqType": 9}}
session.request_timeout = None
if wait == "lock":
    # The first request holds the session's lock while it waits for its reply.
    def first_request():
        try:
            session.request_json({{"ReqType": 9}})
        except RuntimeError:  # the session closed below
            pass
    first = threading.Thread(target=first_request)
    first.start()
    terminal.wait_for_requests(1)
print("waiting", flush=True)
try:
    session.request_json(request)
except KeyboardInterrupt:
    print("interrupted", flush=True)
if wait == "lock":
    print("sent", len(terminal.requests), flush=True)
    session.close()
    first.join()
if wait == "reply":
    # The lock was let go: a request with a time limit ends by it.
    session.request_timeout = 0.2
    try:
        session.request_json({{"ReqType": 9}})
    except TimeoutError:
        print("timed out", flush=True)
if wait == "send":
    # Part of the frame went out: nothing can follow it, so the connection is over.
    print("disconnected", session._disconnected, flush=True)
"""

WAITS = {
    "for the session's lock": ("lock", ["sent 1"]),
    "for its reply": ("reply", ["timed out"]),
    "for room to send, the terminal not reading": ("send", ["disconnected True"]),
}


@pytest.mark.parametrize("wait, after", WAITS.values(), ids=WAITS.keys())
def test_ctrl_c_ends_a_request_waiting_with_no_time_limit(wait, after):
    paths = [str(ROOT / "build" / "stage"), str(ROOT / "platform"), str(ROOT / "tests")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    process = subprocess.Popen([sys.executable, "-c", INTERRUPTED_WAIT.format(paths=paths), wait],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        ready = select.select([process.stdout], [], [], GUARD)[0]
        assert ready and process.stdout.readline() == "waiting\n", process.stderr.read()
        time.sleep(0.5)  # into the wait: the signal is meant for it, not for the lines before
        process.send_signal(signal.SIGINT)
        # The time-out is a hang guard: a wait that Ctrl-C cannot end is the failure.
        out, err = process.communicate(timeout=GUARD)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0, err
    assert out.splitlines() == ["interrupted"] + after
