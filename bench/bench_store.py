"""Speed and memory of the columnar bar reads, per call, on generated tables.

Two tables are written into a temporary store: a daily one of 5,000 rows x 17 fields and a minute one of 120,000
rows x 10 fields (the library's default chunking: a few full chunks and a partial last one kept in memory once
opened). Times are microseconds per call (best of several rounds), the times asked for drawn at random over the
table or, for the "leftover" rows, inside the partial last chunk.

  O  open under the table's shared lock (`tvbcolz.attach`)
  D  raw decompression of the chunk holding the row (the library's own decompressor, through ctypes)
  P  open + bisection in Python over t[i, 0] + the row
  Q  open + the whole table into pandas + searchsorted + iloc
  G  BarColumnStore.get_bar, a time drawn at random each call; "G walk": the times of consecutive rows, as a
     back-test asks them
  G1 get_bar, the first read of a table in the process (fresh open, nothing known of the table)
  B1 get_bars(code), the first read of a table in the process: the open of a table handed back unread, with the
     check of every chunk file's header against its size and the metadata (measured on the shared machine, best
     of 3: the minute table of 37 chunk files 1,048 us before the check, 1,369 us with it; the daily one of 3,
     989 and 1,073 us)
  S  _cal_search.get_divider_fdx on an opened table
  R  get_bar repeated with the same time on an unchanged table written more than 3 s earlier (the usual case; a
     table written in the last seconds has its metadata content compared too: "R fresh"); "dict" is building
     the row's dictionary alone
  slice_fields over a 250-row table and over whole tables, against decompressing the chunks they span, and the
  peak extra memory of slice_fields (tracemalloc) against the result and one chunk

Run after `make build`:  PYTHONPATH=build/stage:platform .venv/bin/python bench/bench_store.py [--rounds 5]
"""
import argparse
import bisect
import ctypes
import ctypes.util
import glob
import os
import random
import shutil
import sys
import tempfile
import time
import tracemalloc

HOME = tempfile.mkdtemp(prefix="bench-store-")
os.environ["HOME"] = HOME  # the store root follows HOME; set before the package is imported

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import bcolz  # noqa: E402
import bcolz.carray_ext  # noqa: E402

from quorvel.mod.talvo.data import _cal_search  # noqa: E402
from quorvel.mod.talvo.data.bar_column_store import BarColumnStore  # noqa: E402
from quorvel.mod.talvo.utils import tvbcolz  # noqa: E402
from quorvel.mod.talvo.utils.tvbcolz import TvBcolz  # noqa: E402

DAY = 86400 * 10**9
MINUTE = 60 * 10**9
CALLS = 400
SYSTEM_BLOSC = ctypes.util.find_library("blosc")


def prices(rng, rows, columns):
    walk = 10.0 + np.cumsum(rng.normal(0, 0.05, rows))
    data = np.empty((rows, columns))
    for c in range(columns):
        data[:, c] = np.round(walk * (1 + 0.001 * c), 2)
    return data


def daily_table(rows, seed=1):
    rng = np.random.default_rng(seed)
    data = prices(rng, rows, 17)
    data[:, 0] = [float(pd.Timestamp("2000-01-03").value + i * DAY) for i in range(rows)]
    return data


def minute_table(rows, seed=2):
    rng = np.random.default_rng(seed)
    data = prices(rng, rows, 10)
    start = pd.Timestamp("2020-01-02 09:31").value
    data[:, 0] = [float(start + (i // 240) * DAY + (i % 240) * MINUTE) for i in range(rows)]
    return data


def per_call(fn, args, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for a in args:
            fn(a)
        best = min(best, (time.perf_counter() - start) / len(args))
    return best * 1e6


class Blosc:
    """The library's own decompressor, called on a chunk file's compressed bytes."""

    def __init__(self, library=None):
        lib = ctypes.CDLL(library or bcolz.carray_ext.__file__)
        self.decompress = lib.blosc_decompress_ctx
        self.decompress.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        self.decompress.restype = ctypes.c_int

    def chunk(self, path):
        with open(path, "rb") as f:
            raw = f.read()[16:]  # after the container header: one compressed buffer
        nbytes = int.from_bytes(raw[4:8], "little")
        return raw, nbytes

    def time(self, chunks, rounds):
        buffers = {nbytes: ctypes.create_string_buffer(nbytes) for _, nbytes in chunks}
        return per_call(lambda c: self.decompress(c[0], buffers[c[1]], c[1], 1), chunks, rounds)


def python_bisect(t, dt):
    lo, hi = 0, len(t)
    while lo < hi:
        mid = (lo + hi) // 2
        if dt < t[mid, 0]:
            hi = mid
        else:
            lo = mid + 1
    return t[max(lo - 1, 0)]


def table_case(name, kind, data, rounds, blosc, report):
    bz = TvBcolz(kind)
    code = name + ".XSHE"
    path = bz.shm_path(code)
    store = BarColumnStore(kind)
    opened = bz.attach(code, "r")
    chunklen, full = opened.chunklen, len(opened) // opened.chunklen
    keys = data[:, 0].astype(np.int64)
    rng = random.Random(3)
    in_chunks = [int(keys[rng.randrange(0, full * chunklen)]) + rng.choice((0, 1, -1)) for _ in range(CALLS)]
    in_leftover = [int(keys[rng.randrange(full * chunklen, len(keys))]) for _ in range(CALLS)]
    chunk_of = [blosc.chunk(os.path.join(path, "data", "__%d.blp" % (int(np.searchsorted(keys, dt, "right") - 1)
                                                                      // chunklen))) for dt in in_chunks]
    row = {}

    row["O"] = per_call(lambda dt: tvbcolz.attach(path), in_chunks[:100], rounds)
    row["D"] = blosc.time(chunk_of, rounds)
    if SYSTEM_BLOSC:
        row["D (system c-blosc)"] = Blosc(SYSTEM_BLOSC).time(chunk_of, rounds)
    row["P"] = per_call(lambda dt: python_bisect(bz.attach(code, "r"), dt), in_chunks[:100], rounds)
    frame_read = lambda dt: (lambda f: f.iloc[max(int(f[0].searchsorted(dt, "right")) - 1, 0)])(
        pd.DataFrame(bz.attach(code, "r")[:]))
    row["Q"] = per_call(frame_read, in_chunks[:40], rounds)
    row["G"] = per_call(lambda dt: store.get_bar(code, dt), in_chunks, rounds)
    row["G leftover"] = per_call(lambda dt: store.get_bar(code, dt), in_leftover, rounds)
    walk = [int(k) for k in keys[len(keys) // 3:len(keys) // 3 + CALLS]]
    row["G walk"] = per_call(lambda dt: store.get_bar(code, dt), walk, rounds)
    row["S"] = per_call(lambda dt: _cal_search.get_divider_fdx(opened, dt), in_chunks, rounds)
    row["S leftover"] = per_call(lambda dt: _cal_search.get_divider_fdx(opened, dt), in_leftover, rounds)
    same = [in_chunks[0]] * CALLS
    store.get_bar(code, same[0])
    row["R"] = per_call(lambda dt: store.get_bar(code, dt), same, rounds)
    fresh = code.replace(".", "F.")
    bz.create(fresh, data)
    store.get_bar(fresh, same[0])
    row["R fresh"] = per_call(lambda dt: store.get_bar(fresh, dt), same, rounds)
    cells = list(opened[0])
    fields = store.fields
    row["dict"] = per_call(lambda dt: dict(zip(fields, cells)), same, rounds)

    # First read of a table in the process: copies of the table, each read once.
    copies = []
    for i in range(8):
        copy = "%s%d.XSHE" % (name, i)
        shutil.copytree(path, bz.shm_path(copy))
        copies.append(copy)
    start = time.perf_counter()
    for copy in copies:
        store.get_bar(copy, in_chunks[0])
    row["G1"] = (time.perf_counter() - start) / len(copies) * 1e6
    # The open behind get_bars(code), which hands the table back unread: copies of the table, each opened once.
    for i in range(8, 40):
        copy = "%s%d.XSHE" % (name, i)
        shutil.copytree(path, bz.shm_path(copy))
        copies.append(copy)
    start = time.perf_counter()
    for copy in copies[8:]:
        store.get_bars(copy)
    files = len(glob.glob(os.path.join(path, "data", "__*.blp")))
    row["B1 (open, %d chunk files)" % files] = (time.perf_counter() - start) / len(copies[8:]) * 1e6

    # slice_fields over the whole table against decompressing every chunk file it has.
    columns = list(fields[:5])
    all_chunks = [blosc.chunk(p) for p in sorted(glob.glob(os.path.join(path, "data", "__*.blp")))]
    row["slice all"] = per_call(lambda _: store.slice_fields(opened, columns), [0] * 5, rounds)
    row["D all chunks"] = blosc.time(all_chunks, rounds) * len(all_chunks)
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    tracemalloc.reset_peak()
    result = store.slice_fields(opened, columns)
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    row["slice peak extra / (result + chunk)"] = peak / (result.nbytes + chunklen * data.shape[1] * 8)
    report[name] = row


def window_case(rounds, blosc, report):
    bz = TvBcolz("daily")
    bz.create("W250.XSHE", daily_table(250, seed=5))
    store = BarColumnStore("daily")
    opened = bz.attach("W250.XSHE", "r")
    path = bz.shm_path("W250.XSHE")
    chunks = [blosc.chunk(p) for p in sorted(glob.glob(os.path.join(path, "data", "__*.blp")))]
    columns = ["close", "open", "high", "low", "volume"]
    report["window 250"] = {
        "slice": per_call(lambda _: store.slice_fields(opened, columns), [0] * 200, rounds),
        "D chunks spanned": blosc.time(chunks, rounds) * len(chunks),
        "get_bars+slice": per_call(lambda _: store.get_bars("W250.XSHE", columns), [0] * 200, rounds),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    blosc = Blosc()
    report = {}
    try:
        TvBcolz("daily").create("DAILY.XSHE", daily_table(5000))
        TvBcolz("minute").create("MINUTE.XSHE", minute_table(120000))
        time.sleep(3.5)  # tables of a back-test were written earlier
        table_case("DAILY", "daily", daily_table(5000), args.rounds, blosc, report)
        table_case("MINUTE", "minute", minute_table(120000), args.rounds, blosc, report)
        window_case(args.rounds, blosc, report)
    finally:
        shutil.rmtree(HOME, ignore_errors=True)
    for name, row in report.items():
        print(name)
        for key, value in row.items():
            print("  %-38s %10.2f" % (key, value))
    for name in ("DAILY", "MINUTE"):
        r = report[name]
        print("%s: G/P %.2fx faster, G/Q %.2fx faster, S/D %.2f, S leftover %.2f us, G <= O+1.3D+20: %s, "
              "R - dict %.2f us" % (name, r["P"] / r["G"], r["Q"] / r["G"], r["S"] / r["D"], r["S leftover"],
                                    r["G"] <= r["O"] + 1.3 * r["D"] + 20, r["R"] - r["dict"]))
    w = report["window 250"]
    print("window 250: slice / D chunks %.2f" % (w["slice"] / w["D chunks spanned"]))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
