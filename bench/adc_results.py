"""Reassembly of ADC result bursts against plain numpy, in one run.

For 10^4 and 10^5 packets of each kind (averaged, raw, demodulation in the
current and the old layout) it times the record's get_list against

- the numpy a user would write: np.frombuffer(b"".join(bodies), ">i2")
  .astype(np.float64) and the same reshapes;
- the floor: one memcpy of the same bytes, already joined, into fresh memory;

and the counter ordering (parse_unordered_data) against a dict and sorted().
It prints the best times, the ratios, and the peak memory each call takes
beyond its result: what tracemalloc sees (numpy's and Python's allocations),
plus, for ours, the C++ bookkeeping that it does not see (a reference, a
pointer and a length per packet: BOOKKEEPING bytes each). Run from the
repository root:

    .venv/bin/python bench/adc_results.py [packets ...]
"""
import ctypes
import os
import random
import sys
import time
import tracemalloc

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from src.adc.adc_results import AvgData, DemodulationData, RawData  # noqa: E402

REPEATS = 5
MB = 1 / 2 ** 20
BOOKKEEPING = 40


def numpy_values(bodies):
    return np.frombuffer(b"".join(bodies), ">i2").astype(np.float64)


def memcpy(blob):
    out = np.empty(len(blob), np.uint8)
    ctypes.memmove(out.ctypes.data, blob, len(blob))
    return out


class Case:
    """One kind of burst: its packets, our call, the numpy call, and the bytes the result is made of."""

    def __init__(self, label, packets, ours, numpy_call, taken):
        self.label, self.packets, self.ours, self.numpy_call = label, packets, ours, numpy_call
        self.blob = b"".join(taken(p) for p in packets)


def cases(n, rng):
    def packets(size):
        blob = rng.integers(0, 256, n * size, dtype=np.uint8).tobytes()
        return [blob[i * size:(i + 1) * size] for i in range(n)]

    avg, raw, demod, old = packets(1024), packets(1280), packets(514), packets(88)
    windows = 4
    return [
        Case("averaged", avg, lambda: AvgData(avg).get_list(n * 128, 1, 1),
             lambda: numpy_values(avg)[:n * 512], lambda p: p),
        Case("raw", raw, lambda: RawData(raw).get_list(1, n * 20, 1),
             lambda: numpy_values(raw)[:n * 640].reshape(n * 80, 8).T, lambda p: p),
        Case("demodulation", demod, lambda: DemodulationData(demod).get_list(n, 1, offset=2),
             lambda: numpy_values([p[2:514] for p in demod]).reshape(n, 1, 16, 8, 2).transpose(1, 2, 3, 4, 0),
             lambda p: p[2:514]),
        Case("demodulation old", old, lambda: DemodulationData(old).get_list_old(n // windows, windows),
             lambda: numpy_values([p[:80] for p in old]).reshape(n // windows, windows, 20, 2).transpose(1, 2, 3, 0),
             lambda p: p[:80]),
    ]


def best_time(call):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        del result
    return min(times)


def peak_extra(call):
    """Peak memory that tracemalloc sees during the call, beyond the result it returns."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    result = call()
    extra = tracemalloc.get_traced_memory()[1] - base - result.nbytes
    tracemalloc.stop()
    del result
    return extra


def ordering(n, rng):
    counters = list(range(n))
    random.Random(n).shuffle(counters)
    burst = [(c % 65536).to_bytes(2, "big") + bytes(1024) for c in counters[:min(n, 65536)]]

    def plain():
        by_counter = {}
        for p in burst:
            by_counter[int.from_bytes(p[:2], "big")] = p[2:]
        return [by_counter[c] for c in sorted(by_counter)]

    record = AvgData([])
    assert record.parse_unordered_data(burst) == plain()
    return len(burst), best_time(lambda: record.parse_unordered_data(burst)), best_time(plain)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [10 ** 4, 10 ** 5]
    rng = np.random.default_rng(2024)
    print("get_list against numpy and a memcpy of the same bytes, best of {}".format(REPEATS))
    header = "{:<17} {:>7} {:>9} {:>9} {:>9} {:>8} {:>10} {:>10} {:>10} {:>10}"
    row = "{:<17} {:>7} {:>9.2f} {:>9.2f} {:>9.2f} {:>7.1f}x {:>9.2f}x {:>10.1f} {:>10.1f} {:>10.1f}"
    print(header.format("burst", "packets", "ours ms", "numpy ms", "memcpy ms", "numpy/", "ours/", "result MB",
                        "ours +MB", "numpy +MB"))
    for n in sizes:
        for case in cases(n, rng):
            ours = case.ours()
            if not np.array_equal(ours, case.numpy_call()) or ours.shape != case.numpy_call().shape:
                raise SystemExit("{}: the result differs from numpy's".format(case.label))
            size = ours.nbytes
            del ours
            t_ours, t_numpy = best_time(case.ours), best_time(case.numpy_call)
            t_floor = best_time(lambda: memcpy(case.blob))
            extra = [peak_extra(case.ours) + BOOKKEEPING * n, peak_extra(case.numpy_call)]
            print(row.format(case.label, n, t_ours * 1e3, t_numpy * 1e3, t_floor * 1e3, t_numpy / t_ours,
                             t_ours / t_floor, size * MB, *(e * MB for e in extra)))
            del case
    print("\nparse_unordered_data against a dict and sorted(), best of {}".format(REPEATS))
    print("{:>8} {:>9} {:>9} {:>8}".format("packets", "ours ms", "plain ms", "plain/"))
    for n in sizes:
        count, t_ours, t_plain = ordering(n, rng)
        print("{:>8} {:>9.2f} {:>9.2f} {:>7.1f}x".format(count, t_ours * 1e3, t_plain * 1e3, t_plain / t_ours))


if __name__ == "__main__":
    main()
