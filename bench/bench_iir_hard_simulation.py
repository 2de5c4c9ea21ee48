"""Times teskfilter.first_order_IIR_filter_hard_simulation on float64 input
against the plain Python loop it replaces (the tests' reference), in the
same run.

    .venv/bin/python bench/bench_iir_hard_simulation.py [samples]
"""
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))  # the repository root
from src.filter.teskfilter import teskfilter  # noqa: E402
from tests.filter.test_teskfilter import hard_reference as python_loop  # noqa: E402


def best_of(runs, f, *args):
    best, result = float("inf"), None
    for _ in range(runs):
        t = time.perf_counter()
        result = f(*args)
        best = min(best, time.perf_counter() - t)
    return best, result


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    f = teskfilter()
    coef = f.iir_coe_cal(1.0, 0.2, 30.0, 0.5)
    data = np.random.default_rng(0).normal(size=n)
    ref_time, ref = best_of(1, python_loop, *coef, data)
    ours_time, ours = best_of(5, f.first_order_IIR_filter_hard_simulation, *coef, data)
    assert ours.tobytes() == ref.tobytes(), "results differ from the Python loop"
    print("first_order_IIR_filter_hard_simulation, {} float64 samples".format(n))
    print("  python loop: {:10.4f} s".format(ref_time))
    print("  teskfilter:  {:10.6f} s".format(ours_time))
    print("  ratio:       {:10.1f}x".format(ref_time / ours_time))


if __name__ == "__main__":
    main()
