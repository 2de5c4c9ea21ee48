"""The answer decoder's array copy wherever the answer's bytes lie: a float64
array answer loaded with its samples at each of 64 offsets (a few bytes
pushed and popped before it), through the client's adcwrite on a local root
that answers the bytes at once; the fastest and slowest offset's time a
load, and their ratio. A plain copy whose destination lies just past its
source in the offsets of a 4 KiB page runs backwards: copied forwards, each
load waits on a store just made at its offset, and the copy takes many
times as long. pickle.loads of the same bytes is shown beside it (its copy
into a bytes object has no such care). Each row targets a slowest offset
within 1.5x the fastest. Run from the repository root, after
./scripts/setup:

    .venv/bin/python bench/answer_copy_offsets.py
"""
import os
import pickle
import sys
import time
import types

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import src.zeltaremote as zeltaremote  # noqa: E402
from bench.zeltaremote_calls import LocalRoot  # noqa: E402

OFFSETS = 64
ROUNDS = 5
LOADS = 200
MOST = 1.5  # the slowest offset against the fastest


def best(call):
    runs = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(LOADS):
            call()
        runs.append((time.perf_counter() - start) / LOADS)
    return min(runs)


def main():
    root = LocalRoot()
    root.records = {}
    zeltaremote.rpyc_connect = lambda **kwargs: types.SimpleNamespace(root=root)
    ours = zeltaremote.ZeltaRemote("local")
    rng = np.random.default_rng(2024)
    row = "{:<24} {:>10} {:>10} {:>7} {:>10} {:>10} {:>7}  {}"
    print(row.format("answer", "ours min", "max", "ratio", "loads min", "max", "ratio", "target"))
    missed = 0
    for n in (1024, 4096, 16384):
        for protocol in (4, 5):
            value = rng.standard_normal(n)
            body = pickle.dumps(value, protocol)[2:]
            ours_times, loads_times = [], []
            for k in range(OFFSETS):
                data = pickle.dumps(None, protocol)[:2] + b"C" + bytes([k]) + bytes(k) + b"0" + body
                root.records["answer"] = data
                assert (ours.adcwrite("answer") == value).all()
                ours_times.append(best(lambda: ours.adcwrite("answer")))
                loads_times.append(best(lambda: pickle.loads(data)))
            ratio = max(ours_times) / min(ours_times)
            missed += ratio > MOST
            print(row.format("float64 %d p%d" % (n, protocol), "%.2f" % (min(ours_times) * 1e6),
                             "%.2f" % (max(ours_times) * 1e6), "%.2f" % ratio, "%.2f" % (min(loads_times) * 1e6),
                             "%.2f" % (max(loads_times) * 1e6), "%.2f" % (max(loads_times) / min(loads_times)),
                             ("MISSES" if ratio > MOST else "meets") + " <= %.1fx" % MOST))
    print("%d row(s) short of their target" % missed)


if __name__ == "__main__":
    main()
