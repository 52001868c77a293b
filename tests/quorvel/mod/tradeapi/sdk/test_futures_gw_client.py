"""quorvel.mod.tradeapi.sdk.futures_gw_client: construction, the whole login and the calls of one futures
account, over the data service, the published lists and a futures gateway on loopback."""
import binascii
import json
import threading

import pytest

import quorvel
from doubles.threads import GUARD, bounded
from doubles.futures_gateway import Account, PASSWORD_KEY, auth_reply, des_decrypt, routing
from quorvel.mod.tradeapi.sdk.client import GatewayError, GatewaySession, ReplyMeta
from quorvel.utils import logger as broker_logs
from quorvel.utils.exception import APIException
from support.data_service import Reply
from support.futures_broker import ACCOUNT, BROKER, EXP, PASSWORD, PLAIN_CODE, USER_ID


@pytest.fixture(autouse=True)
def clean_logs():
    for log in broker_logs.LOGGERS:
        log.clear()
    yield
    for log in broker_logs.LOGGERS:
        log.clear()


# ---- construction --------------------------------------------------------------------------------------

def test_the_constructor_keeps_the_password_only_protected_and_sets_everything_before_the_base(
        broker, futures_module, monkeypatch):
    seen = {}
    real_base = futures_module._GatewayClient

    class Watching(real_base):
        def __init__(self, *args):
            seen["state"] = dict(vars(self))
            seen["args"] = args
            real_base.__init__(self, *args)

    monkeypatch.setattr(futures_module, "_GatewayClient", Watching)
    client = futures_module.GatewayClient(BROKER["qsname"], ACCOUNT, PASSWORD)
    try:
        state = seen["state"]
        assert list(state) == ["broker_id", "account_id", "password", "logger", "system_info", "_investor_key",
                               "_channel_key", "_service_type"]
        assert state["_investor_key"] == 0 and state["_channel_key"] == "" and state["_service_type"] == 0
        assert state["logger"] is broker_logs.system_log
        assert state["system_info"] == futures_module.GatewayClient.get_system_info()
        assert seen["args"] == (None, None, None, client.password)
        assert isinstance(client.password, str) and client.password != PASSWORD
        assert des_decrypt(client.password, PASSWORD_KEY) == PASSWORD.encode("utf-8")
    finally:
        client.close()


def test_no_request_and_no_log_carries_the_plain_password(broker, make_client):
    make_client().call_rpc("query_asset")
    sent = b"".join(broker.gateway.frames)
    assert PASSWORD.encode() not in sent
    logged = repr([r for log in broker_logs.LOGGERS for r in log.records])
    assert PASSWORD not in logged


@pytest.mark.parametrize("password", ["", "1234567", "12345678", "密码-口令-很长很长的一段"])
def test_passwords_of_any_length_are_protected_and_accepted_by_the_gateway(broker, make_client, password):
    broker.account.password = password
    client = make_client(password=password)
    assert des_decrypt(client.password, PASSWORD_KEY) == password.encode("utf-8")
    assert client.make_return(*client.call_rpc("query_asset"))["success"] is True


# ---- the whole login -------------------------------------------------------------------------------------

@pytest.mark.parametrize("investor_key, channel_key, service_type", [
    (123456, "1234", 2 ** 23),
    (1000, "10", 1),
    (1990000, "19900", 2 ** 99),
])
def test_a_login_over_the_doubles_sets_the_routing_values_the_gateway_expects(
        broker, make_client, investor_key, channel_key, service_type):
    broker.account.investor_key = investor_key
    client = make_client()
    assert (client._investor_key, client._channel_key, client._service_type) == (investor_key, channel_key,
                                                                                  service_type)
    assert routing(investor_key) == (channel_key, service_type)
    meta, data = client.call_rpc("query_asset")
    assert client.make_return(meta, data) == {"success": True, "msg": "",
                                              "result": {"balance": 1000000.0, "available": 800000.0}}
    (call,) = broker.gateway.calls
    assert (call.channel_key, call.service_type, call.args) == (channel_key, service_type,
                                                                {"investor_key": investor_key})


def test_the_login_runs_its_steps_in_order_with_what_each_needs(broker, make_client):
    client = make_client()
    gateway = broker.gateway
    assert [b["op"] for b in gateway.bodies()] == ["protocol_confirm", "protocol_auth", "client_auth",
                                                   "client_login", "request"]
    (auth,) = gateway.bodies("client_auth")
    assert binascii.a2b_base64(auth["auth_code"]) == PLAIN_CODE
    assert gateway.bodies("client_login") == [{"op": "client_login", "user_id": USER_ID, "program": "quorvel"}]
    (login,) = gateway.bodies("request")
    assert login["meta"] == {"service_name": "rpc.account", "method_name": "login"}
    assert login["args"] == {"client_id": USER_ID, "qsid": BROKER["qsid"], "wtid": BROKER["wtid"], "login": {
        "investor_id": ACCOUNT, "trade_password": client.password,
        "collect_info": client.system_info["collect_info"], "client_info": client.system_info["client_info"],
        "is_auto_confirm": True}}
    assert list(login["args"]["login"]) == ["investor_id", "trade_password", "collect_info", "client_info",
                                            "is_auto_confirm"]
    (authorisation,) = broker.data_service.operation_requests("trade_api")
    assert authorisation.body == {"atype": "futures"}
    assert client.qsinfo == BROKER
    assert client.site == {"ip": "127.0.0.1", "port": gateway.port}
    assert broker_logs.user_log.messages("INFO") == ["登录券商[宏远期货]账号[880001]成功"]


def test_every_login_asks_again_for_authorisation_and_a_site_but_not_for_the_broker_list(broker, make_client):
    client = make_client()
    client.connect()
    make_client()
    assert len(broker.data_service.operation_requests("trade_api")) == 3
    assert len(broker.lists.requests_to("/futgwapi/api/trade/v1/trade/gateway/config")) == 3
    assert len(broker.lists.requests_to("/futures/ctp_address.xml")) == 1
    assert broker.gateway.wait_closed(1)  # connect closed the first session


def test_an_empty_authorisation_code_is_sent_as_it_is(broker, make_client):
    record = {"auth_code": "", "exp": EXP}
    broker.data_service.answer("trade_api", Reply.msgpack(
        {"data": binascii.hexlify(json.dumps(record).encode()).decode().upper()}))
    broker.gateway.auth_code = b""
    make_client()
    (auth,) = broker.gateway.bodies("client_auth")
    assert auth["auth_code"] == ""


def test_extra_session_keywords_reach_the_session(broker, make_client):
    client = make_client()
    session = client._make_session(timeout=7.5)
    try:
        assert isinstance(session, GatewaySession) and session.timeout == 7.5 and session.begin == b"\x0f"
    finally:
        session.close()


@pytest.mark.parametrize("keyword", ["ip", "port", "begin"])
def test_a_keyword_repeating_the_address_fails_before_any_session_exists(broker, make_client, keyword):
    client = make_client()
    connections = broker.gateway.connections
    client.qsinfo = client.site = None
    with pytest.raises(TypeError) as error:
        client._make_session(timeout=3, **{keyword: 1})
    assert str(error.value) == ("quorvel.mod.tradeapi.sdk.client.GatewaySession() got multiple values for keyword "
                                "argument '%s'" % keyword)
    assert broker.gateway.connections == connections
    assert client.qsinfo == BROKER and client.site["port"] == broker.gateway.port


# ---- the seven methods -------------------------------------------------------------------------------------

POSITIONS = [{"instrument_id": "rb2505", "direction": "long", "volume": 3},
             {"instrument_id": "ag2506", "direction": "short", "volume": 1}]
TRADES = [{"trade_id": "T1", "instrument_id": "rb2505", "price": 3550.0, "volume": 2}]
TRANSFERS = [{"serial": 1, "amount": 50000.0}, {"serial": 2, "amount": -2000.0}, {"serial": 3, "amount": 10.0}]


@pytest.fixture
def client(broker, make_client):
    broker.account.positions = POSITIONS
    broker.account.trades = TRADES
    broker.account.transfers = TRANSFERS
    return make_client()


def returns(client, answer):
    return [client.make_return(meta, data) for meta, data in answer]


def test_an_order_is_inserted_cancelled_once_and_listed(client, broker):
    order = {"instrument_id": "rb2505", "direction": "buy", "offset": "open", "price": 3550.0, "volume": 2}
    placed = client.make_return(*client.call_rpc("insert_order", order))
    assert placed == {"success": True, "msg": "", "result": {"order_id": 1}}
    cancelled = client.make_return(*client.call_rpc("cancel_order", {"order_id": 1}))
    assert cancelled == {"success": True, "msg": "", "result": {"order_id": 1, "status": "cancelled"}}
    again = client.make_return(*client.call_rpc("cancel_order", {"order_id": 1}))
    assert again == {"success": False, "msg": "委托不存在", "result": None}
    listed = returns(client, client.call_rpc("query_order", stream=True))
    assert listed == [{"success": True, "msg": "", "result": dict(order, order_id=1, status="cancelled")}]
    assert [c.method_name for c in broker.gateway.calls] == ["insert_order", "cancel_order", "cancel_order",
                                                             "query_order"]
    assert all(c.service_name == "rpc.trader.futures" for c in broker.gateway.calls)


@pytest.mark.parametrize("method, rows", [("query_position", POSITIONS), ("query_trade", TRADES),
                                          ("query_transfer_serial", TRANSFERS)])
def test_streamed_queries_give_one_pair_per_row_in_order(client, method, rows):
    answer = client.call_rpc(method, stream=True)
    pairs = list(answer)
    assert all(isinstance(meta, ReplyMeta) for meta, _ in pairs)
    assert returns(client, pairs) == [{"success": True, "msg": "", "result": row} for row in rows]


@pytest.mark.parametrize("method", ["query_position", "query_trade", "query_order", "query_transfer_serial"])
def test_an_empty_stream_is_one_part_saying_so(broker, make_client, method):
    client = make_client()
    assert returns(client, client.call_rpc(method, stream=True)) == [
        {"success": False, "msg": "结果为空", "result": None}]


@pytest.mark.parametrize("method, stream", [("insert_order", True), ("query_asset", True), ("cancel_order", True),
                                            ("query_position", False), ("query_trade", False)])
def test_a_method_called_the_wrong_way_is_refused_by_the_gateway(client, method, stream):
    answer = client.call_rpc(method, {}, stream)
    pairs = list(answer) if stream else [answer]
    assert returns(client, pairs) == [{"success": False, "msg": "调用方式不符", "result": None}]


def test_call_arguments_start_with_the_investor_key_and_leave_the_callers_alone(client, broker):
    args = {"investor_key": 5, "order_id": 9}
    client.call_rpc("cancel_order", args)
    assert args == {"investor_key": 5, "order_id": 9}
    client.call_rpc("query_asset")
    client.call_rpc("query_asset")
    sent = [c.args for c in broker.gateway.calls]
    assert sent == [{"investor_key": 5, "order_id": 9}, {"investor_key": 123456}, {"investor_key": 123456}]
    assert list(sent[0]) == ["investor_key", "order_id"]


def test_call_rpc_hands_its_values_to_the_base_call_unchanged(client, monkeypatch):
    seen = []
    monkeypatch.setattr(client, "call_rpc_json", lambda *a, **k: seen.append((a, k)) or "answer")
    assert client.call_rpc("query_trade", {"x": 1}, True, "rpc.other") == "answer"
    assert client.call_rpc("query_asset") == "answer"
    assert seen == [
        (("rpc.other", "query_trade", {"investor_key": 123456, "x": 1}),
         {"stream": True, "channel_key": "1234", "service_type": 2 ** 23}),
        (("rpc.trader.futures", "query_asset", {"investor_key": 123456}),
         {"stream": False, "channel_key": "1234", "service_type": 2 ** 23}),
    ]


def test_every_wait_of_the_session_is_bounded_by_the_request_timeout(broker, make_client, futures_module,
                                                                     monkeypatch):
    assert futures_module.GatewayClient.request_timeout == 60
    assert make_client().session.timeout == 60
    monkeypatch.setattr(futures_module.GatewayClient, "request_timeout", 2.5)
    assert make_client().session.timeout == 2.5


@pytest.mark.parametrize("stream", [False, True])
def test_a_call_without_an_answer_in_time_fails_and_closes_the_session(broker, make_client, futures_module,
                                                                       monkeypatch, stream):
    release = threading.Event()
    method = "query_trade" if stream else "query_asset"
    broker.gateway.script(method, lambda fields: release.wait(GUARD) and [])
    monkeypatch.setattr(futures_module.GatewayClient, "request_timeout", 0.3)
    client = make_client()
    try:
        with pytest.raises(TimeoutError) as late:
            bounded(client.call_rpc, method, {}, stream)
    finally:
        release.set()
    assert str(late.value) == "请求超时: %s, 0.3 秒内未收到应答" % method
    assert isinstance(late.value.__cause__, TimeoutError) and late.value.__suppress_context__
    assert client.session.closed and broker.gateway.wait_closed(1)
    # A late answer is never read as the next call's: the next call fails at once.
    with pytest.raises(ConnectionError, match="gateway session is closed"):
        bounded(client.call_rpc, "query_asset")
    assert len(broker.gateway.calls_of(method)) == 1


# ---- make_return -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("meta, expected", [
    (ReplyMeta(0, b""), {"success": True, "msg": ""}),
    (ReplyMeta(3, "资金不足".encode("utf-8")), {"success": False, "msg": "资金不足"}),
    (ReplyMeta(0, b"ok"), {"success": True, "msg": "ok"}),
    (ReplyMeta(4, b"\xc4\xe3\xba\xc3 bad"), {"success": False, "msg": "\ufffd\ufffd\ufffd bad"}),
], ids=["ok", "error", "ok-with-text", "not-utf8"])
def test_make_return_builds_the_three_keys(client, meta, expected):
    result = object()
    out = client.make_return(meta, result)
    assert list(out) == ["success", "msg", "result"]
    assert out["result"] is result and {k: out[k] for k in ("success", "msg")} == expected


# ---- failures ---------------------------------------------------------------------------------------------

def login_values(client):
    return client._investor_key, client._channel_key, client._service_type


def test_a_refused_login_fails_keeps_the_login_values_and_closes_the_session(broker, make_client):
    client = make_client()
    before = login_values(client)
    broker.account.investor_key = 654321
    broker.gateway.login_reply = (1001, "账号或密码错误".encode("utf-8"))
    with pytest.raises(ValueError, match="^登录失败: 账号或密码错误$"):
        client.connect()
    assert login_values(client) == before
    assert broker.gateway.wait_closed(2)


def test_a_refusal_in_bytes_that_are_not_utf8_still_reads(broker, make_client):
    broker.gateway.login_reply = (1, b"\xb5\xc7 x")
    with pytest.raises(ValueError) as error:
        make_client()
    assert str(error.value) == "登录失败: \ufffd\ufffd x"


def test_a_wrong_password_is_refused_by_the_gateway(broker, make_client):
    with pytest.raises(ValueError, match="^登录失败: 账号或密码错误$"):
        make_client(password=PASSWORD + "x")


def test_an_investor_key_below_1000_fails_and_changes_no_login_value(broker, make_client):
    client = make_client()
    before = login_values(client)
    broker.account.investor_key = 999
    with pytest.raises(ValueError):
        client.connect()
    assert login_values(client) == before == (123456, "1234", 2 ** 23)
    assert broker.gateway.wait_closed(2)


def test_a_refused_authorisation_code_closes_the_half_built_session(broker, make_client):
    # A code that decrypts cleanly but is not the one the gateway issued.
    broker.data_service.answer("trade_api", Reply.msgpack(auth_reply(USER_ID, EXP, quorvel.__version__,
                                                                      b"other-code")))
    with pytest.raises(GatewayError):
        make_client()
    assert broker.gateway.connections == 1
    assert broker.gateway.wait_closed(1)
    assert broker.gateway.bodies("client_login") == []


def test_a_failing_step_after_the_site_keeps_qsinfo_and_site(broker, make_client):
    client = make_client()
    broker.gateway.login_reply = (2, b"no")
    client.qsinfo = client.site = None
    with pytest.raises(ValueError):
        client.connect()
    assert client.qsinfo == BROKER and client.site == {"ip": "127.0.0.1", "port": broker.gateway.port}


@pytest.mark.parametrize("reply, error", [
    ({"data": binascii.hexlify(b'{"auth_code": "", "exp": "1"}').decode()}, binascii.Error),   # lower case
    ({"data": binascii.hexlify(b"\xff\xfe").decode().upper()}, UnicodeDecodeError),
    ({"data": binascii.hexlify(b"not json").decode().upper()}, ValueError),
    ({"data": binascii.hexlify(b'{"exp": "1"}').decode().upper()}, KeyError),
    ({"data": binascii.hexlify(b'{"auth_code": ""}').decode().upper()}, KeyError),
    ({"nodata": 1}, KeyError),
], ids=["lower-case-hex", "not-utf8", "not-json", "no-auth-code", "no-exp", "no-data"])
def test_a_bad_authorisation_fails_before_any_site_lookup(broker, futures_module, reply, error):
    broker.data_service.answer("trade_api", Reply.msgpack(reply))
    with pytest.raises(error):
        futures_module.GatewayClient(BROKER["qsname"], ACCOUNT, PASSWORD)
    assert broker.lists.requests == [] and broker.gateway.connections == 0


def test_a_data_service_failure_propagates_before_any_site_lookup(broker, futures_module):
    broker.data_service.answer("trade_api", Reply.error(500, "维护中"))
    with pytest.raises(APIException):
        futures_module.GatewayClient(BROKER["qsname"], ACCOUNT, PASSWORD)
    assert broker.lists.requests == []


def test_an_expiry_that_is_not_text_fails_with_a_type_error_and_closes_the_session(broker, futures_module):
    record = json.dumps({"auth_code": "abc", "exp": 20261231}).encode()
    broker.data_service.answer("trade_api", Reply.msgpack({"data": binascii.hexlify(record).decode().upper()}))
    with pytest.raises(TypeError):
        futures_module.GatewayClient(BROKER["qsname"], ACCOUNT, PASSWORD)
    assert broker.gateway.connections == 1 and broker.gateway.wait_closed(1)


def test_an_unknown_broker_name_fails_before_any_session(broker, futures_module):
    with pytest.raises(ValueError, match="^未匹配到支持的券商: 东海$"):
        futures_module.GatewayClient("东海", ACCOUNT, PASSWORD)
    assert broker.gateway.connections == 0


def test_an_account_the_gateway_does_not_know_is_refused(broker, make_client):
    broker.gateway.accounts["990002"] = Account("pw", 223344)
    client = make_client(account_id="990002", password="pw")
    assert client._investor_key == 223344
    with pytest.raises(ValueError, match="^登录失败: 账号或密码错误$"):
        make_client(account_id="000000")
