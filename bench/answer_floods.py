"""The answer decoder against pickle.loads on answers shaped to flood what it
keeps beside the values: per shape, the peak memory each load grew (VmHWM of
a fresh interpreter) and the CPU time it took, and their ratios, in one run.

The shapes are the flood tables of tests/test_zeltaremote.py (FLOODS and
EDGES), whose test holds the peak within twice pickle's plus 32 MiB: dicts
and sets popped as soon as made, chains of dicts filled a thousand deep, a
list of 40,000 live sets in one APPENDS, and dicts, sets and chains of dicts
of k keys each across the sizes where CPython's tables grow, and so on. Our figure is the client's adcwrite on
a local root; pickle's is pickle.loads of the same bytes, which an answer
must not be trusted to. Best CPU time of three loads each. Run from the
repository root, after ./scripts/setup:

    .venv/bin/python bench/answer_floods.py [name ...]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.test_zeltaremote import EDGES, FLOODS, PICKLE, load_one  # noqa: E402

LOADS = 3


def best(answer, loader=None):
    runs = [load_one(answer, *([loader] if loader else [])) for _ in range(LOADS)]
    return max(r[1] for r in runs), min(r[2] for r in runs)


def main(names):
    row = "{:<32} {:>9} {:>9} {:>8} {:>8} {:>8} {:>6}"
    print(row.format("answer", "ours MiB", "pickle", "limit", "ours s", "pickle", "ratio"))
    answers = {**FLOODS, **EDGES}
    for name in names or answers:
        ours_mib, ours_s = best(answers[name])
        pickle_mib, pickle_s = best(answers[name], PICKLE)
        print(row.format(name, ours_mib, pickle_mib, 2 * pickle_mib + 32, "%.3f" % ours_s, "%.3f" % pickle_s,
                         "%.1f" % (ours_s / max(pickle_s, 1e-3))))


if __name__ == "__main__":
    main(sys.argv[1:])
