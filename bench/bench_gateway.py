"""Terminal client speed against the terminal double, which runs in a process of its own.

1. `call_rpc_json` round trips (median, p99) against a plain-Python client on a raw socket that sends the same
   frame and reads its reply in the calling thread (the goal: within 1.5x of it), and, to show what the reader
   thread's hand-off costs by itself, the same plain-Python client with a reader thread and a reply queue.
2. 100,000 pushes, from the request that starts them to the last callback: the client's reader thread and push
   thread against a plain-Python reader thread doing the same per-frame work (type lookup, name dictionary, queue,
   debug log) and a consumer thread decoding and calling back.
3. The frame cutter over one buffer of 100,000 frames against the plain-Python reference reader.

Run: PYTHONPATH=build/stage .venv/bin/python bench/bench_gateway.py [--rounds N] [--pushes N]
"""
import argparse
import json
import os
import pathlib
import queue
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "build" / "stage"), str(ROOT / "platform"), str(ROOT / "tests")]

from doubles.terminal import cut_stream, encode_frame  # noqa: E402
from quorvel.mod.tradeapi.sdk import gw_session  # noqa: E402
from quorvel.mod.tradeapi.sdk.common.gw_enums import PacketType  # noqa: E402
from quorvel.mod.tradeapi.sdk.gw_client import MorvexClient  # noqa: E402
from quorvel.mod.tradeapi.sdk.utils import NameDict  # noqa: E402
from quorvel.utils.logger import system_log  # noqa: E402

PUSH_REQ = 77
PUSH_BODY = {"order_id": "2024010200001", "status": "filled", "price": 10.25, "volume": 300}
QUERY = {"ReqType": 1, "params": {"account": "bench", "codes": ["000001.SZ", "600000.SH"]}}

DOUBLE_SCRIPT = """
import sys, time
sys.path[:0] = {paths!r}
from doubles.terminal import Raw, TerminalDouble, encode_frame
double = TerminalDouble()
body = {body!r}
def pushes(request):
    # Answered on the connection that asked, all in one write.
    return [Raw(b"".join(encode_frame(double.push_type, dict(body, n=i)) for i in range(request["count"])))]
double.on({req}, pushes)
print(double.port, flush=True)
sys.stdin.read()
"""


def start_double():
    paths = [str(ROOT / "build" / "stage"), str(ROOT / "platform"), str(ROOT / "tests")]
    code = DOUBLE_SCRIPT.format(paths=paths, body=PUSH_BODY, req=PUSH_REQ)
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    return proc, port


# ---- the plain-Python counterparts -------------------------------------------------------------------

HEADER = struct.Struct("<4sII")


def recv_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise ConnectionError("closed")
        data += piece
    return bytes(data)


class RawClient:
    """Sends a request frame and reads frames in the calling thread until its reply comes."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.counter = 5

    def request(self, args):
        self.counter += 1
        rid = str(self.counter)
        request = dict(args, id=rid)
        body = json.dumps(request, separators=(",", ":")).encode("gbk")
        self.sock.sendall(HEADER.pack(b"\xaa\0\0\0", PacketType.Request.value, len(body)) + body + b"\0")
        system_log.debug("send_packet", extra={"length": len(body), "data": body})
        while True:
            magic, number, n = HEADER.unpack(recv_exact(self.sock, 12))
            data = recv_exact(self.sock, n + 1)
            system_log.debug("recv_data", extra={"length": n, "data": data})
            if PacketType(number) is not PacketType.Response:
                continue
            reply = json.loads(data.rstrip(b"\0").decode("gbk"))
            if reply.get("id") == rid:
                return reply

    def close(self):
        self.sock.close()


class ThreadedRawClient(RawClient):
    """The same client with the session's shape: a reader thread files replies in a queue the caller waits on."""

    def __init__(self, port):
        super().__init__(port)
        self.replies = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        try:
            while True:
                magic, number, n = HEADER.unpack(recv_exact(self.sock, 12))
                data = recv_exact(self.sock, n + 1)
                system_log.debug("recv_data", extra={"length": n, "data": data})
                self.replies.put((number, NameDict({"packet_type": PacketType(number), "data": data.rstrip(b"\0")})))
        except (ConnectionError, OSError):
            pass

    def request(self, args):
        self.counter += 1
        rid = str(self.counter)
        body = json.dumps(dict(args, id=rid), separators=(",", ":")).encode("gbk")
        self.sock.sendall(HEADER.pack(b"\xaa\0\0\0", PacketType.Request.value, len(body)) + body + b"\0")
        system_log.debug("send_packet", extra={"length": len(body), "data": body})
        while True:
            _, item = self.replies.get()
            if item.packet_type is PacketType.Response:
                reply = json.loads(item.data.decode("gbk"))
                if reply.get("id") == rid:
                    return reply


class RawPushReader:
    """A reader thread and a push thread as plain Python would write them."""

    def __init__(self, port, callback):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.pushes = queue.Queue()
        self.callback = callback
        threading.Thread(target=self.read, daemon=True).start()
        threading.Thread(target=self.consume, daemon=True).start()

    def read(self):
        try:
            while True:
                magic, number, n = HEADER.unpack(recv_exact(self.sock, 12))
                data = recv_exact(self.sock, n + 1)
                item = NameDict({"packet_type": PacketType(number), "data": data.rstrip(b"\0")})
                self.pushes.put((number, item))
                system_log.debug("recv_data", extra={"length": n, "data": data})
        except (ConnectionError, OSError):
            pass

    def consume(self):
        while True:
            _, item = self.pushes.get()
            self.callback(item.packet_type, json.loads(item.data.decode("gbk")))

    def start(self, count):
        body = json.dumps({"ReqType": PUSH_REQ, "count": count, "id": "x"}, separators=(",", ":")).encode("gbk")
        self.sock.sendall(HEADER.pack(b"\xaa\0\0\0", PacketType.Request.value, len(body)) + body + b"\0")

    def close(self):
        self.sock.close()


# ---- measurements ------------------------------------------------------------------------------------

def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def round_trips(calls, rounds):
    """Round-trip times of each call, in microseconds; the calls alternate, so both see the same machine load."""
    for _ in range(200):
        for call in calls:
            call(QUERY)
    samples = [[] for _ in calls]
    for _ in range(rounds):
        for call, times in zip(calls, samples):
            started = time.perf_counter_ns()
            call(QUERY)
            times.append((time.perf_counter_ns() - started) / 1000.0)
        if len(system_log.records) > 100000:
            system_log.clear()
    system_log.clear()
    return [(statistics.median(times), percentile(times, 0.99)) for times in samples]


class Counter:
    def __init__(self, total):
        self.total, self.count, self.done = total, 0, threading.Event()

    def __call__(self, packet_type, data):
        self.count += 1
        if self.count == self.total:
            self.done.set()


def push_run(start, counter):
    system_log.clear()
    started = time.perf_counter()
    start()
    if not counter.done.wait(300):
        raise RuntimeError("pushes did not all arrive: {} of {}".format(counter.count, counter.total))
    elapsed = time.perf_counter() - started
    system_log.clear()
    return elapsed


def cutter(count):
    buffer = b"".join(encode_frame(PacketType.Push, dict(PUSH_BODY, n=i)) for i in range(count))
    results = {}
    for name, cut in (("session cutter", gw_session._cut_frames), ("plain Python", cut_stream)):
        best = float("inf")
        for _ in range(5):
            started = time.perf_counter()
            frames, rest, fault = cut(buffer)
            best = min(best, time.perf_counter() - started)
        assert len(frames) == count and rest == b"" and fault is None
        results[name] = best
    return len(buffer), results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5000)
    parser.add_argument("--pushes", type=int, default=100000)
    options = parser.parse_args()

    proc, port = start_double()
    try:
        client = MorvexClient(port=port)
        raw = RawClient(port)
        threaded = ThreadedRawClient(port)
        ours, plain, hop = round_trips([client.call_rpc_json, raw.request, threaded.request], options.rounds)
        print("call_rpc_json round trip, {} rounds (microseconds)".format(options.rounds))
        print("  MorvexClient               median {:8.1f}   p99 {:8.1f}".format(*ours))
        print("  raw-socket Python          median {:8.1f}   p99 {:8.1f}".format(*plain))
        print("  ratio                      median {:8.2f}   p99 {:8.2f}".format(ours[0] / plain[0], ours[1] / plain[1]))
        print("  Python with a reader thread median {:7.1f}   p99 {:8.1f}".format(*hop))
        raw.close()
        threaded.close()

        counter = Counter(options.pushes)
        client.register_callback(counter)
        ours_push = push_run(lambda: client.session.send_packet(
            PacketType.Request, {"ReqType": PUSH_REQ, "count": options.pushes, "id": "x"}), counter)
        client.close()

        counter = Counter(options.pushes)
        reader = RawPushReader(port, counter)
        plain_push = push_run(lambda: reader.start(options.pushes), counter)
        reader.close()
        print("{} pushes to a callback (seconds; pushes per second)".format(options.pushes))
        print("  MorvexClient      {:6.3f}  {:10.0f}".format(ours_push, options.pushes / ours_push))
        print("  plain Python      {:6.3f}  {:10.0f}".format(plain_push, options.pushes / plain_push))
        print("  ratio             {:6.2f}".format(ours_push / plain_push))
    finally:
        proc.stdin.close()
        proc.kill()
        proc.wait()

    size, results = cutter(options.pushes)
    print("cutting one buffer of {} frames ({:.1f} MB), best of 5 (milliseconds)".format(options.pushes, size / 1e6))
    for name, seconds in results.items():
        print("  {:16s} {:8.1f}".format(name, seconds * 1000))
    print("  speed-up         {:8.1f}x".format(results["plain Python"] / results["session cutter"]))


if __name__ == "__main__":
    main()
