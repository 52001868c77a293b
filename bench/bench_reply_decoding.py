"""Decoding data-service replies: the client's path (envelope and payload loaded against the admitted globals)
against plain `pickle.loads` and msgpack on the same bytes.

Run after `make build`:  PYTHONPATH=build/stage:platform .venv/bin/python bench/bench_reply_decoding.py

Also the memory a refused reply costs: a reply of zeros inflating to 1 GiB, refused under the default limit
(512 MiB) and under a 64 MiB one, each in a fresh interpreter; the figure is how far the peak resident memory
(VmHWM) rose above what the process held just before the reply was read (goal: a refusal within the limit plus a
few MiB). Inflated in one call bounded at the limit and then copied, the refusals grew memory by 1,025 and 129 MiB;
inflated a MiB at a time into one growing buffer, counted and refused as the count passes the limit, by 514 and
67 MiB. The steps cost the 100,000-row frame below (4.5 MB inflated) about 1-3 ms of its 33-41 ms (a busy machine;
best of 20 of `_handle_response` alone: 33.2 before, 36.3 ms after).

Measured on the shared build machine (best of 7, busy, so a few per cent is noise), client against plain:
100,000-row frame 21.7 against 23.3-24.2 ms; 10,000 instruments as a pickle 4.6 against 4.5-4.8 ms, as msgpack
10.0-10.6 against 9.7-10.0 ms. The admitted-globals check is asked once per distinct global, not per row.
"""
import collections
import os
import pathlib
import pickle
import subprocess
import sys
import timeit
import zlib

import msgpack
import numpy as np
import pandas as pd

from quorvel.mod.talvo.utils.tvrpc import APIClient

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from support import reply_peak  # noqa: E402

Response = collections.namedtuple("Response", "status_code content")
ROUNDS = 7


def frame_reply():
    """A 100,000-row daily bar frame (time index, floats, ints, texts, a categorical), pickled."""
    rows = 100_000
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({
        "open": rng.random(rows), "close": rng.random(rows), "volume": rng.integers(0, 10**6, rows),
        "order_book_id": ["%06d.SZ" % (i % 3000) for i in range(rows)],
        "board": pd.Categorical(rng.choice(["main", "gem", "star"], rows)),
    }, index=pd.date_range("2000-01-01", periods=rows, freq="min"))
    return pickle.dumps(frame)


def instrument_records():
    return [{"order_book_id": "%06d.SZ" % i, "symbol": "股票%d" % i, "type": "CS", "listed_date": "2001-01-01",
             "de_listed_date": "0000-00-00", "round_lot": 100.0, "board_type": "MainBoard", "exchange": "XSHE"}
            for i in range(10_000)]


def best_ms(decode):
    return min(timeit.repeat(decode, number=1, repeat=ROUNDS)) * 1e3


def compare(label, payload, plain):
    client = APIClient(base_url="http://127.0.0.1:9/")
    response = Response(200, pickle.dumps(zlib.compress(payload)))
    ours = best_ms(lambda: client._handle_response(response))
    theirs = best_ms(lambda: plain(zlib.decompress(pickle.loads(response.content))))
    print("{:44s} client {:8.2f} ms   plain {:8.2f} ms   {:+6.1f} %".format(
        label, ours, theirs, (ours / theirs - 1) * 100))


def peak(label, inflated_mib, limit):
    run = subprocess.run([sys.executable, "-c", reply_peak.script(inflated_mib, limit)], capture_output=True,
                         text=True, env=os.environ, check=True)
    gave, grown = reply_peak.outcome(run.stdout)
    print("{:44s} {:10s} peak grew {:8.1f} MiB".format(label, "read" if gave == "read" else "refused", grown))


def main():
    # msgpack fails on a pickle first, as it does for every pickled reply; the plain path pays that too.
    def msgpack_then_pickle(data):
        try:
            return msgpack.unpackb(data, raw=False, strict_map_key=False)
        except Exception:
            return pickle.loads(data)

    records = instrument_records()
    compare("100,000-row frame, pickle payload", frame_reply(), msgpack_then_pickle)
    compare("10,000 instruments, pickle payload", pickle.dumps(records), msgpack_then_pickle)
    compare("10,000 instruments, msgpack payload", msgpack.packb(records, use_bin_type=True),
            lambda data: msgpack.unpackb(data, raw=False, strict_map_key=False))
    peak("1 GiB reply, default limit (512 MiB)", 1024, APIClient.max_reply_size)
    peak("1 GiB reply, 64 MiB limit", 1024, 64 << 20)


if __name__ == "__main__":
    main()
