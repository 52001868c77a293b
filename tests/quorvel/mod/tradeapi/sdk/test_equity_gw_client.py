"""quorvel.mod.tradeapi.sdk.equity_gw_client: the stock-side gateway client and its session on the local machine.

The session class the module calls is wrapped so that the address the client asks for is recorded and the
connection goes to a gateway double on a free loopback port instead of the fixed one."""
import socket

import pytest

from doubles.futures_gateway import FuturesGateway
from quorvel.mod.tradeapi.sdk import client as sdk
from quorvel.mod.tradeapi.sdk import equity_gw_client as equity

USER = "stock-user"


@pytest.fixture
def local_gateway(monkeypatch):
    gateway = FuturesGateway(begin=sdk.DEFAULT_BEGIN, require_auth_code=False)
    gateway.user_id = USER
    gateway.opened = []

    def session(*args, **kwargs):
        gateway.opened.append((args, dict(kwargs)))
        return sdk.GatewaySession("127.0.0.1", gateway.port, **kwargs)

    monkeypatch.setattr(equity, "GatewaySession", session)
    monkeypatch.setattr(equity, "get_user_id", lambda: USER)
    yield gateway
    gateway.stop()


@pytest.fixture
def clients():
    made = []
    yield made
    for client in made:
        client.close()


def test_the_account_is_set_before_the_base_which_gets_four_nones(local_gateway, clients, monkeypatch):
    seen = {}
    real_base = equity._GatewayClient

    class Watching(real_base):
        def __init__(self, *args):
            seen["state"], seen["args"] = dict(vars(self)), args
            real_base.__init__(self, *args)

    monkeypatch.setattr(equity, "_GatewayClient", Watching)
    client = equity.GatewayClient("A-001")
    clients.append(client)
    assert seen == {"state": {"account_id": "A-001"}, "args": (None, None, None, None)}
    assert client.account_id == "A-001"


def test_the_session_targets_the_local_gateway_and_identifies_the_user(local_gateway, clients):
    client = equity.GatewayClient(12345)
    clients.append(client)
    assert local_gateway.opened == [(("127.0.0.1", 9999), {})]
    assert isinstance(client.session, sdk.GatewaySession)
    assert local_gateway.bodies() == [
        {"op": "protocol_confirm"}, {"op": "protocol_auth"}, {"op": "client_auth", "auth_code": None},
        {"op": "client_login", "user_id": USER, "program": "quorvel"}]


def test_extra_keywords_reach_the_session_unchanged(local_gateway, clients):
    client = equity.GatewayClient("A-002")
    clients.append(client)
    options = {"timeout": 4.5}
    session = client._make_session(**options)
    try:
        assert local_gateway.opened[-1] == (("127.0.0.1", 9999), {"timeout": 4.5})
        assert session.timeout == 4.5 and options == {"timeout": 4.5}
    finally:
        session.close()


@pytest.mark.parametrize("keyword", ["ip", "port"])
def test_a_keyword_repeating_the_address_is_refused_before_any_session(keyword, monkeypatch):
    monkeypatch.setattr(equity, "get_user_id", lambda: USER)
    client = equity.GatewayClient.__new__(equity.GatewayClient)
    with pytest.raises(TypeError, match=r"^GatewaySession.__init__\(\) got multiple values for argument '%s'$"
                       % keyword):
        client._make_session(**{keyword: 1})


def test_a_refused_client_login_propagates_after_the_earlier_steps_and_closes_the_session(local_gateway):
    local_gateway.user_id = "somebody-else"
    with pytest.raises(sdk.GatewayError, match="client refused"):
        equity.GatewayClient("A-003")
    assert [b["op"] for b in local_gateway.bodies()] == ["protocol_confirm", "protocol_auth", "client_auth",
                                                         "client_login"]
    assert local_gateway.wait_closed(1)


def test_a_failing_user_id_propagates_and_closes_the_session(local_gateway, monkeypatch):
    def no_user():
        raise KeyError("no user")

    monkeypatch.setattr(equity, "get_user_id", no_user)
    with pytest.raises(KeyError, match="no user"):
        equity.GatewayClient("A-004")
    assert local_gateway.wait_closed(1)


def test_a_refused_connection_propagates_from_the_session(monkeypatch):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        free_port = probe.getsockname()[1]
    monkeypatch.setattr(equity, "GatewaySession", lambda *a, **k: sdk.GatewaySession("127.0.0.1", free_port, **k))
    with pytest.raises(ConnectionRefusedError):
        equity.GatewayClient("A-005")
