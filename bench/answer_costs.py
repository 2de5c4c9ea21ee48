"""What a step of the answer decoder's key work costs, by kind, in one run.

The decoder charges steps for hashing each dict key or set item and for
each compare CPython's own table will make of it with a key of its hash
already there (the cost table beside `Price` in
native/root/zeltaremote_answer.cpp), against 8 steps an answer byte and
65536. This times that work through the decoder itself
(tests/native/tesk_selftest: load_answer(data, work=True) also gives the
steps charged) and prints the time of one charged step of each kind, and of
each pair of kinds that can share a hash, against an int's. The int step is
the reference answer's: 19 ints of one hash (1 + k * (2**61 - 1), 3 digits)
in a dict, a 20th of that hash set into it over and over; it takes its turn
in the same rounds as each case, so a machine that slows for a while slows
both.

Each answer is written opcode by opcode at protocol 4, so what is compared
is known. Comparing: a dict holds keys of one hash, then a probe of that
hash is set into it R times from the memo, each time compared with those
keys up to an equal one (past the probe itself, once it was added, by
identity). The baseline sets the probe R times into a second dict of its
own: the differences in time and steps are the compares'. Hashing: a key
set R times from the memo (or R fresh keys, for the kinds that keep their
hash) against a small int set so: its time is what it takes beyond the
small int's. R is fitted so a load takes a few ms; a bytes value dropped at
the start makes room in the work limit.

Columns: n compares a set; steps charged a compare (or a key); ns a compare
(a key); ns a charged step; that against the int step; and "needs", the
steps a compare (a key) would have to be charged for its step to cost at
most FAIR int steps. Run from the repository root, after ./scripts/setup:

    .venv/bin/python bench/answer_costs.py
"""
import functools
import gc
import math
import os
import pickle
import pickletools
import struct
import sys
import warnings

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests", "native"))
import tesk_selftest  # noqa: E402
from bench.rounds import interleaved  # noqa: E402
from tests.test_answer_costs import shared_levels  # noqa: E402

ROUNDS = 7
ROUND_SECONDS = 0.01
LOAD_SECONDS = 0.003  # a timed load, about
FIRST_REPEATS = 64
MOST_REPEATS = 200000
FAIR = 4  # int steps a charged step may cost

M = 2 ** 61 - 1  # ints and floats hash modulo this prime
BIG = 1 + M * 2 ** 2990  # 102 digits; BIG + k * M differ in the low digits only, so comparing walks them all
SAME_HASH_INTS = [1 + k * M for k in range(1, 20)]  # unequal to 1, hash 1, 3 digits
SAME_HASH_FLOATS = [2.0 ** (61 * k) for k in range(1, 17)]  # 2**61 is 1 modulo M
SAME_HASH_COMPLEX = [complex(f, 0) for f in SAME_HASH_FLOATS]
# numpy raises OverflowError comparing np.bool_ with an int of 2**63 or more, and its float types with
# one past float's range (so does a load holding such keys)
SCALAR_HASH_INTS = SAME_HASH_INTS[:4]
SCALARS = [np.bool_, np.int8, np.int64, np.uint64, np.float16, np.float32, np.float64, np.complex64, np.complex128]

# numpy warns of the overflow casting a big int to float16 in every such compare
warnings.filterwarnings("ignore", "overflow encountered", RuntimeWarning)

MEMO = {"PROTO", "FRAME", "STOP", "MEMOIZE", "PUT", "BINPUT", "LONG_BINPUT"}


def ops(value):
    """The opcodes that push `value` as pickle writes them, less the memo: each
    run of them makes a new object (tuple and frozenset items too)."""
    if type(value) in (tuple, frozenset):
        return b"(" + b"".join(map(ops, value)) + (b"t" if type(value) is tuple else b"\x91")
    data = pickle.dumps(value, 4)
    found = list(pickletools.genops(data))
    out = []
    for (op, _, start), (_, _, end) in zip(found, found[1:] + [(None, None, len(data))]):
        assert "GET" not in op.name, value
        if op.name not in MEMO:
            out.append(data[start:end])
    return b"".join(out)


def answer(body, pad):
    """An answer of `body`, after `pad` bytes that only widen the work limit."""
    return b"\x80\x04B" + struct.pack("<I", pad) + bytes(pad) + b"0" + body + b"."


def steps(body):
    """The steps the decoder charges for `body`, given room enough."""
    pad = 1 << 16
    while True:
        try:
            return tesk_selftest.load_answer(answer(body, pad), work=True)[1]
        except ValueError as e:
            if "passes its limit" not in str(e):
                raise
            pad *= 8


def decoded(values):
    return tesk_selftest.load_answer(answer(b"(" + b"".join(map(ops, values)) + b"t", 0))


class Figure:
    """One case's figures: n compares a set (1 for a key), ns and steps charged
    for each, and the int step timed in the same rounds."""

    def __init__(self, n, ns, steps, unit):
        self.n, self.ns, self.steps, self.unit = n, ns, steps, unit

    @property
    def ns_step(self):
        return self.ns / self.steps

    @property
    def ratio(self):
        return self.ns_step / self.unit

    @property
    def needs(self):
        """Steps to charge for a step to cost at most FAIR int steps."""
        return max(1, math.ceil(self.ns / (FAIR * self.unit)))


def prepared(make_case, make_base):
    """Loads of make_case(repeats) and make_base(repeats), at a count that makes
    the case's load take about LOAD_SECONDS; the repeats; the steps between them."""
    def loads(repeats):
        bodies = make_case(repeats), make_base(repeats)
        work = [steps(b) for b in bodies]
        pad = max(work) // 8 + 16
        return [functools.partial(tesk_selftest.load_answer, answer(b, pad)) for b in bodies], work

    first = loads(FIRST_REPEATS)[0][0]
    t = interleaved([first], 3, 0)[0]
    repeats = max(FIRST_REPEATS, min(MOST_REPEATS, int(FIRST_REPEATS * LOAD_SECONDS / t)))
    calls, work = loads(repeats)
    return calls, repeats, work[0] - work[1]


def measure(pair, reference):
    """Time between the loads of a prepared pair, and the int step, their turns
    taken in the same rounds: a machine that slows for a while slows both."""
    (calls, _, _), (ref_calls, _, ref_steps) = pair, reference
    t_case, t_base, t_ref, t_ref_base = interleaved(calls + ref_calls, ROUNDS, ROUND_SECONDS)
    return t_case - t_base, (t_ref - t_ref_base) / ref_steps * 1e9


# ---- comparing

def compares(stored, probe):
    """How many of `stored` setting `probe` after them compares it with, as a
    dict does: up to an equal one, none past the very object."""
    *stored, probe = decoded(list(stored) + [probe])
    assert all(hash(k) == hash(probe) for k in stored)
    n = 0
    for k in stored:
        if k is probe:
            break
        n += 1
        if k == probe:
            break
    return n


def compare_answers(stored, probe):
    """The probe set over and over into a dict holding `stored`, and into one of its own."""
    head = b"}(" + b"".join(ops(k) + b"N" for k in stored)
    probes = lambda r: ops(probe) + b"\x94N" + b"h\x00N" * (r - 1)  # noqa: E731
    return lambda r: head + probes(r) + b"u}\x86", lambda r: head + b"u}(" + probes(r) + b"u\x86"


def compare_time(stored, probe, reference):
    """The Figure of a compare, or None if nothing is compared."""
    n = compares(stored, probe) if stored else 0
    if not n:
        return None
    pair = prepared(*compare_answers(stored, probe))
    t, unit = measure(pair, reference)
    r, s = pair[1], pair[2]
    return Figure(n, t / (r * n) * 1e9, s / (r * n), unit)


def ints_of_hash(h, n):
    """n ints of hash h, or none if no int has it."""
    if abs(h) >= M:
        return []
    return [h + k * M if h >= 0 else h - k * M for k in range(n)]


def dtype_with_int_hash():
    """A dtype an int can share a hash with (a dtype's hash spans 64 bits, an int's 62)."""
    for code in ("f8", "f4", "i8", "i4", "i2", "u8", "u4", "u2", "c16", "c8"):
        for order in "<>":
            d = np.dtype(order + code)
            if ints_of_hash(hash(d), 1):
                return d
    return None


def text(n):
    return "x" * (n - 6) + "%06d" % n


DTYPE = dtype_with_int_hash()
# shared levels (4 or a few more: the row is about kinds, not sizes) whose hash an int can have
FROZEN_LEVELS = next(f for f in map(shared_levels, range(4, 40)) if ints_of_hash(hash(f), 1))
COMPARING = [
    ("int vs int, 3 digits (reference)", [1] + SAME_HASH_INTS[:18], SAME_HASH_INTS[18]),
    ("int vs int, 102 digits", [BIG + k * M for k in range(19)], BIG + 19 * M),
    ("float vs int, 3 digits", SAME_HASH_INTS, 1.0),
    ("float vs int, 102 digits", [BIG + k * M for k in range(19)], 1.0),
    ("float vs float", SAME_HASH_FLOATS, 1.0),
    ("float twins", [1.5], 1.5),
    ("complex vs int, 3 digits", SAME_HASH_INTS, complex(1, 0)),
    ("complex vs float", SAME_HASH_FLOATS, complex(1, 0)),
    ("complex twins", [complex(1.5, 2)], complex(1.5, 2)),
    ("bool vs int, 3 digits", SAME_HASH_INTS, True),
    ("None vs int of its hash", ints_of_hash(hash(None), 19), None),
    ("str twins, 8 chars", [text(8)], text(8)),
    ("str twins, 8192 chars", [text(8192)], text(8192)),
    ("bytes twins, 8", [b"x" * 8], b"x" * 8),
    ("bytes twins, 8192", [b"x" * 8192], b"x" * 8192),
    ("tuple twins, 32 small ints", [tuple(range(32))], tuple(range(32))),
    ("tuple twins, 32 floats", [tuple(map(float, range(32)))], tuple(map(float, range(32)))),
    ("tuple twins, 32 str of 8 chars", [tuple(text(8) for _ in range(32))], tuple(text(8) for _ in range(32))),
    ("tuple twins, 32 np.float16", [(np.float16(1),) * 32], (np.float16(1),) * 32),
    ("tuple twins, 32 big ints", [tuple(BIG + k for k in range(32))], tuple(BIG + k for k in range(32))),
    ("frozenset twins, 32 small ints", [frozenset(range(32))], frozenset(range(32))),
    ("frozenset twins, 32 big ints", [frozenset(BIG + k for k in range(32))], frozenset(BIG + k for k in range(32))),
    ("frozenset vs int of its hash", [FROZEN_LEVELS], ints_of_hash(hash(FROZEN_LEVELS), 1)[0]),
    ("frozenset twins, 32 floats", [frozenset(map(float, range(32)))], frozenset(map(float, range(32)))),
    ("range twins, small", [range(1000)], range(1000)),
    ("range twins, 102-digit ints", [range(BIG, 2 * BIG, 7)], range(BIG, 2 * BIG, 7)),
    ("dtype twins", [np.dtype(">f8")], np.dtype(">f8")),
    ("dtype vs int of its hash", ints_of_hash(hash(DTYPE), 19) if DTYPE else [], DTYPE),
]

# numpy scalar T(1) against keys of its hash (1 for all), and what they are
# charged for comparing (None: a T(1) too)
PARTNERS = [
    ("twin", lambda T: [T(1)], None),
    ("1", lambda T: [1], 1),
    ("1+kM", lambda T: SCALAR_HASH_INTS, 3),
    ("1.0", lambda T: [1.0], 2),
    ("2**61k", lambda T: SAME_HASH_FLOATS, 2),
    ("1+0j", lambda T: [complex(1, 0)], 4),
    ("c2**61k", lambda T: SAME_HASH_COMPLEX, 4),
]


def both_ways(T, partners, reference):
    """T(1) set into a dict holding the partners, and the first of them into
    one holding T(1) (the key held compares first), unless that is a T(1) too."""
    ways = [compare_time(partners, T(1), reference)]
    if type(partners[0]) is not T:
        ways.append(compare_time([T(1)], partners[0], reference))
    return [f for f in ways if f is not None]


# ---- hashing

def hash_time(answers, reference):
    """The Figure of a key: ns beyond a small int's, the steps its hashing is charged."""
    pair = prepared(*answers)
    t, unit = measure(pair, reference)
    r, s = pair[1], pair[2]
    return Figure(1, t / r * 1e9, s / r + 1, unit)


def kept(key):
    """`key` set from the memo into a dict, over and over, against a small int."""
    make = lambda k: lambda r: b"}(" + ops(k) + b"\x94N" + b"h\x00N" * (r - 1) + b"u"  # noqa: E731
    return make(key), make(7)


def fresh(key):
    """A fresh key(i) for each i set into a dict, against the same values under fresh small ints."""
    return (lambda r: b"}(" + b"".join(ops(key(i)) + b"N" for i in range(r)) + b"u",
            lambda r: b"}(" + b"".join(b"J" + struct.pack("<i", i) + ops(key(i)) for i in range(r)) + b"u")


HASHING = [
    ("int, 3 digits", kept(1 + M)),
    ("int, 102 digits", kept(BIG)),
    ("float", kept(1.5)),
    ("complex", kept(complex(1.5, 2))),
    ("None", kept(None)),
    ("str, 8192 chars, hash kept", kept(text(8192))),
    ("str, 8192 chars, fresh", fresh(lambda i: text(8192) + str(i))),
    ("tuple of 32 small ints", kept(tuple(range(32)))),
    ("tuple of 32 floats", kept(tuple(map(float, range(32))))),
    ("tuple of 32 np.float16", kept((np.float16(1),) * 32)),
    ("frozenset of 256 ints, fresh", fresh(lambda i: frozenset(range(1000 + 256 * i, 1256 + 256 * i)))),
    ("range, small", kept(range(1000))),
    ("range, 102-digit ints", kept(range(BIG, 2 * BIG, 7))),
    ("dtype", kept(np.dtype(">f8"))),
]


NUMPY_ITEM_STEPS = 64  # kNumpyItemSteps
READ_LENGTH = 10000
BIG_INTS = range(2 ** 70, 2 ** 70 + READ_LENGTH)
# What numpy reads whole comparing its scalar with it, and the steps charged
# for an item beyond NUMPY_ITEM_STEPS (its own part, read as the decoder reads it)
READ_WHOLE = [
    ("range of small ints", range(READ_LENGTH), 0),
    ("range of ints past 64 bits", BIG_INTS, 0),
    ("tuple of small ints", tuple(range(READ_LENGTH)), 1),
    ("tuple of ints past 64 bits", tuple(BIG_INTS), 3),
    ("tuple of floats", tuple(map(float, range(READ_LENGTH))), 2),
    ("tuple of bools", (True,) * READ_LENGTH, 1),
    ("tuple of pairs of small ints", tuple((i, i) for i in range(READ_LENGTH)), 1 + 2 * (NUMPY_ITEM_STEPS + 1)),
]


def reference_unit(reference):
    """ns an int step, timed now."""
    return measure(reference, reference)[1]


def main():
    label, stored, probe = COMPARING[0]
    reference = prepared(*compare_answers(stored, probe))
    print("The decoder's key work, a charged step against an int step (timed in the same rounds, best of {});".format(
        ROUNDS))
    print("needs: the steps it needs to cost at most {} int steps".format(FAIR))
    row = "{:<34} {:>3} {:>9.1f} {:>8.1f} {:>8.2f} {:>7.1f} {:>6}"
    print("\n{:<34} {:>3} {:>9} {:>8} {:>8} {:>7} {:>6}".format("comparing", "n", "steps/cmp", "ns/cmp", "ns/step",
                                                                "x int", "needs"))
    for label, stored, probe in COMPARING:
        f = compare_time(stored, probe, reference)
        if f is None:
            print("{:<34} nothing compared (no key of its hash, or the same object)".format(label))
        else:
            print(row.format(label, f.n, f.steps, f.ns, f.ns_step, f.ratio, f.needs))

    row = "{:<34} {:>13.1f} {:>8.1f} {:>8.2f} {:>7.1f} {:>6}"
    print("\n{:<34} {:>13} {:>8} {:>8} {:>7} {:>6}".format("hashing", "steps/key", "ns/key", "ns/step", "x int",
                                                         "needs"))
    for label, answers in HASHING:
        f = hash_time(answers, reference)
        print(row.format(label, f.steps, f.ns, f.ns_step, f.ratio, f.needs))

    print("\nnumpy T(1), x int step hashing it and comparing it with: an equal T(1); Python 1, 1.0, 1+0j;")
    print("4 ints 1 + k*M; 16 floats 2.0**(61k) and those as complex; both ways (the keys held or T(1)), the")
    print("slower; needs: the steps T's compare needs (its partner charged as now), and its hashing")
    print("{:<11} {:>6}".format("", "hash") + "".join("{:>8}".format(p[0]) for p in PARTNERS) + "{:>8} {:>6}".format(
        "needs", "hash"))
    for T in SCALARS:
        hashing = hash_time(kept(T(1)), reference)
        cells, needs = ["{:>6.1f}".format(hashing.ratio)], 1
        for _, partners, price in PARTNERS:
            ways = both_ways(T, partners(T), reference)
            cells.append("{:>8.1f}".format(max(f.ratio for f in ways)) if ways else "{:>8}".format("same"))
            for f in ways:
                needs = max(needs, math.ceil(f.needs / 2) if price is None else f.needs - price)
        print("{:<11} ".format(T.__name__) + "".join(cells) + "{:>8} {:>6}".format(needs, hashing.needs))

    # numpy compares its scalar with a tuple or range by reading it into an
    # array, which a load cannot survive (the array's truth is ambiguous):
    # timed here alone, an item read against the int step
    print("\nnumpy T(1) == a tuple or range of {} items, an item read (charged {} steps and its own part)".format(
        READ_LENGTH, NUMPY_ITEM_STEPS))
    print("{:<11} {:<30} {:>8} {:>8} {:>7} {:>6}".format("", "", "ns/item", "ns/step", "x int", "needs"))
    unit = reference_unit(reference)
    for T in (np.float64, np.int64, np.bool_):
        for label, value, own in READ_WHOLE:
            t = interleaved([functools.partial(T(1).__eq__, value)], ROUNDS, ROUND_SECONDS)[0]
            f = Figure(1, t / len(value) * 1e9, NUMPY_ITEM_STEPS + own, unit)
            print("{:<11} {:<30} {:>8.1f} {:>8.2f} {:>7.1f} {:>6}".format(T.__name__, label, f.ns, f.ns_step, f.ratio,
                                                                         f.needs))


if __name__ == "__main__":
    # the collector's passes over what earlier rounds built would land on one
    # load or another at random: the loads make no cycles, so it rests
    gc.disable()
    main()
