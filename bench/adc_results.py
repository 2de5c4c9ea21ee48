"""Reassembly of ADC result bursts against plain numpy and a C loop, in one run.

For 10^3, 10^4 and 10^5 packets of each kind (averaged, raw, demodulation in
the current and the old layout) it times the record's get_list against

- the floor: a plain C loop of the same contract (bench/adc_results_ref.c,
  built by bench/cfloor.py): one pass over the packets with the GIL held,
  the result allocated with np.empty as ours is, reshaped as ours is;
- the numpy a user would write: np.frombuffer(b"".join(bodies), ">i2")
  .astype(np.float64) and the same reshapes;

in interleaved rounds (ours, C, numpy, again), and the counter ordering
(parse_unordered_data) against a dict and sorted(). It prints the best times,
the ratios, and the peak memory each call takes beyond its result: what
tracemalloc sees (numpy's and Python's allocations), plus, for ours, the C++
bookkeeping that it does not see (for each packet that is not read straight
from the list: a reference, a pointer and a length, and the run taken from
it). The CPUs it may use are those of the process: to measure on one core,

    taskset -c 2 .venv/bin/python bench/adc_results.py [packets ...]

Run from the repository root.
"""
import os
import random
import sys
import tracemalloc

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from src.adc.adc_results import AvgData, DemodulationData, RawData  # noqa: E402
from bench import cfloor  # noqa: E402
from bench.rounds import interleaved  # noqa: E402

ROUNDS = 7
ROUND_SECONDS = 0.01
MB = 1 / 2 ** 20
BOOKKEEPING = 40  # bytes a packet: its entry (object, pointer, length) and its run


def numpy_values(bodies):
    return np.frombuffer(b"".join(bodies), ">i2").astype(np.float64)


class Case:
    """One kind of burst: its packets, our call, the C floor's, numpy's, and our bookkeeping a packet."""

    def __init__(self, label, packets, ours, floor, numpy_call, bookkeeping):
        self.label, self.packets, self.ours, self.floor, self.numpy_call = label, packets, ours, floor, numpy_call
        self.bookkeeping = bookkeeping


def cases(n, rng, ref):
    def packets(size):
        blob = rng.integers(0, 256, n * size, dtype=np.uint8).tobytes()
        return [blob[i * size:(i + 1) * size] for i in range(n)]

    avg, raw, demod, old = packets(1024), packets(1280), packets(514), packets(88)
    windows = 4
    reps = n // windows
    return [
        Case("averaged", avg, lambda: AvgData(avg).get_list(n * 128, 1, 1),
             lambda: ref.reassemble(avg, 0, 1024, True, None, None),
             lambda: numpy_values(avg)[:n * 512], BOOKKEEPING),
        Case("raw", raw, lambda: RawData(raw).get_list(1, n * 20, 1),
             lambda: ref.reassemble(raw, 0, 1280, True, (n * 80, 8), (1, 0)),
             lambda: numpy_values(raw)[:n * 640].reshape(n * 80, 8).T, BOOKKEEPING),
        Case("demodulation", demod, lambda: DemodulationData(demod).get_list(n, 1, offset=2),
             lambda: ref.reassemble(demod, 2, 512, False, (n, 1, 16, 8, 2), (1, 2, 3, 4, 0)),
             lambda: numpy_values([p[2:514] for p in demod]).reshape(n, 1, 16, 8, 2).transpose(1, 2, 3, 4, 0),
             BOOKKEEPING),
        Case("demodulation old", old, lambda: DemodulationData(old).get_list_old(reps, windows),
             lambda: ref.reassemble(old, 0, 80, False, (reps, windows, 20, 2), (1, 2, 3, 0)),
             lambda: numpy_values([p[:80] for p in old]).reshape(reps, windows, 20, 2).transpose(1, 2, 3, 0), 0),
    ]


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


def ordering(n):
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
    return (len(burst), *interleaved([lambda: record.parse_unordered_data(burst), plain], ROUNDS, ROUND_SECONDS))


def main():
    sizes = [int(float(a)) for a in sys.argv[1:]] or [10 ** 3, 10 ** 4, 10 ** 5]
    ref, how = cfloor.build("adc_results_ref")
    if ref is None:
        raise SystemExit("the C floor is needed: " + how)
    rng = np.random.default_rng(2024)
    print("get_list against a C loop ({}) and numpy, best of {} interleaved rounds, on {} CPUs".format(
        how, ROUNDS, len(os.sched_getaffinity(0))))
    header = "{:<17} {:>7} {:>9} {:>9} {:>9} {:>7} {:>8} {:>10} {:>10} {:>10}"
    row = "{:<17} {:>7} {:>9.3f} {:>9.3f} {:>9.3f} {:>6.2f}x {:>7.1f}x {:>10.1f} {:>10.1f} {:>10.1f}"
    print(header.format("burst", "packets", "ours ms", "C ms", "numpy ms", "ours/C", "numpy/", "result MB",
                        "ours +MB", "numpy +MB"))
    for n in sizes:
        for case in cases(n, rng, ref):
            ours, floor, plain = case.ours(), case.floor(), case.numpy_call()
            for other, name in ((floor, "the C loop's"), (plain, "numpy's")):
                if ours.shape != other.shape or not np.array_equal(ours, other):
                    raise SystemExit("{}: the result differs from {}".format(case.label, name))
            size = ours.nbytes
            del ours, floor, plain
            t_ours, t_floor, t_numpy = interleaved([case.ours, case.floor, case.numpy_call], ROUNDS, ROUND_SECONDS)
            extra = [peak_extra(case.ours) + case.bookkeeping * n, peak_extra(case.numpy_call)]
            print(row.format(case.label, n, t_ours * 1e3, t_floor * 1e3, t_numpy * 1e3, t_ours / t_floor,
                             t_numpy / t_ours, size * MB, *(e * MB for e in extra)))
            del case
    print("\nparse_unordered_data against a dict and sorted(), best of {} interleaved rounds".format(ROUNDS))
    print("{:>8} {:>9} {:>9} {:>8}".format("packets", "ours ms", "plain ms", "plain/"))
    for n in sizes:
        count, t_ours, t_plain = ordering(n)
        print("{:>8} {:>9.3f} {:>9.3f} {:>7.1f}x".format(count, t_ours * 1e3, t_plain * 1e3, t_plain / t_ours))


if __name__ == "__main__":
    main()
