"""The gateway SDK stand-in (quorvel.mod.tradeapi.sdk.client) against the futures gateway double: the logged
bodies, streams, and a session that is closed or meets a broken stream."""
import socket
import struct
import threading

import pytest

from doubles.futures_gateway import FuturesGateway
from quorvel.mod.tradeapi.sdk.client import GatewayError, GatewaySession, mask_secrets
from quorvel.utils.logger import system_log


@pytest.fixture
def gateway():
    server = FuturesGateway()
    yield server
    server.stop()


@pytest.fixture
def logs():
    system_log.clear()
    yield system_log
    system_log.clear()


def logged(kind):
    return [r.kwargs["extra"]["data"] for r in system_log.records if r.message == kind]


SECRETS = {"trade_password": "pw-VALUE-1", "Password": "pw-VALUE-2", "access_token": "tok-VALUE-3",
           "refreshToken": "tok-VALUE-4", "tokens": ["tok-VALUE-5"]}
KEPT = {"investor_id": "投资者 7", "note": "password", "auth": "kept-VALUE", "n": 2 ** 99}


def test_logged_bodies_mask_secret_values_and_keep_every_other_byte(gateway, logs):
    session = GatewaySession("127.0.0.1", gateway.port, begin=b"\x0f")
    try:
        session.protocol_comfirm()
        session.protocol_auth()
        with pytest.raises(GatewayError):
            session.client_auth(auth_code=b"code-VALUE-6")
        session.request_json(meta={"service_name": "s"}, args={"login": dict(SECRETS, **KEPT)})
    finally:
        session.close()
    sent = [raw.decode("utf-8") for raw in gateway.frames]
    expected = []
    for text in sent:
        for value in ("pw-VALUE-1", "pw-VALUE-2", "tok-VALUE-3", "tok-VALUE-4"):
            text = text.replace('"%s"' % value, '"******"')
        text = text.replace('["tok-VALUE-5"]', '"******"')
        text = text.replace('"Y29kZS1WQUxVRS02"', '"******"')  # Base64 of the authorisation code
        expected.append(text)
    assert logged("gateway_send") == expected
    assert "投资者 7" in expected[-1] and '"auth":"kept-VALUE"' in expected[-1] and str(2 ** 99) in expected[-1]
    joined = "".join(logged("gateway_send") + logged("gateway_recv"))
    assert "VALUE-1" not in joined and "VALUE-5" not in joined and "Y29kZS1WQUxVRS02" not in joined
    assert logged("gateway_recv")[0] == '{"ok":true}'


@pytest.mark.parametrize("body, expected", [
    ({"a": 1}, ({"a": 1}, False)),
    ({"x": [{"PASSWORD": 1}]}, ({"x": [{"PASSWORD": "******"}]}, True)),
    ({"auth_code": None, "auth_codes": "k"}, ({"auth_code": "******", "auth_codes": "k"}, True)),
])
def test_mask_secrets_walks_nested_bodies(body, expected):
    assert mask_secrets(body) == expected


def test_a_closed_session_refuses_further_steps(gateway):
    session = GatewaySession("127.0.0.1", gateway.port, begin=b"\x0f")
    session.close()
    session.close()
    with pytest.raises(ConnectionError):
        session.protocol_comfirm()


@pytest.fixture
def raw_server():
    """A server that answers the first frame with the bytes in `reply` and then closes."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(1)
    state = {"reply": b""}

    def serve():
        conn, _ = sock.accept()
        with conn:
            conn.recv(4096)
            conn.sendall(state["reply"])

    threading.Thread(target=serve, daemon=True).start()
    yield sock.getsockname()[1], state
    sock.close()


@pytest.mark.parametrize("reply, error", [
    (b"", ConnectionError),
    (b"\x0f" + struct.pack("<I", 10) + b"{}", ConnectionError),
    (b"\x55" + struct.pack("<I", 2) + b"{}", GatewayError),
    (b"\x0f" + struct.pack("<I", 2 ** 31), GatewayError),
], ids=["closed", "cut-body", "wrong-magic", "oversized"])
def test_a_broken_stream_fails_and_closes_the_session(raw_server, reply, error):
    port, state = raw_server
    state["reply"] = reply
    session = GatewaySession("127.0.0.1", port, begin=b"\x0f", timeout=10)
    with pytest.raises(error):
        session.protocol_comfirm()
    assert session.closed
