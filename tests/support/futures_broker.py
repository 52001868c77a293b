"""Fixtures of the gateway client tests: the published lists and a futures gateway on loopback, and a whole broker
set up for one account (data service, lists and gateway agreeing)."""
import collections

import pytest

import quorvel
from doubles.futures_gateway import Account, FuturesGateway, GatewayLists, auth_reply, broker_xml, site_reply
from support.data_service import Reply

USER_ID = "u-1207"
EXP = "20261231235959"
PLAIN_CODE = b"gw-auth-7Hq2"
PASSWORD = "s3cret-Pw"
ACCOUNT = "880001"
BROKER = {"qsname": "宏远期货", "qsid": "1030", "wtid": "71", "area": "华东"}
OTHER_BROKER = {"qsname": "北辰期货", "qsid": "2044", "wtid": "9"}


@pytest.fixture(scope="session")
def lists_server():
    server = GatewayLists()
    yield server
    server.stop()


@pytest.fixture
def futures_module():
    from quorvel.mod.tradeapi.sdk import futures_gw_client
    return futures_gw_client


@pytest.fixture
def lists(lists_server, futures_module, monkeypatch):
    """The list server with no scripts; the client class points at it and its broker cache starts empty."""
    lists_server.reset()
    cls = futures_module.GatewayClient
    monkeypatch.setattr(cls, "qs_info_url", lists_server.info_url)
    monkeypatch.setattr(cls, "qs_site_url", lists_server.site_url)
    monkeypatch.setattr(cls, "_qs_info", {})
    yield lists_server
    lists_server.reset()


@pytest.fixture
def gateway():
    server = FuturesGateway()
    yield server
    server.stop()


Broker = collections.namedtuple("Broker", "module lists gateway data_service account")


@pytest.fixture
def broker(futures_module, lists, gateway, signed_in_tv_api, data_service, monkeypatch):
    """One broker whose list entry, site and gateway agree with an authorisation the data service hands out for
    USER_ID; one account ACCOUNT with PASSWORD and investor key 123456 (tests may change it)."""
    monkeypatch.setattr(futures_module, "get_user_id", lambda: USER_ID)
    data_service.answer("trade_api", Reply.msgpack(auth_reply(USER_ID, EXP, quorvel.__version__, PLAIN_CODE)))
    lists.answer_brokers(broker_xml(BROKER, OTHER_BROKER))
    lists.answer_sites(BROKER["qsid"], site_reply([{"ip": "127.0.0.1", "port": gateway.port}]))
    gateway.user_id, gateway.auth_code = USER_ID, PLAIN_CODE
    gateway.qsid, gateway.wtid = BROKER["qsid"], BROKER["wtid"]
    account = Account(PASSWORD, 123456, asset={"balance": 1000000.0, "available": 800000.0})
    gateway.accounts[ACCOUNT] = account
    return Broker(futures_module, lists, gateway, data_service, account)


@pytest.fixture
def make_client(broker):
    """Builds futures clients for the broker's account (or others); closes their sessions at the end."""
    made = []

    def make(broker_id=BROKER["qsname"], account_id=ACCOUNT, password=PASSWORD):
        client = broker.module.GatewayClient(broker_id, account_id, password)
        made.append(client)
        return client

    yield make
    for client in made:
        client.close()
