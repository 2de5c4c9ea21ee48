"""SampleWaver.getContent() against the same result computed with whole-array
numpy operations, and against a plain C loop with the same contract (the
floor: bench/samplepass_ref.c, built by bench/cfloor.py), at sizes from 10^4
to 2*10^7 samples, in one run.

Prints, per size and case, the best time of each, the ratio of ours to the C
loop (1.0 = as fast as the floor) and of numpy to ours; then, at the largest
size, the peak memory each side allocates during the call (tracemalloc sees
numpy's and Python's allocations) next to the size of the output. Run from the
repository root:

    .venv/bin/python bench/samplewaver.py [samples ...]
"""
import math
import os
import sys
import tracemalloc

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from bench import cfloor  # noqa: E402
from bench.rounds import interleaved  # noqa: E402
from src.wave import SampleWaver  # noqa: E402

SIZES = [10 ** 4, 10 ** 5, 10 ** 6, 10 ** 7, 2 * 10 ** 7]
REPEATS = 5
ROUND_SECONDS = 0.005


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


def peak_memory(call):
    tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    result = call()
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    del result
    return peak


def cases(wave, marker):
    return [
        ("plain", {}, 1),
        ("marker", {"marker": marker}, 1),
        ('"v5" shift', {"rfsoc_flag": 1}, 1),
        ("cycle 2.5", {}, 2.5),
        ("marker, v5, 2.5", {"marker": marker, "rfsoc_flag": 1}, 2.5),
    ]


def main():
    sizes = [int(float(a)) for a in sys.argv[1:]] or SIZES
    ref, how = cfloor.build("samplepass_ref")
    print("getContent() of float64 waves, best of {} interleaved rounds; C floor: {}".format(REPEATS, how))
    header = "{:>9} {:<16} {:>10} {:>10} {:>10} {:>8} {:>10}"
    print(header.format("samples", "case", "ours us", "C us", "numpy us", "ours/C", "numpy/ours"))
    worst = 0.0
    for n in sizes:
        rng = np.random.default_rng(2024)
        wave = rng.uniform(-1.1, 1.1, n)
        marker = rng.integers(0, 2, n)
        for label, kwargs, cycle in cases(wave, marker):
            w = SampleWaver(wave, **kwargs)
            count = w.getTicks(cycle)
            shift = 2 if kwargs.get("rfsoc_flag") else 0
            ours = w.getContent(cycle)
            if ours != numpy_content(wave, cycle=cycle, **kwargs):
                raise SystemExit("{} {}: the fused result differs from numpy's".format(n, label))
            calls = [lambda: w.getContent(cycle), lambda: numpy_content(wave, cycle=cycle, **kwargs)]
            if ref is not None:
                c_args = (wave, 32767.0, 0.0, shift, kwargs.get("marker"), count)
                if ref.content(*c_args) != ours:
                    raise SystemExit("{} {}: the C floor differs".format(n, label))
                calls.append(lambda: ref.content(*c_args))
            t_ours, t_numpy, t_c = interleaved(calls, REPEATS, ROUND_SECONDS) + [float("nan")] * (3 - len(calls))
            if ref is not None:
                worst = max(worst, t_ours / t_c)
            print("{:>9} {:<16} {:>10.1f} {:>10.1f} {:>10.1f} {:>7.2f}x {:>9.1f}x".format(
                n, label, t_ours * 1e6, t_c * 1e6, t_numpy * 1e6, t_ours / t_c, t_numpy / t_ours))
    if ref is not None:
        print("slowest against the C floor: {:.2f}x".format(worst))

    n = max(sizes)
    rng = np.random.default_rng(2024)
    wave, marker = rng.uniform(-1.1, 1.1, n), rng.integers(0, 2, n)
    mb = 1 / 2 ** 20
    print("\npeak memory during the call at {} samples".format(n))
    print("{:<16} {:>10} {:>10} {:>10}".format("case", "ours MB", "numpy MB", "output MB"))
    for label, kwargs, cycle in cases(wave, marker):
        w = SampleWaver(wave, **kwargs)
        m_ours = peak_memory(lambda: w.getContent(cycle))
        m_numpy = peak_memory(lambda: numpy_content(wave, cycle=cycle, **kwargs))
        print("{:<16} {:>10.1f} {:>10.1f} {:>10.1f}".format(label, m_ours * mb, m_numpy * mb, 2 * w.getTicks(cycle) * mb))


if __name__ == "__main__":
    main()
