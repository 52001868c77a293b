"""A local trading terminal on 127.0.0.1 for tests: a TCP server speaking the terminal's frames.

Frames (both directions, little-endian): 4 bytes of magic, u32 packet-type number, u32 body length N, N body bytes
(compact ASCII JSON encoded as GBK), one 0x00. The double has its own encoder and its own reader, written from that
table, so the system's session is checked against an independent implementation.

What it does:
- records every frame it receives (`frames`, `requests`) and every byte (`received`);
- answers the authentication request (ReqType 594176) with `{"result": {"Permission": permission}}`;
- answers other requests through handlers registered with `on(req_type, handler)`, else `default_handler`
  (an echo); a handler returns a list of actions (`Reply`, `Raw`, `Pause`, `CloseConnection`), so replies can be
  delayed, sent out of order, carry stale ids, or be followed by pushes and faults;
- sends pushes (`push`, `push_many`) and raw bytes (`send_raw`, split at chosen offsets) on demand;
- builds faulty streams (`bad_magic_header`, `unknown_type_frame`, `huge_length_header`, `cut_frame`);
- cuts a stream as a client must (`cut_stream`), as the reference for what a session delivers.

Every wait has a bound (`timeout`), so a test that goes wrong fails instead of hanging.
"""
import collections
import json
import socket
import struct
import threading
import time

import pytest

from quorvel.mod.tradeapi.sdk.common.gw_enums import PacketType

AUTH_REQ_TYPE = 594176
HEADER = struct.Struct("<4sII")
WAIT = 10.0  # seconds a helper waits for something that should happen at once

Frame = collections.namedtuple("Frame", "magic packet_type length body terminator")
Frame.__doc__ = "One frame the double received: magic (4 bytes), type number, N, the N body bytes, the byte after."


# ---- encoder ----------------------------------------------------------------------------------------

def encode_body(payload):
    """Compact JSON (separators "," and ":"), non-ASCII as \\uxxxx escapes, encoded as GBK."""
    return json.dumps(payload, separators=(",", ":"), ensure_ascii=True).encode("gbk")


def magic_field(begin=b"\xaa"):
    return bytes(begin[:4]).ljust(4, b"\x00")


def encode_frame(packet_type, body, begin=b"\xaa", length=None, terminator=b"\x00"):
    """One frame: `packet_type` a `PacketType` member or a number; `body` bytes or a payload to encode.

    `length` overrides the header's N (for faults); `terminator` replaces the closing 0x00."""
    number = packet_type.value if isinstance(packet_type, PacketType) else int(packet_type)
    if not isinstance(body, (bytes, bytearray)):
        body = encode_body(body)
    n = len(body) if length is None else length
    return HEADER.pack(magic_field(begin), number, n) + bytes(body) + terminator


def bad_magic_header(packet_type=PacketType.Push, length=0, first=b"\x55"):
    """A 12-byte header whose magic does not start with the default begin byte."""
    number = packet_type.value if isinstance(packet_type, PacketType) else int(packet_type)
    return HEADER.pack(first.ljust(4, b"\x00"), number, length)


def unknown_type_frame(payload, number=99, begin=b"\xaa"):
    """A well-formed frame whose type number is no packet type."""
    return encode_frame(number, payload, begin=begin)


def huge_length_header(length=2 ** 32 - 1, packet_type=PacketType.Push, begin=b"\xaa"):
    """A header announcing a body of `length` bytes; nothing follows."""
    number = packet_type.value if isinstance(packet_type, PacketType) else int(packet_type)
    return HEADER.pack(magic_field(begin), number, length)


def cut_frame(packet_type, payload, keep, begin=b"\xaa"):
    """The first `keep` bytes of a frame: sent before closing the connection, the frame ends mid-way."""
    return encode_frame(packet_type, payload, begin=begin)[:keep]


def cut_stream(data, begin=b"\xaa", max_body=256 * 1024 * 1024):
    """The frames a client reading `data` finds, by the table: (frames, rest, fault).

    frames: (type number, body and terminator with trailing 0x00 removed); a 12-byte block whose magic does not
    start with `begin` is dropped; rest: the bytes of an unfinished frame; fault: None, or a text when a header
    announces more than `max_body` bytes (nothing after it is read)."""
    frames, pos = [], 0
    while len(data) - pos >= HEADER.size:
        magic, number, n = HEADER.unpack_from(data, pos)
        if len(begin) > 4 or not magic.startswith(begin):
            pos += HEADER.size
            continue
        if n > max_body:
            return frames, data[pos:], "body length {} exceeds {} bytes".format(n, max_body)
        end = pos + HEADER.size + n + 1
        if end > len(data):
            break
        frames.append((number, bytes(data[pos + HEADER.size:end]).rstrip(b"\x00")))
        pos = end
    return frames, bytes(data[pos:]), None


# ---- actions a handler returns ---------------------------------------------------------------------

class Reply:
    """Send `payload` (a dict: its "id" is the request's unless `id` is given or the payload has one).

    `id=None` keeps the request's id; any other value is sent as the "id" entry (a stale or mistyped id);
    `packet_type` defaults to Response; `delay` seconds pass first, on a thread of its own, so later frames
    can overtake it."""

    def __init__(self, payload=None, id=None, packet_type=PacketType.Response, delay=0.0, raw_body=None):
        self.payload, self.id, self.packet_type = payload, id, packet_type
        self.delay, self.raw_body = delay, raw_body

    def frame(self, request, begin):
        if self.raw_body is not None:
            return encode_frame(self.packet_type, self.raw_body, begin=begin)
        payload = dict(self.payload or {})
        if self.id is not None:
            payload["id"] = self.id
        elif "id" not in payload and isinstance(request, dict) and "id" in request:
            payload["id"] = request["id"]
        return encode_frame(self.packet_type, payload, begin=begin)


class Raw:
    """Send these bytes as they are, in pieces cut at `offsets` when given (each piece its own send)."""

    def __init__(self, data, offsets=(), pause=0.0):
        self.data, self.offsets, self.pause = bytes(data), tuple(offsets), pause


class Pause:
    def __init__(self, seconds):
        self.seconds = seconds


class CloseConnection:
    """Close the connection (after what was sent before it)."""


def result(payload=None, **kwargs):
    """The usual answer: `{"result": payload}` with the request's id."""
    return [Reply({"result": payload}, **kwargs)]


def echo(request):
    """Default handler: the request without its id comes back under "result"."""
    body = {k: v for k, v in request.items() if k != "id"} if isinstance(request, dict) else request
    return result(body)


# ---- the server ------------------------------------------------------------------------------------

class Connection:
    """One accepted client: its socket, a reader thread and a lock for writing."""

    def __init__(self, double, sock):
        self.double, self.sock = double, sock
        self.write_lock = threading.Lock()
        self.closed = threading.Event()
        self.thread = threading.Thread(target=self._read, name="terminal-double-conn", daemon=True)

    def send(self, data, offsets=(), pause=0.0):
        """Write `data` (in pieces cut at `offsets`); False when the client has gone (the rest is not sent)."""
        with self.write_lock:
            cuts = [0] + sorted(o for o in offsets if 0 < o < len(data)) + [len(data)]
            for a, b in zip(cuts, cuts[1:]):
                try:
                    self.sock.sendall(data[a:b])
                except OSError:
                    # A client that hung up (as a session does on a broken stream) ends the connection.
                    self.close()
                    return False
                if pause and b < len(data):
                    time.sleep(pause)
            return True

    def close(self):
        if self.closed.is_set():
            return
        self.closed.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def _recv_exact(self, n):
        chunks = bytearray()
        while len(chunks) < n:
            piece = self.sock.recv(n - len(chunks))
            if not piece:
                return None
            chunks += piece
        return bytes(chunks)

    def _read(self):
        try:
            while True:
                header = self._recv_exact(HEADER.size)
                if header is None:
                    break
                magic, number, n = HEADER.unpack(header)
                rest = self._recv_exact(n + 1)
                if rest is None:
                    break
                frame = Frame(magic, number, n, rest[:n], rest[n:])
                self.double._record(frame, header + rest)
                self._dispatch(frame)
        except OSError:
            pass
        finally:
            self.close()

    def _dispatch(self, frame):
        double = self.double
        if frame.packet_type != double.request_type:
            return
        try:
            request = json.loads(frame.body.decode("gbk"))
        except ValueError:
            return
        handler = double.handler_for(request)
        actions = handler(request) or []
        self.run(actions, request)

    def run(self, actions, request=None):
        for action in actions:
            if isinstance(action, Reply):
                data = action.frame(request, self.double.begin)
                if action.delay:
                    threading.Thread(target=self._later, args=(action.delay, data), daemon=True).start()
                else:
                    self.send(data)
            elif isinstance(action, Raw):
                self.send(action.data, action.offsets, action.pause)
            elif isinstance(action, Pause):
                time.sleep(action.seconds)
            elif isinstance(action, CloseConnection):
                self.close()
                return
            else:
                raise TypeError("unknown action: {!r}".format(action))

    def _later(self, delay, data):
        time.sleep(delay)
        try:
            self.send(data)
        except OSError:
            pass


def deaf_listener():
    """A loopback listener for one connection that is never read from: its receive buffer is kept small, so a
    large frame cannot all be taken in by the two sides' buffers."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    return listener


class TerminalDouble:
    """A terminal on 127.0.0.1 and an ephemeral port (`port`), started at construction.

    `begin` is the magic of the frames it writes; `permission` is the authentication answer;
    `request_type` is the number it reads requests under, `push_type` the kind it pushes as; `port` 0 takes any
    free port."""

    def __init__(self, begin=b"\xaa", permission=True, request_type=PacketType.Request.value,
                 push_type=PacketType.Push, port=0):
        self.begin, self.permission = begin, permission
        self.request_type, self.push_type = request_type, push_type
        self.frames, self.requests, self.received = [], [], bytearray()
        self.handlers = {AUTH_REQ_TYPE: self._authenticate}
        self.default_handler = echo
        self.connections = []
        self._changed = threading.Condition()
        self._server = socket.create_server(("127.0.0.1", port))
        self.port = self._server.getsockname()[1]
        self.address = ("127.0.0.1", self.port)
        self._accepting = True
        self._acceptor = threading.Thread(target=self._accept, name="terminal-double", daemon=True)
        self._acceptor.start()

    # -- scripting --
    def on(self, req_type, handler):
        """Answer requests of this ReqType with `handler(request) -> [actions]` (a list, a dict of reply
        entries under "result", or None for silence)."""
        if isinstance(handler, list):
            actions = handler
            handler = lambda request: actions  # noqa: E731
        self.handlers[req_type] = handler
        return self

    def handler_for(self, request):
        key = request.get("ReqType") if isinstance(request, dict) else None
        try:
            return self.handlers.get(key, self.default_handler)
        except TypeError:  # an unhashable ReqType
            return self.default_handler

    def _authenticate(self, request):
        return result({"Permission": self.permission})

    # -- records --
    def _record(self, frame, raw):
        with self._changed:
            self.frames.append(frame)
            self.received += raw
            if frame.packet_type == self.request_type:
                try:
                    self.requests.append(json.loads(frame.body.decode("gbk")))
                except ValueError:
                    self.requests.append(frame.body)
            self._changed.notify_all()

    def wait_for(self, predicate, timeout=WAIT):
        """Wait until `predicate()` holds; AssertionError after `timeout` seconds."""
        with self._changed:
            if not self._changed.wait_for(predicate, timeout):
                raise AssertionError("terminal double: condition not met within {} s".format(timeout))

    def wait_for_requests(self, count, timeout=WAIT):
        self.wait_for(lambda: len(self.requests) >= count, timeout)
        return self.requests[:count]

    # -- connections --
    def _accept(self):
        while self._accepting:
            try:
                sock, _ = self._server.accept()
            except OSError:
                return
            conn = Connection(self, sock)
            with self._changed:
                self.connections.append(conn)
                self._changed.notify_all()
            conn.thread.start()

    def connection(self, index=-1, timeout=WAIT):
        """The latest (or the `index`-th) accepted connection, waiting for one."""
        self.wait_for(lambda: len(self.connections) > (index if index >= 0 else 0), timeout)
        return self.connections[index]

    # -- sending --
    def push(self, payload, packet_type=None):
        """One push frame to the latest connection."""
        self.send_raw(encode_frame(packet_type or self.push_type, payload, begin=self.begin))

    def push_many(self, payloads, packet_type=None):
        """All the pushes in one write."""
        kind = packet_type or self.push_type
        self.send_raw(b"".join(encode_frame(kind, p, begin=self.begin) for p in payloads))

    def send_raw(self, data, offsets=(), pause=0.0):
        self.connection().send(bytes(data), offsets, pause)

    def run(self, actions):
        """Carry out actions on the latest connection, outside any request."""
        self.connection().run(actions)

    def close_connection(self):
        self.connection().close()

    def close(self):
        self._accepting = False
        try:
            # A thread blocked in accept keeps the port listening until it is woken.
            try:
                self._server.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._server.close()
            self._acceptor.join(WAIT)
        finally:
            for conn in list(self.connections):
                conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@pytest.fixture
def terminal():
    """A running `TerminalDouble` with the default magic; closed after the test."""
    double = TerminalDouble()
    yield double
    double.close()
