"""SampleWaver.getContent() of a 10^7-sample float64 wave against the same
result computed with whole-array numpy operations, in one run.

Prints, per case, the best time of each, their ratio and the peak memory each
allocates during the call (tracemalloc sees numpy's and Python's allocations),
next to the size of the output. Run from the repository root:

    .venv/bin/python bench/samplewaver.py [samples]
"""
import math
import os
import sys
import time
import tracemalloc

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from src.wave import SampleWaver  # noqa: E402

REPEATS = 5


def numpy_content(wave, amplitude=32767, offset=0, cycle=1, rfsoc_flag=0, marker=None):
    """The sample bytes as whole-array numpy operations."""
    if cycle == 1:
        s = wave * amplitude + offset
    else:
        repeats = math.floor(cycle) + (1 if cycle % 1 else 0)
        s = np.tile(wave, repeats)[:int(cycle * len(wave))] * amplitude + offset
    a = np.clip(s, -32768, 32767).astype(np.int16)
    if rfsoc_flag != 0:
        a = a >> 2
    if marker is not None:
        n, m = len(a), len(marker)
        marks = marker if m == n else (marker[:n] if m > n else np.pad(marker, (0, n - m)))
        a = ((a.astype(np.int64) & 0xFFFE) | marks).astype(np.int16)
    return a.tobytes()


def best_time(call):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def peak_memory(call):
    tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    result = call()
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    del result
    return peak


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10 ** 7
    rng = np.random.default_rng(2024)
    wave = rng.uniform(-1.1, 1.1, n)
    marker = rng.integers(0, 2, n)
    cases = [
        ("plain", {}, 1),
        ("marker", {"marker": marker}, 1),
        ('"v5" shift', {"rfsoc_flag": 1}, 1),
        ("cycle 2.5", {}, 2.5),
        ("marker, v5, 2.5", {"marker": marker, "rfsoc_flag": 1}, 2.5),
    ]
    mb = 1 / 2 ** 20
    print("getContent() of {} float64 samples, best of {}".format(n, REPEATS))
    header = "{:<17} {:>9} {:>9} {:>7}   {:>10} {:>10} {:>10}"
    print(header.format("case", "fused ms", "numpy ms", "ratio", "fused MB", "numpy MB", "output MB"))
    for label, kwargs, cycle in cases:
        w = SampleWaver(wave, **kwargs)
        fused = w.getContent(cycle)
        expected = numpy_content(wave, cycle=cycle, **kwargs)
        if fused != expected:
            raise SystemExit("{}: the fused result differs from numpy's".format(label))
        del fused, expected
        t_fused = best_time(lambda: w.getContent(cycle))
        t_numpy = best_time(lambda: numpy_content(wave, cycle=cycle, **kwargs))
        m_fused = peak_memory(lambda: w.getContent(cycle))
        m_numpy = peak_memory(lambda: numpy_content(wave, cycle=cycle, **kwargs))
        out = 2 * w.getTicks(cycle)
        print("{:<17} {:>9.2f} {:>9.2f} {:>6.1f}x   {:>10.1f} {:>10.1f} {:>10.1f}".format(
            label, t_fused * 1e3, t_numpy * 1e3, t_numpy / t_fused, m_fused * mb, m_numpy * mb, out * mb))


if __name__ == "__main__":
    main()
