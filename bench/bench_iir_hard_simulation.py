"""teskfilter.first_order_IIR_filter_hard_simulation on float64 input against
what a user would otherwise run, in one run:

- a plain C loop with the same contract (the floor: bench/iir_ref.c, compiled
  here with the system's C compiler at -O3 -march=native -ffp-contract=off, its
  result from np.empty as ours is), at 10^3 to 10^6 samples: rounds of ours
  and of the C loop interleaved, best round of each, the ratio ours/C
  (1.0 = as fast as the floor);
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
from bench import cfloor  # noqa: E402
from bench.rounds import interleaved  # noqa: E402
from src.filter.teskfilter import teskfilter  # noqa: E402
from tests.filter.test_teskfilter import hard_reference as python_loop  # noqa: E402

REPEATS = 7
FLOOR_SIZES = [10 ** 3, 10 ** 4, 10 ** 5, 10 ** 6]
ROUNDS = 41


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


def floor_table(f, coef, data):
    ref, how = cfloor.build("iir_ref")
    if ref is None:
        print("C floor: none, {}".format(how))
        return
    ours_call, hard = f.first_order_IIR_filter_hard_simulation, ref.hard
    b0, b1, a1 = coef
    print("against the C floor ({}), rounds interleaved, best of {}".format(how, ROUNDS))
    print("  {:>9} {:>12} {:>12} {:>8}".format("samples", "ours us", "C us", "ours/C"))
    worst = 0.0
    for n in FLOOR_SIZES:
        x = data[:n]
        if hard(b0, b1, a1, x).tobytes() != ours_call(b0, b1, a1, x).tobytes():
            raise SystemExit("{} samples: the C floor differs from ours".format(n))
        t_ours, t_c = interleaved([lambda: ours_call(b0, b1, a1, x), lambda: hard(b0, b1, a1, x)], ROUNDS, 0.001)
        worst = max(worst, t_ours / t_c)
        print("  {:>9} {:>12.3f} {:>12.3f} {:>7.2f}x".format(n, t_ours * 1e6, t_c * 1e6, t_ours / t_c))
    print("  slowest against the C floor: {:.2f}x".format(worst))


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
    short = min(n, 100_000)
    f = teskfilter()
    coef = f.iir_coe_cal(1.0, 0.2, 30.0, 0.5)
    data = np.random.default_rng(0).normal(size=max(n, max(FLOOR_SIZES)))

    print("first_order_IIR_filter_hard_simulation, float64")
    floor_table(f, coef, data)

    ref_time, ref = best_of(1, python_loop, *coef, data[:short])
    ours_short, got = best_of(REPEATS, f.first_order_IIR_filter_hard_simulation, *coef, data[:short])
    assert got.tobytes() == ref.tobytes(), "results differ from the Python loop"
    ours, _ = best_of(REPEATS, f.first_order_IIR_filter_hard_simulation, *coef, data[:n])
    numpy_time, _ = best_of(REPEATS, lfilter_columns, *coef, data[:n])
    alloc, _ = best_of(REPEATS, allocation, n)

    print("against Python and numpy, best of {} after a warm-up call".format(REPEATS))
    print("  {:>9} samples: python loop {:9.4f} s   teskfilter {:9.6f} s   ratio {:8.1f}x".format(
        short, ref_time, ours_short, ref_time / ours_short))
    print("  {:>9} samples: lfilter down the columns {:8.3f} ms   teskfilter {:8.3f} ms   ratio {:5.2f}x".format(
        n, numpy_time * 1e3, ours * 1e3, numpy_time / ours))
    print("  {:>9} samples: of which the output's allocation and first touch {:.3f} ms; the pass itself {:.3f} ms".format(
        n, alloc * 1e3, max(ours - alloc, 0) * 1e3))


if __name__ == "__main__":
    main()
