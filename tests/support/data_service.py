"""A stand-in for the remote data service: a threaded HTTP server on 127.0.0.1.

`POST <base>login` answers scripted JSON token replies; `POST <base>api/sdk_<op>` records the headers and the
unpickled body and answers what the test scripted for that operation: pickle(zlib(msgpack or pickle)) of a
value, an error status, a raw body, optionally after a delay; `vaultra_request` answers per quote service name
when the test scripted that service. `GET /querra` is the stock-screen service: it records
the query parameters in order and answers scripted JSON. It needs no test runner: the demo starts one too; the
fixtures that point the client at it are in `data_service_fixtures`."""
import collections
import json
import pickle
import threading
import time
import zlib
from urllib.parse import parse_qsl
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import msgpack

LOGIN_ROUTE = "login"
OPERATION_PREFIX = "api/sdk_"
SCREEN_ROUTE = "querra"


# ---- replies ------------------------------------------------------------------------------------

class Reply:
    """One scripted answer: status, body bytes and a delay before answering."""

    def __init__(self, status=200, body=b"", delay=0.0):
        self.status, self.body, self.delay = status, body, delay

    @classmethod
    def msgpack(cls, value, delay=0.0):
        return cls(200, pickle.dumps(zlib.compress(msgpack.packb(value, use_bin_type=True))), delay)

    @classmethod
    def pickle(cls, value, delay=0.0, protocol=pickle.DEFAULT_PROTOCOL):
        return cls(200, pickle.dumps(zlib.compress(pickle.dumps(value, protocol=protocol))), delay)

    @classmethod
    def payload(cls, payload_bytes, delay=0.0):
        """A 200 reply whose decompressed payload is `payload_bytes` as given."""
        return cls(200, pickle.dumps(zlib.compress(payload_bytes)), delay)

    @classmethod
    def json(cls, value, status=200):
        """A JSON body as the stock-screen service writes it."""
        return cls(status, json.dumps(value).encode("utf-8"))

    @classmethod
    def error(cls, status, body=b"", delay=0.0):
        return cls(status, body if isinstance(body, bytes) else body.encode("utf-8"), delay)

    @classmethod
    def stall(cls, seconds, then=None):
        """Answers only after `seconds` (a client with a shorter time-out gives up first)."""
        after = then or cls.msgpack(None)
        return cls(after.status, after.body, seconds)


def token_reply(code=200, token="token", notice=None, message="ok", data=..., with_notice=True):
    """A JSON token reply: meta.code/message and data.token/notice (notice left out without `with_notice`);
    `data` given (None included) replaces the whole "data" member."""
    if data is ...:
        data = {"token": token}
        if with_notice:
            data["notice"] = notice
    return {"meta": {"code": code, "message": message}, "data": data}


Request = collections.namedtuple("Request", "path headers body")


# ---- the service --------------------------------------------------------------------------------

class DataService:
    """The double's state: scripted replies per route and the requests it saw, in order."""

    def __init__(self):
        self._lock = threading.Lock()
        self.reset()
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), _make_handler(self))
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def base_url(self):
        return "http://127.0.0.1:%d/sdk/" % self._server.server_address[1]

    @property
    def screen_url(self):
        return "http://127.0.0.1:%d/%s" % (self._server.server_address[1], SCREEN_ROUTE)

    def start(self):
        self._thread.start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def reset(self):
        with self._lock:
            self.requests = []
            self._operations = {}
            self._quote_services = {}
            self._screen_replies = collections.deque()
            self._token_replies = collections.deque()
            # Without a script every login and refresh is accepted.
            self.default_token_reply = lambda body: token_reply(token="%s-token" % body.get("action"))

    # Scripts. Each route answers its queued replies in turn and repeats the last one.
    def answer(self, operation, *replies):
        with self._lock:
            self._operations[operation] = collections.deque(replies)

    def answer_quotes(self, service, *replies):
        """Replies of `vaultra_request` calls naming the quote service `service`, answered in turn."""
        with self._lock:
            self._quote_services[service] = collections.deque(replies)

    def quote_requests(self):
        """The `vaultra_request` calls seen, each as its keyword arguments (service, url, data)."""
        return [r.body for r in self.operation_requests("vaultra_request")]

    def answer_screen(self, *replies):
        """Replies of the stock-screen route, answered in turn (the last one repeats)."""
        with self._lock:
            self._screen_replies = collections.deque(replies)

    def answer_tokens(self, *replies):
        """JSON token replies (dicts, or Reply objects for a raw answer) for the next login/refresh requests."""
        with self._lock:
            self._token_replies.extend(replies)

    # What the service saw.
    def requests_to(self, route):
        return [r for r in self.requests if r.path == route]

    def operation_requests(self, operation):
        return self.requests_to(OPERATION_PREFIX + operation)

    def token_requests(self):
        return self.requests_to(LOGIN_ROUTE)

    def screen_requests(self):
        """Stock-screen requests; each body is the list of (name, value) query parameters as sent."""
        return self.requests_to(SCREEN_ROUTE)

    def _next(self, queue):
        return queue.popleft() if len(queue) > 1 else queue[0]

    def _respond(self, route, raw_body, headers):
        with self._lock:
            if route == LOGIN_ROUTE:
                body = json.loads(raw_body)
                self.requests.append(Request(route, headers, body))
                scripted = self._token_replies.popleft() if self._token_replies else self.default_token_reply(body)
                return scripted if isinstance(scripted, Reply) else Reply(200, json.dumps(scripted).encode())
            if route.startswith(OPERATION_PREFIX):
                operation = route[len(OPERATION_PREFIX):]
                body = pickle.loads(raw_body)
                self.requests.append(Request(route, headers, body))
                queue = self._operations.get(operation)
                if operation == "vaultra_request" and isinstance(body, dict):
                    queue = self._quote_services.get(body.get("service"), queue)
                return self._next(queue) if queue else Reply.error(404, "no reply scripted for " + operation)
            return Reply.error(404, "unknown route " + route)

    def _respond_get(self, route, query, headers):
        with self._lock:
            if route != SCREEN_ROUTE:
                return Reply.error(404, "unknown route " + route)
            self.requests.append(Request(route, headers, parse_qsl(query, keep_blank_values=True)))
            queue = self._screen_replies
            return self._next(queue) if queue else Reply.error(404, "no reply scripted for the screen")


def _make_handler(service):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            path = self.path.split("?", 1)[0]
            route = path[len("/sdk/"):] if path.startswith("/sdk/") else path
            self._send(service._respond(route, raw, list(self.headers.items())))

        def do_GET(self):
            path, _, query = self.path.partition("?")
            self._send(service._respond_get(path.lstrip("/"), query, list(self.headers.items())))

        def _send(self, reply):
            if reply.delay:
                time.sleep(reply.delay)
            try:
                self.send_response(reply.status)
                self.send_header("Content-Length", str(len(reply.body)))
                self.end_headers()
                self.wfile.write(reply.body)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client gave up waiting

        def log_message(self, *args):
            pass

    return Handler
