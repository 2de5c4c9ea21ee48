"""The decoder's budget for hashing and comparing keys, against every kind of
value that can be a dict key or set item, in every container an answer fills.
For each hostile shape of keys, a small answer loads as pickle.loads loads it,
and a large one, whose hashing and compares would take pickle.loads ten times
past the budget or more, is refused (pickle.loads is never run on those)."""
import io
import itertools
import pickle
from collections import OrderedDict
from functools import lru_cache

import numpy as np
import pytest

from tests.test_zeltaremote import answer, recorder, same, self_test_module  # noqa: F401 (answer needs recorder)

U64 = (1 << 64) - 1
M61 = (1 << 61) - 1  # ints equal modulo this share a hash


def budget(data):
    return 8 * len(data) + 65536


# --- answers written by pickle's own pickler -------------------------------------

class Filled:
    """A container of kind `into` filled with `keys` one by one, repeats and all."""

    def __init__(self, into, keys):
        self.into, self.keys = into, keys


class Pickler(pickle._Pickler):  # the Python one: its dispatch table takes new types
    """Writes a Filled as pickle writes the container it names, and memoizes
    ints and floats as it does other values: a value the keys share is written
    once, so what shares in the keys shares in the answer."""
    dispatch = dict(pickle._Pickler.dispatch)

    def save_items(self, before, keys, after):
        self.write(before + pickle.MARK)
        for key in keys:
            self.save(key)
        self.write(after)

    def save_filled(self, filled):
        INTO[filled.into](self, filled.keys)


def memoized(save_by_value):
    def save(pickler, value):
        save_by_value(pickler, value)
        pickler.memoize(value)
    return save


for _type in (int, float):
    Pickler.dispatch[_type] = memoized(Pickler.dispatch[_type])
Pickler.dispatch[Filled] = Pickler.save_filled

# Each container an answer fills: by its opcodes, or a call of its type on a
# list (how pickle writes a set or frozenset below protocol 4).
INTO = {
    "dict": lambda p, keys: (p.write(pickle.EMPTY_DICT), p._batch_setitems((k, None) for k in keys)),
    "OrderedDict": lambda p, keys: p.save_reduce(OrderedDict, (), dictitems=((k, None) for k in keys)),
    "set": lambda p, keys: p.save_items(pickle.EMPTY_SET, keys, pickle.ADDITEMS),
    "frozenset": lambda p, keys: p.save_items(b"", keys, pickle.FROZENSET),
    "set-call": lambda p, keys: p.save_reduce(set, (list(keys),)),
    "frozenset-call": lambda p, keys: p.save_reduce(frozenset, (list(keys),)),
}


def filled(into, keys):
    out = io.BytesIO()
    Pickler(out, 4).dump(Filled(into, keys))
    return out.getvalue()


# --- the kinds --------------------------------------------------------------------

def big_int(digits):
    """A new int of `digits` 30-bit digits."""
    return (1 << 30 * digits) - 1


# Each kind a key can be: a value of it, and where two equal values can be
# distinct objects, a maker of a new one of size s (called twice: twins).
KINDS = {
    "int": (big_int(20), big_int),
    "float": (1.5, lambda s: float("1.5")),
    "complex": (1 + 2j, lambda s: complex(1, 2)),
    "str": ("key", lambda s: "x" * s),
    "bytes": (b"key", lambda s: b"x" * s),
    "None": (None, None),
    "bool": (True, None),
    "tuple": ((1, 2.5, "t"), lambda s: tuple(range(s))),
    "frozenset": (frozenset(range(1000)), lambda s: frozenset(range(s))),
    "range": (range(big_int(20), big_int(20) + 5), lambda s: range(big_int(s), big_int(s) + 2)),
    "float64": (np.float64(1.5), lambda s: np.float64(1.5)),
    "int64": (np.int64(-7), lambda s: np.int64(-7)),
    "complex128": (np.complex128(1 - 2j), lambda s: np.complex128(1 - 2j)),
    "bool_": (np.True_, None),
    "dtype": (np.dtype(">i4"), lambda s: np.dtype(">f8", copy=True)),
}


def walked(value):
    """What comparing value with an equal one walks at the least: digits,
    items, runs of 32 bytes; 1 for a value of fixed size."""
    if type(value) is int:
        return max(1, (value.bit_length() + 29) // 30)
    if isinstance(value, (str, bytes)):
        return max(1, len(value) // 32)
    if isinstance(value, (tuple, frozenset)):
        return max(1, len(value))
    if isinstance(value, range):
        return walked(value.start)
    return 1


# --- hostile shapes: each gives the keys and a lower bound on the steps
# pickle.loads takes hashing and comparing them -------------------------------------

def shared(value, n, r):
    """One tuple of n references to value, given r times: a tuple's hash is not
    cached, so each insert walks all n again."""
    key = (value,) * n
    return [key] * r, n * r


def nested(value, depth):
    """A tuple holding twice the tuple below, `depth` deep: one hash walks 2**depth items."""
    key = value
    for _ in range(depth):
        key = (key, key)
    return [key], 2 ** depth


def twins(make, n, s, r):
    """A tuple of n references to a, then r times one tuple of n references to
    b, a == b distinct: each insert compares all n pairs in full."""
    a, b = make(s), make(s)
    assert a == b and a is not b
    return [(a,) * n] + [(b,) * n] * r, n * r * walked(a)


def nested_frozensets(make, n, levels, s):
    """Frozensets holding a tuple of n references to the frozenset below,
    `levels` deep, over twins a and b: the two tops are equal, distinct at each
    level, so comparing them compares n**levels pairs of twins."""
    a, b = make(s), make(s)
    assert a == b and a is not b
    for _ in range(levels):
        a, b = frozenset({(a,) * n}), frozenset({(b,) * n})
    return [a, b], n ** levels


def one_hash(family, k):
    """k distinct keys of one hash: each insert compares with all before it."""
    keys = family(k)
    assert len(keys) == k and len({hash(key) for key in keys}) == 1
    return keys, k * (k - 1) // 2


def int_hashing_to(h):
    """An int whose hash is h (taken modulo 2**64), or None; kept past 2**32, so
    it never equals the small int it is paired with, nor another pair's."""
    signed = h - (1 << 64) if h >> 63 else h
    return signed if 1 << 32 < abs(signed) < M61 else None


def completed(k, lane, make):
    """make(j, x) for j = 1, 2, ... where x is an int whose hash is lane(j): the
    first k that have one (about one in four)."""
    made = []
    for j in itertools.count(1):
        x = int_hashing_to(lane(j))
        if x is not None:
            made.append(make(j, x))
            if len(made) == k:
                return made


# CPython 3.9's frozenset hash: the xor of shuffle(item hash) over the items,
# then the size and a bijective mix; shuffle is a bijection too.
def shuffle(h):
    return ((h ^ 89869747) ^ (h << 16)) * 3644798167 & U64


def unshuffle(y):
    x = (y * pow(3644798167, -1, 1 << 64) & U64) ^ 89869747  # h ^ (h << 16)
    h = x
    for _ in range(4):
        h = x ^ (h << 16) & U64
    return h


def frozensets_of_one_hash(k):
    """{j, x}: x completes the xor of {0, 2**40}."""
    xor = shuffle(0) ^ shuffle(1 << 40)
    return completed(k, lambda j: unshuffle(xor ^ shuffle(j)), lambda j, x: frozenset((j, x)))


# CPython 3.9's tuple hash (xxHash): for a pair, first_lane(hash(first)) +
# hash(second) * P2, then a bijective mix
P1, P2, P5 = 11400714785074694791, 14029467366897019727, 2870177450012600261


def first_lane(h):
    return first_lane_from(P5, h)


def range_of_hash(h, length):
    """range(start, start + length * step, step) of hash h (length >= 2): its
    hash is that of (length, start, step); the step completes it."""
    rest = 3 ^ P5 ^ 3527539
    for start in itertools.count(1 << 33):
        acc = P5
        for lane in (length, start):
            acc = first_lane_from(acc, lane)
        mixed = ((h - rest) & U64) * pow(P1, -1, 1 << 64) & U64
        lane = (((mixed >> 31 | mixed << 33) & U64) - acc) * pow(P2, -1, 1 << 64) & U64
        step = int_hashing_to(lane)
        if step is not None:
            r = range(start, start + length * step, step)
            assert len(r) == length and hash(r) == h
            return r


def first_lane_from(acc, h):
    """The tuple hash's accumulator after an item of hash h."""
    acc = (acc + h * P2) & U64
    return ((acc << 31 | acc >> 33) & U64) * P1 & U64


def subsets_first(k, m):
    """frozenset(range(m)), then k frozensets of its hash holding range(m) and
    two ints more: where one of these goes in, CPython compares it with the
    first at once (their sizes differ), and with each other one item by item,
    range(m) found first (it lies first in their tables) and the next item
    not: m + 1 lookups a compare."""
    core = frozenset(range(m))
    sizes = ((m + 1) * 1927868237 ^ (m + 3) * 1927868237) & U64  # the size's part of the hash, m items or m + 2
    sets = completed(k, lambda j: unshuffle(shuffle(m + j) ^ sizes), lambda j, x: core | {m + j, x})
    assert all(hash(s) == hash(core) for s in sets)
    return [core] + sets, k * (k - 1) // 2 * (m + 1)


def tuples_of_one_hash(k):
    """(j, x): x completes the accumulator of (0, 2**40)."""
    return tuples_of_one_hash_after([()] * k)


def tuples_of_one_hash_after(heads):
    """head + (j, x) for each head, all of the hash of (0, 2**40) whatever
    their lengths: the ints j, x complete the accumulator the head leaves."""
    P1_INVERSE, P2_INVERSE = pow(P1, -1, 1 << 64), pow(P2, -1, 1 << 64)
    target = hash((0, 1 << 40)) & U64
    made, j = [], 0
    for head in heads:
        acc = P5
        for item in head:
            acc = first_lane_from(acc, hash(item) & U64)
        # the accumulator before x's lane is rotated and mixed, as x's lane must leave it
        mixed = (target - ((len(head) + 2) ^ P5 ^ 3527539)) * P1_INVERSE & U64
        unrotated = (mixed >> 31 | mixed << 33) & U64
        for j in itertools.count(j + 1):  # each j its own: equal heads make distinct keys
            x = int_hashing_to((unrotated - first_lane_from(acc, j)) * P2_INVERSE & U64)
            if x is not None:
                made.append(head + (j, x))
                assert hash(made[-1]) & U64 == target
                break
    return made


def growing_tuples_of_one_hash(k):
    """(True,) * 4i + (j, x): tuples of one hash and of other lengths, made of
    bools and ints alone (any service can write them, whatever its hash seed);
    CPython compares two of them item by item up to the shorter one's j."""
    return tuples_of_one_hash_after((True,) * 4 * i for i in range(k))


def tuples_of_one_hash_led_by_long_text(k, length, kind=str):
    """(t, j, x), t of `length` characters ending in b or c by turns, each t
    made anew: CPython compares two such t in full, whatever their hashes."""
    return tuples_of_one_hash_after((kind("a" * length + "bc"[i % 2], *(("ascii",) if kind is bytes else ())),)
                                    for i in range(k))


def ints_of_one_hash(k):
    return [1 + j * M61 for j in range(1, k + 1)]


def ints_alike_but_inside(k, digits):
    """k ints of one hash and `digits` 30-bit digits, alike but for a few a
    quarter of the way up: CPython's compare of two walks down to those."""
    at = digits // 4
    keys = one_hash(lambda n: [(1 << 30 * digits - 1) + (j * M61 << 30 * at) for j in range(1, n + 1)], k)[0]
    return keys, k * (k - 1) // 2 * (digits - at - 3)


def complex_of_one_hash(k):
    """hash(re) + 1000003 * hash(im) is 0 for each."""
    return [complex(-1000003 * m, m) for m in range(1, k + 1)]


ONE_HASH = {
    "int": ints_of_one_hash,
    "tuple": tuples_of_one_hash,
    "frozenset": frozensets_of_one_hash,
    "range": lambda k: [range(x, x + 1) for x in ints_of_one_hash(k)],
    "complex": complex_of_one_hash,
    "complex128": lambda k: [np.complex128(c) for c in complex_of_one_hash(k)],
}

# Twins of a large value are compared one pair a key: (n, s, r) for twins()
LARGE_TWINS = {"int": (1, 3000, 3000), "str": (1, 65536, 32768), "bytes": (1, 65536, 32768), "tuple": (1, 10000, 3000),
               "frozenset": (1, 10000, 3000), "range": (1, 3000, 6000)}

# Each shape of each kind: the shape, its arguments for a small answer, for a large one.
SHAPES = {}
for kind, (value, make) in KINDS.items():
    SHAPES[kind + "-shared"] = shared, (value, 3, 3), (value, 3000, 3000)
    SHAPES[kind + "-nested"] = nested, (value, 3), (value, 22)
    if make:
        SHAPES[kind + "-twins"] = twins, (make, 2, 10, 2), (make,) + LARGE_TWINS.get(kind, (3000, 1, 3000))
        SHAPES[kind + "-nested-frozensets"] = nested_frozensets, (make, 2, 2, 10), (make, 4, 11, 10)
for kind, family in ONE_HASH.items():
    SHAPES[kind + "-one-hash"] = one_hash, (family, 8), (family, 8000)
SHAPES["int-one-hash-alike-but-inside"] = ints_alike_but_inside, (8, 40), (2000, 400)
SHAPES["frozenset-one-hash-subset-first"] = subsets_first, (8, 6), (1000, 74)


@lru_cache(maxsize=None)
def keys_of(shape, large):
    make, small_args, large_args = SHAPES[shape]
    return make(*(large_args if large else small_args))


@pytest.mark.parametrize("into", INTO)
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("large", [False, True], ids=["small", "large"])
def test_keys_of_each_kind_load_as_pickle_loads_them_or_are_refused_past_the_budget(answer, large, shape, into):
    """Small: the same value, type and dict order as pickle.loads gives. Large:
    refused, the work pickle.loads would do being ten budgets or more."""
    keys, work = keys_of(shape, large)
    data = filled(into, keys)
    if not large:
        loaded, expected = answer(data), pickle.loads(data)
        assert type(loaded) is type(expected) and same(loaded, expected)
        return
    assert work >= 10 * budget(data), (work, budget(data))
    with pytest.raises(pickle.UnpicklingError, match="passes its limit"):
        answer(data)


# --- compares priced as CPython makes them ----------------------------------------

def shared_levels(depth):
    """F of `depth` levels: A = frozenset({F', 1}), B = frozenset({F', 2}),
    F = frozenset({A, B}), each level sharing the one below (2**depth paths
    through it, 3 * depth + 1 frozensets)."""
    f = frozenset()
    for _ in range(depth):
        f = frozenset({frozenset({f, 1}), frozenset({f, 2})})
    return f


F30 = shared_levels(30)


@pytest.mark.parametrize("pad", [0, 20 << 20], ids=["alone", "after-20-MiB"])
def test_a_frozenset_and_an_int_of_its_hash_compare_as_cpython_compares_them(answer, pad):
    # {F: 0, hash(F): 1}: CPython compares the int with F without walking F
    # (each declines the other); F's levels are each made and hashed once
    data = pickle.dumps([bytes(pad), {F30: 0, hash(F30): 1}], 4)
    assert same(answer(data), pickle.loads(data))
    assert self_test_module().load_answer(data, work=True)[1] < 1000


def test_items_both_frozensets_share_cost_no_compare():
    # two equal frozensets of the same 3000 big ints (3 digits each, in the
    # memo) in a set: each item of one finds itself in the other, which
    # costs a lookup (7) and no compare of its digits
    items = [1 << 70 | i for i in range(3000)]
    ints = b"".join(b"\x8a\x09" + k.to_bytes(9, "little") + b"r" + i.to_bytes(4, "little") + b"0" for i, k in enumerate(items))
    frozen = b"(" + b"".join(b"j" + i.to_bytes(4, "little") for i in range(len(items))) + b"\x91"
    data = b"\x80\x04" + ints + b"\x8f(" + frozen + frozen + b"\x90."
    loaded, work = self_test_module().load_answer(data, work=True)
    assert loaded == pickle.loads(data) and len(loaded) == 1
    # each built (3 an item hashed) and hashed (1 + 3000), then compared: 1, and 7 an item
    assert work == 2 * 3 * 3000 + 2 * 3001 + 1 + 7 * 3000


def test_numpy_reading_a_range_of_its_hash_whole_is_priced_by_its_length(answer):
    # numpy compares its scalar with a range by making an array of it, about
    # 50 to 500 ns an item: a range of 100 million, of the scalar's hash, is
    # refused before numpy makes 800 MB of it, and so is one of 4000 in a
    # budget of 67,000 steps; one of a hundred loads as pickle loads it
    # (numpy cannot tell the truth of the hundred compares: ValueError)
    for length, refused in [(10 ** 8, True), (4000, True), (100, False)]:
        data = filled("dict", [np.float64(1.0), range_of_hash(1, length)])  # no dict made here: it would compare them
        if refused:
            with pytest.raises(pickle.UnpicklingError, match="passes its limit"):
                answer(data)
        else:
            with pytest.raises(pickle.UnpicklingError, match="ValueError: The truth value of an array"):
                answer(data)
            with pytest.raises(ValueError, match="truth value"):
                pickle.loads(data)


def test_a_compare_of_frozensets_ends_at_the_first_item_not_found():
    # {j1, x1} and {j2, x2} of one hash, no item shared nor of another's hash:
    # CPython looks up one item, misses, and the compare ends: 1 and 7
    (a, b), _ = one_hash(frozensets_of_one_hash, 2)
    data = filled("set", [a, b])
    loaded, work = self_test_module().load_answer(data, work=True)
    assert loaded == pickle.loads(data)
    # each built (its ints: 1 digit and 3), each hashed (1 + 2), then compared
    assert work == 2 * (1 + 3) + 2 * 3 + 1 + 7


def table_of(items):
    """The slots of a set of 8 given `items` in order, as CPython 3.9 lays them out."""
    slots = {}
    for item in items:
        i = perturb = hash(item) & U64
        i &= 7
        while i in slots:
            perturb >>= 5
            i = (i * 5 + 1 + perturb) & 7
        slots[i] = item
    return slots


def test_a_frozenset_compare_ends_at_an_item_whose_first_slot_in_the_other_is_empty(answer):
    # {0, 2**40} and {j, x} of its hash, slot 0 of the second empty: CPython
    # looks 0 (hash 0) up in it, meets that slot and the compare ends
    key = next(k for k in frozensets_of_one_hash(20) if 0 not in table_of(k))
    data = filled("set", [frozenset({0, 2 ** 40}), key])
    assert same(answer(data), pickle.loads(data))


@pytest.mark.parametrize("into", ["dict", "OrderedDict", "set"])
def test_keys_of_other_hashes_met_on_a_probe_cost_no_compare(into):
    # 2000 numpy scalars, no two of one hash: CPython compares none with
    # another, where its probe meets another or not (a numpy compare would
    # cost hundreds of steps)
    keys = [np.float64(i / 10) for i in range(2000)]
    assert len(set(map(hash, keys))) == len(keys)
    data = filled(into, keys)
    loaded, work = self_test_module().load_answer(data, work=True)
    assert same(loaded, pickle.loads(data)) and work < 16 * len(keys), work


@pytest.mark.parametrize("keys", [[-1, -2, 0, 1, 2 ** 30 - 1, -(2 ** 30 - 1), 2 ** 30, "k", ""]], ids=["ints-and-str"])
def test_keys_whose_hash_the_decoder_reads_itself_are_found_again(answer, keys):
    # one-digit ints (-1 hashes -2) and str: hashed by the decoder, not by CPython
    loaded = answer(pickle.dumps(({k: i for i, k in enumerate(keys)}, set(keys)), 4))
    assert all(loaded[0][k] == i for i, k in enumerate(keys)) and all(k in loaded[1] for k in keys)


# --- compares CPython makes item by item ------------------------------------------

def item_compares(a, b):
    """What CPython's == of two tuples walks: (items, bytes of text compared),
    up to the shorter one's length and the first pair unequal; an item
    compared with the very object costs no compare."""
    items = text = 0
    for x, y in zip(a, b):
        items += 1
        if x is y:
            continue
        if type(x) is type(y) and type(x) in (str, bytes) and len(x) == len(y):
            text += len(x)
        if x != y:
            break
    return items, text


def padded(data, pad):
    """The answer with `pad` bytes before it that only widen the work limit."""
    return b"\x80\x04\x8e" + pad.to_bytes(8, "little") + bytes(pad) + b"0" + data[2:]


def compare_work(keys):
    """The steps the decoder charges for the compares of `keys` filling a set:
    the set's work less that of each key alone in a set of its own."""
    out = io.BytesIO()
    Pickler(out, 4).dump([Filled("set", [key]) for key in keys])
    alone = out.getvalue()
    whole = filled("set", keys)
    pad = 1 << 22
    (loaded, work), (_, alone_work) = (self_test_module().load_answer(padded(d, pad), work=True) for d in (whole, alone))
    assert loaded == set(keys) and len(loaded) == len(keys)
    return work - alone_work


@pytest.mark.parametrize("family", [growing_tuples_of_one_hash, lambda k: tuples_of_one_hash_led_by_long_text(k, 4096),
                                    lambda k: tuples_of_one_hash_led_by_long_text(k, 4096, bytes)],
                         ids=["bools-then-ints", "led-by-long-str", "led-by-long-bytes"])
def test_tuples_of_one_hash_are_charged_the_item_compares_cpython_makes(family):
    # each key of a set compared with every key before it: each item walked
    # is charged, a text compared a step for every 32 bytes (both sides: 2
    # for every 32), whatever the lengths of the tuples or the kept hashes
    # of the texts; the charge grows as the work does, with k cubed or squared
    for k in (8, 16, 32):
        keys = family(k)
        pairs = [item_compares(a, b) for i, b in enumerate(keys) for a in keys[:i]]
        items, text = sum(p[0] for p in pairs), sum(p[1] for p in pairs)
        work = compare_work(keys)
        least = items + 2 * text // 32
        assert least <= work <= 2 * least + 16 * len(pairs), (k, items, text, work)
