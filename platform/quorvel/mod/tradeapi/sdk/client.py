"""Stand-in for the gateway SDK: a TCP session to a broker gateway and the client base the gateway clients derive from.

Wire format (ours): every frame is the session's one-byte magic `begin`, a u32 little-endian body length and the
body, compact UTF-8 JSON. The client sends one request frame per step and reads the gateway's answer:

- handshake steps (`protocol_comfirm`, `protocol_auth`, `client_auth`, `client_login`) answer {"ok": true} or
  {"ok": false, "error": text}, which raises `GatewayError`;
- `request_json` and single calls answer {"meta": {"error_code": n, "error_text": base64}, "data": value};
- streamed calls answer such frames with "more": true, then {"end": true}; the whole stream is read before the
  pairs are handed back, so the session is free again when the caller starts iterating.

Byte values (the authorisation code, error texts) travel as standard Base64 text. Bodies are logged to the
broker-side `system_log` at debug level with the values of secret keys masked.
"""

import base64
import json
import socket
import struct
import threading
from collections import namedtuple

from quorvel.utils.logger import system_log

__all__ = ["GatewaySession", "GatewayClient", "GatewayError", "ReplyMeta", "DEFAULT_BEGIN", "mask_secrets"]

DEFAULT_BEGIN = b"\xaa"
MAX_BODY = 64 * 1024 * 1024
MASK = "******"

ReplyMeta = namedtuple("ReplyMeta", "error_code error_text")
ReplyMeta.__doc__ = "Reply header of a gateway call: error code (0 for success) and error text (bytes)."


class GatewayError(Exception):
    """The gateway refused a handshake step or broke the protocol."""


def encode_body(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def _is_secret(key):
    if not isinstance(key, str):
        return False
    lowered = key.lower()
    return "token" in lowered or "password" in lowered or key == "auth_code"


def mask_secrets(value):
    """A copy of a decoded body whose secret values (keys holding "token" or "password", and "auth_code") read
    `MASK`, and whether anything was masked."""
    if isinstance(value, dict):
        masked, changed = {}, False
        for key, item in value.items():
            if _is_secret(key):
                masked[key], changed = MASK, True
            else:
                masked[key], inner = mask_secrets(item)
                changed = changed or inner
        return masked, changed
    if isinstance(value, list):
        items = [mask_secrets(item) for item in value]
        return [item for item, _ in items], any(inner for _, inner in items)
    return value, False


def loggable(body):
    """The text of a body for the log: as sent when it holds no secret, else re-encoded with the secrets masked
    (everything else keeps its bytes, the encoder being the one the wire uses)."""
    try:
        value = json.loads(body.decode("utf-8"))
    except ValueError:
        return body.decode("utf-8", "replace")
    masked, changed = mask_secrets(value)
    return encode_body(masked).decode("utf-8") if changed else body.decode("utf-8")


def _meta(value):
    return ReplyMeta(int(value["error_code"]), base64.b64decode(value.get("error_text") or ""))


class GatewaySession(object):
    """One connection to a gateway. Steps are made one at a time (a lock serialises callers)."""

    def __init__(self, ip, port, begin=DEFAULT_BEGIN, timeout=None):
        if not isinstance(begin, bytes) or len(begin) != 1:
            raise ValueError("begin must be one byte")
        self.ip, self.port, self.begin, self.timeout = ip, port, begin, timeout
        self._lock = threading.Lock()
        self._closed = False
        self._sock = socket.create_connection((ip, port), timeout=timeout)

    # ---- frames --------------------------------------------------------------------------------
    def _send(self, value):
        body = encode_body(value)
        system_log.debug("gateway_send", extra={"length": len(body), "data": loggable(body)})
        self._sock.sendall(self.begin + struct.pack("<I", len(body)) + body)

    def _read_exactly(self, count):
        chunks, remaining = [], count
        while remaining:
            chunk = self._sock.recv(remaining)
            if not chunk:
                self.close()
                raise ConnectionError("gateway connection closed")
            chunks.append(chunk)
            remaining -= len(chunk)
        return b"".join(chunks)

    def _receive(self):
        header = self._read_exactly(5)
        if header[:1] != self.begin:
            self.close()
            raise GatewayError("unexpected frame magic %r" % header[:1])
        (length,) = struct.unpack("<I", header[1:])
        if length > MAX_BODY:
            self.close()
            raise GatewayError("frame of %d bytes refused" % length)
        body = self._read_exactly(length)
        system_log.debug("gateway_recv", extra={"length": length, "data": loggable(body)})
        return json.loads(body.decode("utf-8"))

    def _exchange(self, value):
        with self._lock:
            if self._closed:
                raise ConnectionError("gateway session is closed")
            self._send(value)
            return self._receive()

    def _step(self, value):
        answer = self._exchange(value)
        if not answer.get("ok"):
            raise GatewayError(answer.get("error", "refused"))
        return True

    # ---- handshake -----------------------------------------------------------------------------
    def protocol_comfirm(self):
        return self._step({"op": "protocol_confirm"})

    def protocol_auth(self):
        return self._step({"op": "protocol_auth"})

    def client_auth(self, auth_code=None):
        code = None
        if auth_code is not None:
            raw = auth_code.encode("utf-8") if isinstance(auth_code, str) else bytes(auth_code)
            code = base64.b64encode(raw).decode("ascii")
        return self._step({"op": "client_auth", "auth_code": code})

    def client_login(self, user_id, program):
        return self._step({"op": "client_login", "user_id": user_id, "program": program})

    # ---- requests ------------------------------------------------------------------------------
    def request_json(self, meta, args):
        """One request with a header `meta` (service and method names) and `args`; returns (meta, data)."""
        answer = self._exchange({"op": "request", "meta": dict(meta), "args": dict(args)})
        return _meta(answer["meta"]), answer.get("data")

    def call(self, service_name, method_name, args, stream=False, channel_key="", service_type=0):
        """A call routed by channel key and service type: one (meta, data) pair, or with `stream` an iterator of
        the pairs in arrival order."""
        request = {"op": "call", "service_name": service_name, "method_name": method_name, "args": dict(args),
                   "stream": bool(stream), "channel_key": channel_key, "service_type": service_type}
        with self._lock:
            if self._closed:
                raise ConnectionError("gateway session is closed")
            self._send(request)
            if not stream:
                answer = self._receive()
                return _meta(answer["meta"]), answer.get("data")
            pairs = []
            while True:
                answer = self._receive()
                if answer.get("end"):
                    return iter(pairs)
                pairs.append((_meta(answer["meta"]), answer.get("data")))

    def close(self):
        if self._closed:
            return
        self._closed = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()

    @property
    def closed(self):
        return self._closed


class GatewayClient(object):
    """Client base: opens its session through the subclass's `_make_session` when constructed, and routes calls.

    The four constructor values: keyword options handed to `_make_session` each time a session is opened, the
    encryption and compression types (recorded; this stand-in's frames are plain JSON) and the client's
    credential (kept for the subclass; never sent by the base). A subclass sets what its login needs before it
    calls this constructor. There is no reconnection: a lost session stays lost until `connect` is called.
    """

    def __init__(self, session_options=None, encryption_type=None, compress_type=None, credential=None):
        self._session_options = dict(session_options or {})
        self.encryption_type = encryption_type
        self.compress_type = compress_type
        self._credential = credential
        self.session = None
        self.session = self._make_session(**self._session_options)

    def _make_session(self, **kwargs):
        raise NotImplementedError

    def connect(self):
        """Opens a new session now (the one held before is closed first) and returns it."""
        self.close()
        self.session = self._make_session(**self._session_options)
        return self.session

    def call_rpc_json(self, service_name, method_name, args, stream=False, channel_key="", service_type=0):
        if self.session is None:
            raise ConnectionError("no gateway session")
        return self.session.call(service_name, method_name, args, stream=stream, channel_key=channel_key,
                                 service_type=service_type)

    def close(self):
        session, self.session = self.session, None
        if session is not None:
            session.close()
