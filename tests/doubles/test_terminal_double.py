"""The terminal double against a plain socket client: what later tests rely on it for."""
import json
import socket
import struct

import pytest

from doubles.terminal import (AUTH_REQ_TYPE, CloseConnection, Raw, Reply, TerminalDouble, encode_body,
                              encode_frame, result, terminal)  # noqa: F401  (fixture)
from quorvel.mod.tradeapi.sdk.common.gw_enums import PacketType


def read_frame(sock):
    def exact(n):
        data = b""
        while len(data) < n:
            piece = sock.recv(n - len(data))
            assert piece, "connection closed"
            data += piece
        return data
    magic, number, n = struct.unpack("<4sII", exact(12))
    rest = exact(n + 1)
    return magic, number, json.loads(rest[:n].decode("gbk")) if n else b"", rest[n:]


@pytest.fixture
def client(terminal):
    sock = socket.create_connection(terminal.address, timeout=10)
    yield sock
    sock.close()


def test_encoder_writes_the_table_layout():
    assert encode_frame(7, {"a": 1, "b": "x"}) == bytes.fromhex(
        "aa000000" "07000000" "0f000000" "7b2261223a312c2262223a2278227d" "00")
    assert encode_body({"k": "\u4e2d"}) == b'{"k":"\\u4e2d"}'


def test_authentication_is_answered_and_every_frame_recorded(terminal, client):
    request = {"ReqType": AUTH_REQ_TYPE, "params": {}, "id": "6"}
    client.sendall(encode_frame(PacketType.Request, request))
    magic, number, reply, terminator = read_frame(client)
    assert (magic, number, terminator) == (b"\xaa\0\0\0", PacketType.Response.value, b"\0")
    assert reply == {"result": {"Permission": True}, "id": "6"}
    assert terminal.requests == [request]
    assert terminal.frames[0].length == len(encode_body(request))


def test_scripted_actions_run_in_order(terminal, client):
    terminal.on(5, lambda request: [Reply({"result": 0}, id="stale"), *result(1),
                                    Raw(encode_frame(PacketType.Push, {"p": 1}), offsets=(1, 5, 13))])
    client.sendall(encode_frame(PacketType.Request, {"ReqType": 5, "id": "9"}))
    assert read_frame(client)[2] == {"result": 0, "id": "stale"}
    assert read_frame(client)[2] == {"result": 1, "id": "9"}
    assert read_frame(client)[1:3] == (PacketType.Push.value, {"p": 1})


def test_close_action_ends_the_stream(terminal, client):
    terminal.on(5, [CloseConnection()])
    client.sendall(encode_frame(PacketType.Request, {"ReqType": 5, "id": "6"}))
    assert client.recv(1) == b""


def test_refused_permission_and_other_magic():
    with TerminalDouble(begin=b"\x0f", permission=False) as double:
        with socket.create_connection(double.address, timeout=10) as sock:
            sock.sendall(encode_frame(PacketType.Request, {"ReqType": AUTH_REQ_TYPE, "id": "6"}, begin=b"\x0f"))
            magic, _, reply, _ = read_frame(sock)
    assert magic == b"\x0f\0\0\0" and reply["result"] == {"Permission": False}
