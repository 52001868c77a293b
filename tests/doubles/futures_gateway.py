"""A futures broker's side for tests, on 127.0.0.1: the two published lists over HTTP and a gateway over TCP.

`GatewayLists` serves the broker list (XML) and the per-broker site lists (JSON) at the two published paths, from
scripts, and records every request.

`FuturesGateway` speaks the gateway SDK stand-in's frames (one magic byte, u32 little-endian length, compact UTF-8
JSON) with its own reader and encoder. It checks what a real gateway would check, independently of the system:
- the frame magic and the order of the handshake steps;
- the authorisation code (it must equal the plain code the data service encrypted for this user);
- the login request (header, key order, broker ids, user id) and the trading password, which it decrypts itself
  with DES under the fixed password key and compares with the account's plain password;
- on every later call, the investor key, channel key and service type that the account's investor key gives.

It serves the seven futures methods: "insert_order", "query_asset" and "cancel_order" answer one pair;
"query_position", "query_trade", "query_order" and "query_transfer_serial" answer a stream of one pair per row,
or one part "结果为空" when there is no row. A method can be scripted instead (`script`): its answer is then the
parts the script gives (`ok`, `failed`), or the connection is dropped (`DROP`). Every received frame and call is
recorded. Sockets have time-outs, so a test that goes wrong fails instead of hanging.
"""
import base64
import collections
import hashlib
import json
import socket
import socketserver
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl
from xml.sax.saxutils import quoteattr

from Crypto.Cipher import DES

PASSWORD_KEY = b"%^&57Qzk"
FUTURES_BEGIN = b"\x0f"
WAIT = 10.0

LOGIN_KEYS = ["investor_id", "trade_password", "collect_info", "client_info", "is_auto_confirm"]
SINGLE_METHODS = ("insert_order", "query_asset", "cancel_order")
STREAM_METHODS = ("query_position", "query_trade", "query_order", "query_transfer_serial")
INFO_PATH = "/futures/ctp_address.xml"
SITE_PATH = "/futgwapi/api/trade/v1/trade/gateway/config"


# ---- codes and keys, written from the protocol's description ----------------------------------------

def des_encrypt(plain, key):
    """DES-ECB with PKCS#5 padding, Base64 text."""
    pad = 8 - len(plain) % 8
    return base64.b64encode(DES.new(key, DES.MODE_ECB).encrypt(plain + bytes([pad]) * pad)).decode("ascii")


def des_decrypt(text, key):
    """The inverse of `des_encrypt`; None when the padding does not check out."""
    try:
        plain = DES.new(key, DES.MODE_ECB).decrypt(base64.b64decode(text))
    except (ValueError, TypeError):
        return None
    pad = plain[-1] if plain else 0
    if not 1 <= pad <= 8 or plain[-pad:] != bytes([pad]) * pad:
        return None
    return plain[:-pad]


def login_key(user_id, exp, version):
    return hashlib.md5((user_id + exp + version).encode("utf-8")).hexdigest()[8:16].encode("ascii")


def auth_reply(user_id, exp, version, code):
    """What the data service answers `trade_api(atype="futures")` with: {"data": upper-case hex of the JSON
    authorisation record}, the code DES-encrypted under the user's login key."""
    record = {"auth_code": des_encrypt(code, login_key(user_id, exp, version)), "exp": exp}
    return {"data": base64.b16encode(json.dumps(record).encode("utf-8")).decode("ascii")}


def routing(investor_key):
    """Channel key and service type of an investor key."""
    channel_key = str(investor_key // 100)
    return channel_key, 2 ** int(channel_key[1:3])


# ---- the published lists ----------------------------------------------------------------------------

def broker_xml(*records, root="brokers", tag="broker"):
    """An XML broker list: one element per record, its entries as attributes."""
    rows = "".join("<%s %s/>" % (tag, " ".join("%s=%s" % (k, quoteattr(v)) for k, v in r.items())) for r in records)
    return ('<?xml version="1.0" encoding="UTF-8"?><%s>%s</%s>' % (root, rows, root)).encode("utf-8")


def site_reply(*groups, code=0):
    """A site-list reply: "data" holds one object whose values are the given groups (lists of sites, or any
    other value), keyed "g0", "g1", ..."""
    return json.dumps({"code": code, "data": [{"g%d" % i: g for i, g in enumerate(groups)}]}).encode("utf-8")


ListRequest = collections.namedtuple("ListRequest", "path query")


class GatewayLists:
    """The web host of the broker list and the configuration service of the site lists, on one HTTP server."""

    def __init__(self):
        self._lock = threading.Lock()
        self.reset()
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._server.daemon_threads = True
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self._server.server_address[1]

    @property
    def info_url(self):
        return self.base + INFO_PATH

    @property
    def site_url(self):
        return self.base + SITE_PATH + "?qsidList={}"

    def reset(self):
        with self._lock:
            self.requests = []
            self.broker_list = (404, b"")
            self.sites = {}

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def answer_brokers(self, body, status=200):
        self.broker_list = (status, body)

    def answer_sites(self, qsid, body, status=200):
        self.sites[qsid] = (status, body)

    def requests_to(self, path):
        return [r for r in self.requests if r.path == path]

    def _respond(self, path, query):
        with self._lock:
            self.requests.append(ListRequest(path, query))
            if path == INFO_PATH:
                return self.broker_list
            if path == SITE_PATH:
                qsid = dict(query).get("qsidList")
                return self.sites.get(qsid, (404, json.dumps({"code": 404, "data": []}).encode()))
            return 404, b""

    def _handler(self):
        lists = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                path, _, query = self.path.partition("?")
                status, body = lists._respond(path, parse_qsl(query, keep_blank_values=True))
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        return Handler


class SilentServer:
    """Accepts connections and never answers (until stopped)."""

    def __init__(self):
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(8)
        self._held = []
        self._stopped = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self._sock.getsockname()[1]

    def _accept(self):
        while not self._stopped.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self._held.append(conn)

    def stop(self):
        self._stopped.set()
        self._sock.close()
        for conn in self._held:
            conn.close()


# ---- the gateway ------------------------------------------------------------------------------------

class Account:
    """One investor account at the gateway: plain password, investor key and the rows its queries serve."""

    def __init__(self, password, investor_key, asset=None, positions=(), trades=(), transfers=()):
        self.password = password
        self.investor_key = investor_key
        self.asset = dict(asset or {"balance": 0.0})
        self.positions = list(positions)
        self.trades = list(trades)
        self.transfers = list(transfers)
        self.orders = []


Call = collections.namedtuple("Call", "service_name method_name args stream channel_key service_type")


def _frame(begin, value):
    body = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    return begin + struct.pack("<I", len(body)) + body


def _meta(code=0, text=b""):
    return {"error_code": code, "error_text": base64.b64encode(text).decode("ascii")}


def ok(data, text=""):
    """One accepted part carrying `data` (error code 0; `text` as its error text)."""
    return {"meta": _meta(0, text.encode("utf-8")), "data": data}


def failed(code, text, data=None):
    """One refused part: error code `code` and error text `text`."""
    return {"meta": _meta(code, text.encode("utf-8")), "data": data}


DROP = object()  # a script's answer that closes the connection instead of answering


class FuturesGateway:
    """A gateway on 127.0.0.1 (see the module text). Configure `user_id`, `exp`, `version` and `auth_code` (the
    plain code) to match what the data service handed out, the broker's `qsid` and `wtid`, and `accounts`."""

    def __init__(self, begin=FUTURES_BEGIN, require_auth_code=True):
        self.begin = begin
        self.require_auth_code = require_auth_code
        self.user_id, self.auth_code = None, None
        self.qsid, self.wtid = None, None
        self.accounts = {}
        self.login_reply = None  # (code, text bytes) to refuse every login with
        self.scripts = {}  # method name -> parts (a list) or a function of the request fields giving them
        self.frames, self.calls, self.connections = [], [], 0
        self.closed_connections = 0
        self._lock = threading.Lock()
        self._next_order = 1
        gateway = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                gateway._serve(self.request)

        self._server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self._server.server_address[1]

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def wait_closed(self, count):
        """Waits until `count` connections have been closed by their client; whether they were."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            with self._lock:
                if self.closed_connections >= count:
                    return True
            time.sleep(0.01)
        return False

    def script(self, method_name, answer):
        """Answer `method_name` with `answer`: a list of parts (`ok`, `failed`; a stream sends each, a single
        call the first), `DROP`, or a function of the call's fields (investor key left out) giving either."""
        self.scripts[method_name] = answer

    def calls_of(self, method_name):
        """The fields (investor key left out) of each call of `method_name`, in order."""
        return [{k: v for k, v in (c.args or {}).items() if k != "investor_key"}
                for c in self.calls if c.method_name == method_name]

    def bodies(self, op=None):
        """Decoded bodies received, optionally only those of one step."""
        decoded = [json.loads(raw) for raw in self.frames]
        return [b for b in decoded if op is None or b.get("op") == op]

    # ---- serving -------------------------------------------------------------------------------
    def _read(self, conn, count):
        data = b""
        while len(data) < count:
            chunk = conn.recv(count - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _serve(self, conn):
        conn.settimeout(WAIT)
        with self._lock:
            self.connections += 1
        state = {"stage": 0, "user_id": None, "account": None}
        try:
            while True:
                header = self._read(conn, 5)
                if header is None or header[:1] != self.begin:
                    break
                (length,) = struct.unpack("<I", header[1:])
                raw = self._read(conn, length)
                if raw is None:
                    break
                with self._lock:
                    self.frames.append(raw)
                answers = self._answer(state, json.loads(raw.decode("utf-8")))
                if answers is DROP:
                    break
                for answer in answers:
                    conn.sendall(_frame(self.begin, answer))
        except (OSError, ValueError):
            pass
        finally:
            conn.close()
            with self._lock:
                self.closed_connections += 1

    def _step(self, state, stage, ok, error):
        if state["stage"] != stage:
            return [{"ok": False, "error": "out of order"}]
        if not ok:
            return [{"ok": False, "error": error}]
        state["stage"] = stage + 1
        return [{"ok": True}]

    def _answer(self, state, body):
        op = body.get("op")
        if op == "protocol_confirm":
            return self._step(state, 0, True, "")
        if op == "protocol_auth":
            return self._step(state, 1, True, "")
        if op == "client_auth":
            code = body.get("auth_code")
            ok = not self.require_auth_code or (code is not None and base64.b64decode(code) == self.auth_code)
            return self._step(state, 2, ok, "authorisation refused")
        if op == "client_login":
            ok = (self.user_id is None or body.get("user_id") == self.user_id) and body.get("program") == "quorvel"
            if ok:
                state["user_id"] = body.get("user_id")
            return self._step(state, 3, ok, "client refused")
        if op == "request":
            return [self._login(state, body)]
        if op == "call":
            return self._call(state, body)
        return [{"ok": False, "error": "unknown step"}]

    def _login(self, state, body):
        if state["stage"] != 4:
            return {"meta": _meta(9, "未登录客户端".encode("utf-8")), "data": None}
        if self.login_reply is not None:
            code, text = self.login_reply
            return {"meta": _meta(code, text), "data": None}
        args = body.get("args", {})
        login = args.get("login", {})
        well_formed = (body.get("meta") == {"service_name": "rpc.account", "method_name": "login"}
                       and list(body["meta"]) == ["service_name", "method_name"]
                       and list(args) == ["client_id", "qsid", "wtid", "login"]
                       and list(login) == LOGIN_KEYS and login.get("is_auto_confirm") is True
                       and args.get("client_id") == state["user_id"]
                       and args.get("qsid") == self.qsid and args.get("wtid") == self.wtid)
        if not well_formed:
            return {"meta": _meta(400, "请求不合法".encode("utf-8")), "data": None}
        account = self.accounts.get(login.get("investor_id"))
        plain = des_decrypt(login.get("trade_password", ""), PASSWORD_KEY)
        if account is None or plain is None or plain.decode("utf-8", "replace") != account.password:
            return {"meta": _meta(1001, "账号或密码错误".encode("utf-8")), "data": None}
        state["account"] = account
        return {"meta": _meta(), "data": {"login": {"investor_key": account.investor_key}}}

    def _call(self, state, body):
        call = Call(body.get("service_name"), body.get("method_name"), body.get("args"), body.get("stream"),
                    body.get("channel_key"), body.get("service_type"))
        with self._lock:
            self.calls.append(call)
        parts = self._parts(state["account"], call)
        if parts is DROP:
            return DROP
        if call.stream:
            return [dict(part, more=True) for part in parts] + [{"end": True}]
        return parts[:1]

    def _parts(self, account, call):
        def fail(code, text):
            return [{"meta": _meta(code, text.encode("utf-8")), "data": None}]

        def rows(values):
            if not values:
                return fail(1, "结果为空")
            return [{"meta": _meta(), "data": row} for row in values]

        if account is None:
            return fail(9, "未登录")
        channel_key, service_type = routing(account.investor_key)
        args = call.args or {}
        if (args.get("investor_key") != account.investor_key or call.channel_key != channel_key
                or call.service_type != service_type):
            return fail(401, "路由不符")
        if call.service_name != "rpc.trader.futures" or call.method_name not in SINGLE_METHODS + STREAM_METHODS:
            return fail(404, "未知方法")
        if call.stream != (call.method_name in STREAM_METHODS):
            return fail(405, "调用方式不符")
        fields = {k: v for k, v in args.items() if k != "investor_key"}
        if call.method_name in self.scripts:
            answer = self.scripts[call.method_name]
            return answer(fields) if callable(answer) else answer
        if call.method_name == "insert_order":
            with self._lock:
                order_id, self._next_order = self._next_order, self._next_order + 1
            account.orders.append(dict(fields, order_id=order_id, status="submitted"))
            return [{"meta": _meta(), "data": {"order_id": order_id}}]
        if call.method_name == "cancel_order":
            for order in account.orders:
                if order["order_id"] == fields.get("order_id") and order["status"] == "submitted":
                    order["status"] = "cancelled"
                    return [{"meta": _meta(), "data": {"order_id": order["order_id"], "status": "cancelled"}}]
            return fail(2001, "委托不存在")
        if call.method_name == "query_asset":
            return [{"meta": _meta(), "data": dict(account.asset)}]
        if call.method_name == "query_order":
            return rows([dict(order) for order in account.orders])
        if call.method_name == "query_position":
            return rows(account.positions)
        if call.method_name == "query_trade":
            return rows(account.trades)
        return rows(account.transfers)
