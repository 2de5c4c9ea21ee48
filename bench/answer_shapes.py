"""The remote client's answer loading against the allow-list Unpickler and
plain pickle.loads, per shape of answer, in one run.

Every row loads the same pickle bytes three ways:
- ours: src.zeltaremote.ZeltaRemote.adcwrite on a local root that answers
  the bytes at once (the client's own decoder, no network);
- allow-list: the plain client of bench/zeltaremote_calls.py (PyRemote), whose
  adcwrite hands the bytes to pickle's C Unpickler with an allow-list
  (find_class), through the same local root: both pay the same forwarding;
- pickle.loads: the bytes loaded directly, no call around it, which an answer
  must not be trusted to.

The shapes: a small dict; lists of 1,000 floats, ints, str and (str, float)
tuples; dicts of 1,000 str keys (to ints, to str) and int keys; a settings
answer of 100 channel dicts of 3 str keys; sets of 1,000 ints and str; an
OrderedDict jump table of 100 entries; a dict of ten 64-sample float64 arrays (these at
pickle's default protocol); then float64 and int16 arrays of 64 to 1,048,576
samples, at protocols 4 and 5, little-endian (LE, native) and big-endian
(BE), each in a loop that drops every result and in one that keeps them (a
list let go after each round, at most KEEP_BYTES held): a dropping loop may
get the memory it just freed back warm, a keeping one needs new memory for
every load (fresh pages, unless the allocator still holds what the last
round let go). The three take turns round after round (bench/rounds.py),
best round of ROUNDS.

Columns: the row; the answer's size in bytes; microseconds a load for ours,
the allow-list Unpickler and pickle.loads; ours/allow-list and ours/loads
(below 1: ours faster); the targets and whether the row meets them. Every row
targets at most 1.0x the allow-list Unpickler, arrays at most 0.6x, and an
answer over 4 KiB also at most 1.2x pickle.loads; the answers of str keys
(the STR_KEYS rows) at most 1.0x pickle.loads, whatever their size. A row that cannot reach its
target prints the reason REASONS keeps for it. Run from the repository
root, after ./scripts/setup (two to three minutes):

    .venv/bin/python bench/answer_shapes.py [text ...]

With texts, only the rows whose names hold one of them.
"""
import os
import pickle
import sys
import types
from collections import OrderedDict

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import src.zeltaremote as zeltaremote  # noqa: E402
from bench.rounds import interleaved  # noqa: E402
from bench.zeltaremote_calls import LocalRoot, PyRemote  # noqa: E402

ROUNDS = 9
KEEP_BYTES = 256 << 20          # the most a keeping loop holds at once, about
SAMPLES = {64: 16000, 4096: 6000, 65536: 600, 1048576: 32}  # array length: loads a round
LARGE = 4096                    # answers over this many bytes also target pickle.loads
# rows of str keys, which target pickle.loads at any size: each is hashed and
# put as pickle's own SETITEMS and ADDITEMS put it, with its price paid first
STR_KEYS = ("dict of 1000 str", "settings", "set of 1000 str")
ANSWER = "answer"               # the name the local root answers the row's bytes under

# Why a row cannot reach its target, printed beside it where it misses:
# (a text the row's name holds, the reason), the first that fits.
COPY = ("both copy the samples once, ours from the answer into the array, pickle's into a bytes object the "
        "array views: the copy is the time")
REASONS = [
    ("OrderedDict", "each key's compares are priced by a walk of its table before it goes in, twice (its own index "
                    "looks each up again), and for each entry's dict"),
    (" 1048576 ", COPY), (" 65536 ", COPY), (" keep", COPY + " (and fresh pages for each)"),
]


def reason(name):
    return next((why for text, why in REASONS if text in name), None)

rng = np.random.default_rng(2024)


def jump_table(n):
    return OrderedDict(("jt%d" % i, {"wave": "sine", "cycles": 2.5 + i % 4} if i % 2 == 0 else {"idle": 100 + i})
                       for i in range(n))


def settings(n):
    """A settings answer: a dict of 3 str keys for each of n channels."""
    return {"ch%d" % i: {"amp": 0.01 * i, "offset": -0.5 + 0.01 * i, "enabled": i % 3 != 0} for i in range(n)}


# name, the value to pickle, loads a round
SHAPES = [
    ("small dict", lambda: {"a": [1, 2.5], "b": (1, 2), "c": {1, 2, 3}}, 200000),
    ("list of 1000 floats", lambda: rng.standard_normal(1000).tolist(), 6000),
    ("list of 1000 ints", lambda: rng.integers(-2 ** 20, 2 ** 20, 1000).tolist(), 6000),
    ("list of 1000 str", lambda: ["ch%d_%04d" % (i % 4, i) for i in range(1000)], 4000),
    ("1000 (str, float) tuples", lambda: [("t%04d" % i, x) for i, x in enumerate(rng.standard_normal(1000).tolist())],
     2000),
    ("dict of 1000 str keys", lambda: {"reg_%04d" % i: i for i in range(1000)}, 2000),
    ("dict of 1000 str -> str", lambda: {"reg_%04d" % i: "val_%04d" % i for i in range(1000)}, 2000),
    ("settings, 100 channels of 3", lambda: settings(100), 3000),
    ("dict of 1000 int keys", lambda: {i * 7: i * 0.5 for i in range(1000)}, 3000),
    ("set of 1000 ints", lambda: set(range(1000, 4000, 3)), 4000),
    ("set of 1000 str", lambda: {"ch%d_%04d" % (i % 4, i) for i in range(1000)}, 3000),
    ("OrderedDict jump table, 100", lambda: jump_table(100), 6000),
    ("dict of ten 64-sample f8", lambda: {"ch%d" % i: rng.standard_normal(64) for i in range(10)}, 12000),
]


def array(kind, n):
    return rng.standard_normal(n) if kind == "float64" else rng.integers(-2 ** 15, 2 ** 15, n, dtype=np.int16)


def rows():
    """(name, bytes to load, loads a round, keep, is an array) of every row, the
    bytes made as the row's turn comes (the large ones are not all held at once)."""
    for name, make, loops in SHAPES:
        yield name, pickle.dumps(make()), loops, False, False
    for kind in ("float64", "int16"):
        for n, loops in SAMPLES.items():
            for protocol in (4, 5):
                for order in ("LE", "BE"):
                    value = array(kind, n)
                    if order == "BE":
                        value = value.astype(value.dtype.newbyteorder(">"))
                    data = pickle.dumps(value, protocol)
                    for keep in (False, True):
                        yield ("%s %d %s p%d %s" % (kind, n, order, protocol, "keep" if keep else "drop"), data,
                               min(loops, max(2, KEEP_BYTES // len(data))) if keep else loops, keep, True)


def same(a, b):
    """Equal in type, value and order (of sets too), arrays in dtype (byte order too) and shape."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, (set, frozenset)):  # in one order too: the same table
        return a == b and list(a) == list(b)
    return a == b


def targets(name, size, is_array):
    """(what, most ours/that) a row aims at: against the allow-list Unpickler, and pickle.loads when large or
    of str keys."""
    goals = [("allow-list", 0.6 if is_array else 1.0)]
    if any(text in name for text in STR_KEYS):
        goals.append(("loads", 1.0))
    elif size > LARGE:
        goals.append(("loads", 1.2))
    return goals


def main(only):
    root = LocalRoot()
    root.records = {}
    zeltaremote.rpyc_connect = lambda **kwargs: types.SimpleNamespace(root=root)
    ours, allow_list = zeltaremote.ZeltaRemote("local"), PyRemote("local")
    print("Loading answers: ours, the allow-list Unpickler (both through adcwrite on a local root) and pickle.loads;")
    print("us a load, best of %d interleaved rounds; ratios below 1: ours faster" % ROUNDS)
    head = "{:<30} {:>9} {:>10} {:>10} {:>10} {:>7} {:>7}  {}"
    row = "{:<30} {:>9} {:>10.2f} {:>10.2f} {:>10.2f} {:>7.2f} {:>7.2f}  {}"
    print(head.format("answer", "bytes", "ours", "allow-list", "loads", "/allow", "/loads", "target"))
    missed = 0
    for name, data, loops, keep, is_array in rows():
        if only and not any(text in name for text in only):
            continue
        root.records[ANSWER] = data
        calls = [lambda: ours.adcwrite(ANSWER), lambda: allow_list.adcwrite(ANSWER), lambda: pickle.loads(data)]
        results = [call() for call in calls]
        if not (same(results[0], results[2]) and same(results[1], results[2])):
            print("{:<30} {:>9}  the loaders' results differ: not timed".format(name, len(data)))
            missed += 1
            continue
        del results
        t_ours, t_allow, t_loads = interleaved(calls, ROUNDS, 0, [loops] * 3, keep)
        ratios = {"allow-list": t_ours / t_allow, "loads": t_ours / t_loads}
        goals = targets(name, len(data), is_array)
        misses = ["%.1fx %s" % (most, what) for what, most in goals if ratios[what] > most]
        verdict = ("MISSES <= " + ", <= ".join(misses) if misses else
                   "meets <= " + ", <= ".join("%.1fx %s" % (most, what) for what, most in goals))
        if misses and reason(name):
            verdict += ": " + reason(name)
        missed += bool(misses)
        print(row.format(name, len(data), t_ours * 1e6, t_allow * 1e6, t_loads * 1e6, ratios["allow-list"],
                         ratios["loads"], verdict))
    print("%d row(s) short of their target" % missed)


if __name__ == "__main__":
    main(sys.argv[1:])
