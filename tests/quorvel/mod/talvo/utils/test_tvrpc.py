"""quorvel.mod.talvo.utils.tvrpc: the data-service client, against the loopback double in tests/support."""
import base64
import copy
import datetime
import decimal
import json
import os
import pickle
import socket
import stat
import time
import zlib

import msgpack
import numpy as np
import pandas as pd
import pytest
import requests

from quorvel.mod.talvo.utils import tvrpc
from quorvel.utils.exception import APIException
from support import reply_peak
from support.data_service import Reply, token_reply

TABLE = [
    ("api_usage", 10), ("instruments", 10), ("trading_dates", 10), ("extra_h5_store", 10),
    ("vaultra_request", 10), ("data_array", 10), ("all_api", 30), ("run_api", 30), ("trade_api", 30),
    ("upload_file", 30), ("download_file", 30), ("get_fundamentals", 60),
]


@pytest.fixture
def sent(monkeypatch):
    """Spy on the HTTP calls the client makes (the real calls still go out): a list of (kind, kwargs)."""
    calls = []
    real_request, real_post = requests.request, requests.post

    def request(*args, **kwargs):
        calls.append(("request", kwargs))
        return real_request(*args, **kwargs)

    def post(*args, **kwargs):
        calls.append(("post", kwargs))
        return real_post(*args, **kwargs)

    monkeypatch.setattr(requests, "request", request)
    monkeypatch.setattr(requests, "post", post)
    return calls


# ---- the operation table and the request as the service sees it ------------------------------------------

def test_the_table_lists_every_operation_in_order_with_its_path_and_time_out():
    table = tvrpc.APIClient.request_methods
    assert list(table) == [name for name, _ in TABLE]
    for name, timeout in TABLE:
        row = dict(table[name])
        assert row.pop("_method") == "POST" and row.pop("_path") == "api/sdk_" + name
        assert row.pop("_timeout", 10) == timeout and row == {}


@pytest.mark.parametrize("operation, timeout", TABLE)
def test_each_operation_posts_to_its_path_with_its_time_out(signed_in_tv_api, data_service, sent, operation,
                                                             timeout):
    data_service.answer(operation, Reply.msgpack({"ok": operation}))
    assert getattr(signed_in_tv_api, operation)(mod="x") == {"ok": operation}
    (seen,) = data_service.operation_requests(operation)
    assert seen.body == {"mod": "x"}
    assert [kwargs["timeout"] for kind, kwargs in sent if kind == "request"] == [timeout]


def test_headers_url_and_body_as_the_service_saw_them(signed_in_tv_api, data_service):
    data_service.answer("instruments", Reply.msgpack([1]))
    signed_in_tv_api.instruments(mod="stock", when=datetime.date(2024, 1, 2), _headers={"X-Trace": "7"})
    (seen,) = data_service.operation_requests("instruments")
    ours = [(k, v) for k, v in seen.headers if k.lower() in
            ("serialize-type", "x-consumer-sdk-version", "authorization", "x-trace")]
    assert ours == [("serialize-type", "0"), ("x-consumer-sdk-version", "0.1.0"),
                    ("Authorization", "Bearer refresh-token"), ("X-Trace", "7")]
    assert seen.body == {"mod": "stock", "when": datetime.date(2024, 1, 2)}


def test_call_time_keywords_replace_the_row_and_are_not_sent(signed_in_tv_api, data_service):
    data_service.answer("other", Reply.msgpack("fine"))
    assert signed_in_tv_api.instruments(_path="api/sdk_other", _headers={"serialize-type": "1"}, a=1) == "fine"
    (seen,) = data_service.operation_requests("other")
    assert seen.body == {"a": 1} and dict(seen.headers)["serialize-type"] == "1"


def test_a_positional_argument_fails_and_sends_nothing(signed_in_tv_api, data_service):
    with pytest.raises(TypeError, match="multiple values for argument '_method'"):
        signed_in_tv_api.instruments("stock")
    assert data_service.requests == []


def test_urls_are_the_base_followed_directly_by_the_path(make_client):
    assert make_client(base_url="http://h/sdk")._compose_url("login") == "http://h/sdklogin"
    for empty in ("", None):
        assert make_client(base_url=empty).base_url == tvrpc.APIClient.base_url


# ---- operation lookup -------------------------------------------------------------------------------------

def test_an_unknown_operation_raises_the_service_error_also_through_hasattr(make_client):
    client = make_client()
    with pytest.raises(APIException, match=r"^该方法\(nope\)暂不支持\.$"):
        client.nope
    with pytest.raises(APIException):
        hasattr(client, "nope")


def test_special_names_are_missing_attributes_so_copy_and_pickle_work(make_client):
    client = make_client()
    assert not hasattr(client, "__deepcopy_hook__")
    assert copy.copy(client).__dict__ == client.__dict__
    assert copy.deepcopy(client).__dict__ == client.__dict__
    assert pickle.loads(pickle.dumps(client)).__dict__ == client.__dict__


def test_each_lookup_makes_a_new_callable_and_leaves_the_table_alone(make_client):
    client = make_client()
    first = client.trade_api
    first.keywords["_path"] = "changed"
    assert client.trade_api.keywords == {"_method": "POST", "_path": "api/sdk_trade_api", "_timeout": 30}


# ---- tokens -----------------------------------------------------------------------------------------------

def test_without_an_auth_file_an_operation_fails_before_anything_is_sent(tv_api, data_service):
    with pytest.raises(APIException, match="^账号未登录, 请先登录!$"):
        tv_api.instruments(mod="stock")
    assert data_service.requests == []


def test_an_empty_auth_file_is_presented_and_its_refusal_reported(make_client, client_folders, data_service):
    client_folders.root.mkdir(parents=True)
    (client_folders.root / "auth").write_text("")
    client = make_client()
    assert client._refresh_token == ""
    data_service.answer_tokens(token_reply(code=401))
    with pytest.raises(APIException, match="^账号认证失败, 请重新登录!$"):
        client.instruments(mod="stock")
    assert [r.body for r in data_service.requests] == [{"passport": "", "action": "refresh"}]
    assert client._refresh_token == ""


def test_a_refused_refresh_changes_nothing_and_the_next_call_asks_again(signed_in_tv_api, data_service):
    data_service.answer_tokens(token_reply(code=500))
    with pytest.raises(APIException, match="账号认证失败"):
        signed_in_tv_api.instruments()
    assert signed_in_tv_api._refresh_token == "login-token"
    data_service.answer("instruments", Reply.msgpack(1))
    assert signed_in_tv_api.instruments() == 1
    assert [r.body["passport"] for r in data_service.token_requests()] == ["login-token", "login-token"]


def test_one_refresh_serves_many_operations(signed_in_tv_api, data_service):
    data_service.answer("instruments", Reply.msgpack(1))
    for _ in range(5):
        signed_in_tv_api.instruments()
    assert [r.path for r in data_service.requests] == ["login"] + ["api/sdk_instruments"] * 5
    assert signed_in_tv_api._refresh_token == "refresh-token"


def test_the_token_lapses_when_the_clock_moves_past_two_hours(signed_in_tv_api, data_service, monkeypatch):
    data_service.answer("instruments", Reply.msgpack(1))
    now = [1000.0]
    monkeypatch.setattr(time, "monotonic", lambda: now[0])
    signed_in_tv_api.instruments()
    now[0] += 7199
    signed_in_tv_api.instruments()
    assert len(data_service.token_requests()) == 1
    now[0] += 2
    signed_in_tv_api.instruments()
    # The second refresh presents the bearer token the first one gave.
    assert [r.body["passport"] for r in data_service.token_requests()] == ["login-token", "refresh-token"]


def test_logout_signs_out_and_removes_the_auth_file(signed_in_tv_api, data_service, client_folders):
    data_service.answer("instruments", Reply.msgpack(1))
    signed_in_tv_api.instruments()
    assert signed_in_tv_api.logout() is None
    assert not (client_folders.root / "auth").exists() and signed_in_tv_api._refresh_token is None
    with pytest.raises(APIException, match="账号未登录"):
        signed_in_tv_api.instruments()
    assert signed_in_tv_api.logout() is False


@pytest.mark.parametrize("reply, message", [
    (token_reply(code=403, message="meta says no", data="data says no"), "data says no"),
    (token_reply(code=403, message="meta says no", data=""), "meta says no"),
    (token_reply(code=403, message="meta says no", data=None), "meta says no"),
])
def test_a_refused_login_reports_data_else_the_meta_message_and_changes_nothing(make_client, data_service,
                                                                                client_folders, reply, message):
    client = make_client()
    data_service.answer_tokens(reply)
    with pytest.raises(APIException) as raised:
        client.login("user", "pw")
    assert raised.value.error == message
    assert client._refresh_token is None and not client_folders.root.exists()


def test_login_sends_the_pickled_pair_and_saves_the_token_owner_only(make_client, data_service, client_folders):
    client = make_client()
    data_service.answer_tokens(token_reply(token="tok-1", notice="维护通知"))
    assert client.login("user", "pw") is True
    (seen,) = data_service.requests
    assert list(seen.body) == ["passport", "action"] and seen.body["action"] == "login"
    assert pickle.loads(base64.b64decode(seen.body["passport"])) == ("user", "pw")
    assert not any(k.lower() in ("authorization", "serialize-type") for k, _ in seen.headers)
    # ROOT_PATH did not exist: it is created, and both files are private.
    for name, text in (("auth", "tok-1"), ("notice", "维护通知")):
        path = client_folders.root / name
        assert path.read_text() == text
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert client._refresh_token == "tok-1"
    assert sorted(os.listdir(client_folders.root)) == ["auth", "notice"]


def test_login_makes_an_existing_world_readable_auth_file_private(make_client, data_service, client_folders):
    client_folders.root.mkdir(parents=True)
    auth = client_folders.root / "auth"
    auth.write_text("old")
    auth.chmod(0o644)
    make_client().login("u", "p")
    assert auth.read_text() == "login-token" and stat.S_IMODE(auth.stat().st_mode) == 0o600


@pytest.mark.parametrize("data, notice_after", [
    ({"token": "t"}, "earlier"),
    ({"token": "t", "notice": None}, "earlier"),
    ({"token": "t", "notice": ""}, ""),
])
def test_a_notice_is_written_only_when_the_reply_carries_one(make_client, data_service, client_folders, data,
                                                           notice_after):
    client_folders.root.mkdir(parents=True)
    (client_folders.root / "notice").write_text("earlier")
    data_service.answer_tokens(token_reply(data=data))
    make_client().login("u", "p")
    assert (client_folders.root / "notice").read_text() == notice_after


def test_a_login_whose_auth_file_cannot_be_written_commits_nothing(make_client, data_service, client_folders):
    client_folders.root.parent.mkdir(parents=True)
    client_folders.root.write_text("a file where the folder belongs")
    client = make_client()
    client._refresh_token = "earlier"
    with pytest.raises(FileExistsError):
        client.login("u", "p")
    assert client._refresh_token == "earlier"


def test_a_login_drops_the_cached_bearer_token(signed_in_tv_api, data_service):
    data_service.answer("instruments", Reply.msgpack(1))
    signed_in_tv_api.instruments()
    data_service.answer_tokens(token_reply(token="second-login"), token_reply(token="second-bearer"))
    signed_in_tv_api.login("other", "pw")
    signed_in_tv_api.instruments()
    assert data_service.token_requests()[-1].body == {"passport": "second-login", "action": "refresh"}
    assert dict(data_service.operation_requests("instruments")[-1].headers)["Authorization"] == \
        "Bearer second-bearer"


def test_a_token_request_times_out_after_ten_seconds_and_changes_nothing(make_client, data_service, monkeypatch,
                                                                         client_folders):
    timeouts = []
    real_post = requests.post

    def post(*args, **kwargs):
        timeouts.append(kwargs["timeout"])
        kwargs["timeout"] = 0.2  # the stall below outlasts it
        return real_post(*args, **kwargs)

    monkeypatch.setattr(requests, "post", post)
    client = make_client()
    data_service.answer_tokens(Reply.stall(1.0, then=Reply(200, json.dumps(token_reply()).encode())))
    with pytest.raises(requests.exceptions.ReadTimeout):
        client.login("u", "p")
    assert timeouts == [10]
    assert client._refresh_token is None and not client_folders.root.exists()


# ---- read time-outs ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("budget, attempts", [(0, 1), (1, 2), (3, 4)])
def test_read_time_outs_are_tried_again_within_the_budget(signed_in_tv_api, data_service, budget, attempts):
    data_service.answer("instruments", Reply.stall(0.5))
    with pytest.raises(requests.exceptions.ReadTimeout):
        signed_in_tv_api.instruments(_timeout=0.1, _timeout_retry=budget)
    assert len(data_service.operation_requests("instruments")) == attempts


def test_a_stall_then_an_answer_is_returned(signed_in_tv_api, data_service):
    data_service.answer("instruments", Reply.stall(0.5), Reply.msgpack("late but there"))
    assert signed_in_tv_api.instruments(_timeout=0.1) == "late but there"


def test_a_refused_connection_is_not_tried_again(signed_in_tv_api, sent):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    signed_in_tv_api._get_token()  # cached, so only the operation goes to the closed port
    sent.clear()
    signed_in_tv_api.base_url = "http://127.0.0.1:%d/sdk/" % port
    with pytest.raises(requests.exceptions.ConnectionError):
        signed_in_tv_api.instruments(_timeout_retry=3)
    assert [kind for kind, _ in sent] == ["request"]


# ---- replies ----------------------------------------------------------------------------------------------

def test_msgpack_replies_keep_integer_keys_and_texts(signed_in_tv_api, data_service):
    data_service.answer("instruments", Reply.msgpack({1: "一", "b": [1.5, None, b"raw"]}))
    assert signed_in_tv_api.instruments() == {1: "一", "b": [1.5, None, b"raw"]}


def test_a_pickled_frame_with_the_common_column_kinds_comes_back_equal(signed_in_tv_api, data_service):
    index = pd.date_range("2024-01-01", periods=3, name="date")
    frame = pd.DataFrame({
        "close": [1.5, 2.5, np.nan], "volume": np.array([1, 2, 3], dtype="int64"), "code": ["a", "b", "c"],
        "kind": pd.Categorical(["x", "y", "x"]), "listed": index.tz_localize("UTC"),
        "gap": pd.to_timedelta([1, 2, 3], unit="s"), "halted": [True, False, True],
        "shares": pd.array([1, None, 3], dtype="Int64"),
    }, index=index)
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        data_service.answer("data_array", Reply.pickle(frame, protocol=protocol))
        pd.testing.assert_frame_equal(signed_in_tv_api.data_array(), frame)


@pytest.mark.parametrize("value", [
    {"d": datetime.date(2024, 1, 2), "t": datetime.datetime(2024, 1, 2, 9, 30), "x": decimal.Decimal("1.25")},
    {1, 2}, frozenset({"a"}), bytearray(b"\x00\x01"), np.float64(1.5), np.int32(7), np.dtype("<M8[ns]"),
    pd.Timestamp("2024-01-02 09:30"), pd.Series([1.0], index=pd.MultiIndex.from_tuples([("a", 1)])),
])
def test_admitted_values_come_back_through_every_protocol(signed_in_tv_api, data_service, value):
    for protocol in range(0, pickle.HIGHEST_PROTOCOL + 1):
        data_service.answer("data_array", Reply.pickle(value, protocol=protocol))
        got = signed_in_tv_api.data_array()
        if isinstance(value, pd.Series):
            pd.testing.assert_series_equal(got, value)
        else:
            assert got == value and type(got) is type(value)


def test_numpy_1_names_are_admitted(signed_in_tv_api, data_service):
    array = np.arange(4.0)
    payload = pickle.dumps(array, protocol=2).replace(b"numpy._core.multiarray", b"numpy.core.multiarray")
    assert b"numpy.core.multiarray" in payload
    data_service.answer("data_array", Reply.payload(payload))
    np.testing.assert_array_equal(signed_in_tv_api.data_array(), array)


class RunsACommand:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, ("touch " + self.marker,))


@pytest.mark.parametrize("where", ["payload", "envelope"])
def test_a_reply_whose_pickle_would_run_a_command_is_refused_before_it_runs(signed_in_tv_api, data_service,
                                                                           tmp_path, where):
    marker = tmp_path / "ran"
    hostile = pickle.dumps(RunsACommand(str(marker)))
    data_service.answer("instruments", Reply.payload(hostile) if where == "payload" else Reply(200, hostile))
    with pytest.raises(pickle.UnpicklingError, match=r"global 'posix\.system' is not admitted"):
        signed_in_tv_api.instruments()
    assert not marker.exists()


@pytest.mark.parametrize("module, name", [("builtins", "eval"), ("builtins", "getattr"), ("subprocess", "Popen"),
                                          ("__builtin__", "eval"), ("numpy", "load")])
def test_other_globals_are_refused_by_name(signed_in_tv_api, data_service, module, name):
    crafted = b"\x80\x02c" + module.encode() + b"\n" + name.encode() + b"\n)R."
    data_service.answer("instruments", Reply.payload(crafted))
    with pytest.raises(pickle.UnpicklingError, match="is not admitted"):
        signed_in_tv_api.instruments()


@pytest.mark.parametrize("reply, expected", [
    (Reply.error(500, "服务器错误"), "服务器错误"),
    (Reply.error(404, b""), ""),
    (Reply.error(502, b"bad \xff\xfe gateway"), "bad \ufffd\ufffd gateway"),
])
def test_an_error_status_raises_the_body_as_text(signed_in_tv_api, data_service, reply, expected):
    data_service.answer("instruments", reply)
    with pytest.raises(APIException) as raised:
        signed_in_tv_api.instruments()
    assert raised.value.error == expected


def test_a_body_that_is_not_a_pickled_zlib_stream_fails_with_that_error(signed_in_tv_api, data_service):
    data_service.answer("instruments", Reply(200, pickle.dumps(b"not zlib")))
    with pytest.raises(Exception, match="Error -3"):
        signed_in_tv_api.instruments()


# ---- the size of a reply ----------------------------------------------------------------------------------

def test_replies_inflate_to_at_most_512_mib_by_default():
    assert tvrpc.APIClient.max_reply_size == 512 * 1024 * 1024


def test_a_reply_up_to_the_limit_is_read_and_one_byte_more_is_refused_naming_the_operation(
        signed_in_tv_api, data_service, monkeypatch):
    payload = msgpack.packb({"rows": "x" * 4000})
    data_service.answer("data_array", Reply.payload(payload))
    monkeypatch.setattr(signed_in_tv_api, "max_reply_size", len(payload))
    assert signed_in_tv_api.data_array() == {"rows": "x" * 4000}
    monkeypatch.setattr(signed_in_tv_api, "max_reply_size", len(payload) - 1)
    with pytest.raises(APIException) as raised:
        signed_in_tv_api.data_array()
    assert raised.value.error == (
        "the reply of 'data_array' inflates to more than %d bytes, the most this client accepts (max_reply_size)"
        % (len(payload) - 1))


def test_a_large_reply_is_refused_before_it_is_inflated_past_the_limit(signed_in_tv_api, data_service,
                                                                        monkeypatch):
    # 64 MiB of zeros whose checksum is wrong: inflating the whole stream would end in zlib's error for the
    # checksum; a refusal names the limit because inflating stopped at it, long before the end.
    stream = bytearray(zlib.compress(b"\0" * (64 << 20)))
    stream[-1] ^= 0xFF
    data_service.answer("instruments", Reply(200, pickle.dumps(bytes(stream))))
    monkeypatch.setattr(signed_in_tv_api, "max_reply_size", 1 << 20)
    with pytest.raises(APIException, match="'instruments' inflates to more than 1048576 bytes"):
        signed_in_tv_api.instruments()
    monkeypatch.setattr(signed_in_tv_api, "max_reply_size", 128 << 20)
    with pytest.raises(zlib.error, match="Error -3"):
        signed_in_tv_api.instruments()


@pytest.mark.parametrize("inflated_mib, limit_mib", [(256, 64), (384, 128)])
def test_refusing_a_reply_over_the_limit_holds_no_more_than_the_limit(run_python, inflated_mib, limit_mib):
    # Inflated in one call and then copied, the refused reply held about twice the limit.
    gave, grown = reply_peak.outcome(run_python(reply_peak.script(inflated_mib, limit_mib << 20)).stdout)
    assert gave == ("the reply of %s inflates to more than %d bytes, the most this client accepts (max_reply_size)"
                    % (reply_peak.URL, limit_mib << 20))
    assert grown < limit_mib + 16


@pytest.mark.parametrize("size", [0, 1, (1 << 20) - 1, 1 << 20, (3 << 20) + 5])
def test_a_reply_inflated_in_steps_reads_whole_at_every_size(make_client, size):
    # Sizes around the step in which the stream is inflated, from compressed input larger than one feed.
    payload = np.random.default_rng(size).integers(0, 256, size, dtype=np.uint8).tobytes()

    class Response:
        status_code = 200
        content = pickle.dumps(zlib.compress(pickle.dumps(payload, protocol=4)))
        url = "http://127.0.0.1:1/sdk/api/sdk_elsewhere"

    client = make_client()
    assert client._handle_response(Response()) == payload
    client.max_reply_size = len(pickle.dumps(payload, protocol=4))
    assert client._handle_response(Response()) == payload


@pytest.mark.parametrize("body, error", [
    (zlib.compress(b"abc")[:-3], "Error -5 while decompressing data: incomplete or truncated stream"),
    (b"", "Error -5 while decompressing data: incomplete or truncated stream"),
    (b"not zlib", "Error -3 while decompressing data"),
])
def test_a_damaged_stream_fails_as_the_one_shot_decompression_fails(signed_in_tv_api, data_service, body, error):
    data_service.answer("instruments", Reply(200, pickle.dumps(body)))
    with pytest.raises(zlib.error, match=error):
        signed_in_tv_api.instruments()


def test_a_reply_read_outside_a_request_is_named_by_its_url(make_client, monkeypatch):
    class Response:
        status_code = 200
        content = pickle.dumps(zlib.compress(msgpack.packb(list(range(100)))))
        url = "http://127.0.0.1:1/sdk/api/sdk_elsewhere"

    client = make_client()
    client.max_reply_size = 10
    with pytest.raises(APIException) as raised:
        client._handle_response(Response())
    assert raised.value.error.startswith("the reply of http://127.0.0.1:1/sdk/api/sdk_elsewhere inflates")
    client.max_reply_size = -1
    with pytest.raises(ValueError, match="max_reply_size must not be negative"):
        client._handle_response(Response())


# ---- import time ------------------------------------------------------------------------------------------

IMPORT = """
import json, os
from quorvel.mod.talvo.utils import tvrpc
os.environ["QUORVEL_URL"] = "http://changed/"
print(json.dumps([tvrpc.APIClient.base_url, tvrpc.tv_api.base_url, tvrpc.tv_api._refresh_token]))
"""


def test_import_reads_the_url_and_auth_file_and_sends_nothing(run_python, tmp_path, data_service):
    (tmp_path / ".tvquant").mkdir()
    (tmp_path / ".tvquant" / "auth").write_text("saved-token")
    out = run_python(IMPORT, env={"QUORVEL_URL": data_service.base_url}).stdout
    assert json.loads(out) == [data_service.base_url, data_service.base_url, "saved-token"]
    assert data_service.requests == []


@pytest.mark.parametrize("env, expected", [({"QUORVEL_URL": ""}, ""), ({}, "https://api.quorvel.com/sdk/")])
def test_an_empty_url_counts_as_set_and_none_gives_the_default(run_python, monkeypatch, env, expected):
    monkeypatch.delenv("QUORVEL_URL", raising=False)
    out = run_python(IMPORT, env=env).stdout
    assert json.loads(out) == [expected, expected, None]
