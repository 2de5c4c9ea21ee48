"""AWGDevice.split of long sparse waves (pulse trains at 2 GS/s) against
one np.count_nonzero pass over the same array, and against the window scan
written out directly in Python (tools/split_reference.py), in one run.

Prints, per wave, the best time of each and the ratios: split / one
count_nonzero pass (the floor: split must read the zeros once), and window
scan / split. The window scan runs at every size; its segments must equal
split's. Run from the repository root:

    .venv/bin/python bench/split.py [samples ...]
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from src.awgdevice import AWGDevice  # noqa: E402
from tools.split_reference import window_scan  # noqa: E402

WINDOW = 2000          # 1 us at 2 GS/s, the driver's continuous_zeros_pts
SLOW = 2.0             # seconds: slower calls are timed once, not best of REPEATS
REPEATS = 5


def pulse_train(n, period, width, rng):
    """Gaussian pulses of `width` samples every `period` samples, with a little jitter, zero between them."""
    wave = np.empty(n)
    wave.fill(0.0)  # memory really written, as a computed wave's is (np.zeros maps one shared zero page)
    t = np.arange(width) - width / 2
    pulse = np.exp(-(t / (width / 6)) ** 2)
    for start in range(period // 2, n - 2 * width, period):
        at = start + int(rng.integers(0, width))
        wave[at:at + width] = rng.uniform(0.2, 0.9) * pulse
    return wave


PATTERNS = [
    ("pulse 100 ns every 10 us", 20_000, 200),
    ("pulse 1 us every 100 us", 200_000, 2_000),
    ("pulse 1 us every 1 ms", 2_000_000, 2_000),
]


def best_time(call):
    start = time.perf_counter()
    result = call()
    first = time.perf_counter() - start
    if first > SLOW:
        return first, result
    times = [first]
    for _ in range(REPEATS - 1):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [10 ** 6, 10 ** 7, 2 * 10 ** 7]
    dev = AWGDevice.__new__(AWGDevice)
    dev.continuous_zeros_pts = WINDOW
    rng = np.random.default_rng(2024)
    print("split of sparse float64 waves at 2 GS/s (window {} samples), best of {}".format(WINDOW, REPEATS))
    header = "{:>9} {:<26} {:>6} {:>9} {:>10} {:>7} {:>12} {:>8}"
    print(header.format("samples", "wave", "segs", "split ms", "count ms", "split/", "window ms", "window/"))
    print(header.format("", "", "", "", "(1 pass)", "count", "(Python)", "split"))
    for n in sizes:
        for label, period, width in PATTERNS:
            wave = pulse_train(n, period, width, rng)
            t_split, segments = best_time(lambda: dev.split(wave))
            t_count, _ = best_time(lambda: np.count_nonzero(wave))
            t_scan, reference = best_time(lambda: window_scan(wave, WINDOW))
            if reference != segments:
                raise SystemExit("split and the window scan differ for {} samples, {}".format(n, label))
            print("{:>9} {:<26} {:>6} {:>9.3f} {:>10.3f} {:>7.2f} {:>12.1f} {:>8.0f}".format(
                n, label, len(segments), t_split * 1e3, t_count * 1e3, t_split / t_count, t_scan * 1e3,
                t_scan / t_split))


if __name__ == "__main__":
    main()
