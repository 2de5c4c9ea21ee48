"""The zero-run split of a wave written out directly in Python: the window
scan that re-tests each window, and each stretch a zero run grows to, with
numpy's count_nonzero. The driver's split gives the same segments in one
pass; tests and bench/split.py compare the two.

`tail=True` appends the final data part whenever samples remain after the
scan (the driver's behaviour); `tail=False` appends it only when the scan
stopped inside the last window, which drops the tail of waves whose step is
larger than the window.
"""
import numpy as np


def step_of(n):
    return 800 if n <= 400000 else 4000 if n <= 1000000 else 8000


def window_scan(wave, window, tail=True):
    n = wave.shape[0]
    if wave[:window].shape == wave.shape:
        return [(1, (0, n))]
    step = step_of(n)
    i = start = 0
    out = []
    while i < n - window:
        if np.count_nonzero(wave[i:i + window]) == 0:
            if i > 0 and start != i:
                out.append((1, (start, i)))
            j = i + step
            while j < n and np.count_nonzero(wave[i:j + window]) == 0:
                j += step
            out.append((0, (i, j - step + window)))
            i = start = j - step + window
        else:
            i += step
    if (start < n) if tail else (n - window <= i < n):
        out.append((1, (start, n)))
    return out
