"""teskfilter.first_order_IIR_filter_hard_simulation on float64 input against
what a user would otherwise run, in one run:

- the plain Python loop it replaces (the tests' reference), on a shorter input;
- the best numpy/scipy form: scipy.signal.lfilter down the columns of the
  input seen as rows of eight (the recursion's eight interleaved chains);
  close to the loop's numbers but not identical, since lfilter orders its
  arithmetic otherwise.

Times are steady state (best of several calls after a first one). The output
array is made by the method; what making and first touching it costs
(np.empty plus page faults) is reported apart.

    .venv/bin/python bench/bench_iir_hard_simulation.py [samples]
"""
import pathlib
import sys
import time

import numpy as np
import scipy.signal

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))  # the repository root
from src.filter.teskfilter import teskfilter  # noqa: E402
from tests.filter.test_teskfilter import hard_reference as python_loop  # noqa: E402

REPEATS = 7


def best_of(runs, f, *args):
    f(*args)  # warm: steady state
    best, result = float("inf"), None
    for _ in range(runs):
        t = time.perf_counter()
        result = f(*args)
        best = min(best, time.perf_counter() - t)
    return best, result


def lfilter_columns(b0, b1, a1, x):
    n = len(x) - len(x) % 8
    head = scipy.signal.lfilter([b0, b1], [1, -a1], x[:n].reshape(-1, 8), axis=0).ravel()
    return head  # the last len(x) % 8 samples left out: a lower bound of its cost


def allocation(n):
    out = np.empty(n)
    out.fill(0.0)  # first touch: the page faults a fresh output costs
    return out


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
    short = min(n, 100_000)
    f = teskfilter()
    coef = f.iir_coe_cal(1.0, 0.2, 30.0, 0.5)
    data = np.random.default_rng(0).normal(size=n)

    ref_time, ref = best_of(1, python_loop, *coef, data[:short])
    ours_short, got = best_of(REPEATS, f.first_order_IIR_filter_hard_simulation, *coef, data[:short])
    assert got.tobytes() == ref.tobytes(), "results differ from the Python loop"
    ours, _ = best_of(REPEATS, f.first_order_IIR_filter_hard_simulation, *coef, data)
    numpy_time, _ = best_of(REPEATS, lfilter_columns, *coef, data)
    alloc, _ = best_of(REPEATS, allocation, n)

    print("first_order_IIR_filter_hard_simulation, float64, best of {} after a warm-up call".format(REPEATS))
    print("  {:>9} samples: python loop {:9.4f} s   teskfilter {:9.6f} s   ratio {:8.1f}x".format(
        short, ref_time, ours_short, ref_time / ours_short))
    print("  {:>9} samples: lfilter down the columns {:8.3f} ms   teskfilter {:8.3f} ms   ratio {:5.2f}x".format(
        n, numpy_time * 1e3, ours * 1e3, numpy_time / ours))
    print("  {:>9} samples: of which the output's allocation and first touch {:.3f} ms; the pass itself {:.3f} ms".format(
        n, alloc * 1e3, max(ours - alloc, 0) * 1e3))


if __name__ == "__main__":
    main()
