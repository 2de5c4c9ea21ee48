"""What the answer decoder keeps beside the values it makes, against answers
chosen to defeat it: the compares it pays for are those CPython's own tables
make, it holds nothing past a load, nothing half made is seen by Python
code, nothing is lost when a handler stops a load, and Ctrl-C is heard
inside every long step. A broken guard here can make a load hang rather
than fail, so each such test is bounded by pytest-timeout."""
import ast
import functools
import io
import os
import pickle
import signal
import sys
import time
from collections import OrderedDict

import numpy as np
import pytest

from tests.test_answer_costs import Filled, Pickler, filled, growing_tuples_of_one_hash, padded, tuples_of_one_hash_after
from tests.test_zeltaremote import (DTYPE_CALL, Interrupted, answer, forged, heard_at_once, recorder, run_python,  # noqa: F401
                                    same, self_test_module)

tesk_selftest = self_test_module()

M61 = (1 << 61) - 1  # ints equal modulo this share a hash
HANG = pytest.mark.timeout(30)  # each runs in well under a second, many times that under the sanitizers


def budget(data):
    return 8 * len(data) + 65536


def ints(values):
    """LONG1 opcodes pushing each of values."""
    return b"".join(b"\x8a" + bytes([len(e)]) + e for e in map(pickle.encode_long, values))


def refused_for_work(load, data):
    with pytest.raises((pickle.UnpicklingError, ValueError), match=r"passes its limit of %d steps" % budget(data)):
        load(data)


# --- the compares CPython's tables make -----------------------------------------------

class Counted:
    """A key of a given hash that counts the compares CPython makes with it:
    a set or dict of these, filled in one order, lays its table out as one
    of ints of those hashes does."""
    compares = 0

    def __init__(self, h):
        self.h = h

    def __hash__(self):
        return self.h

    def __eq__(self, other):
        Counted.compares += 1
        return False


def cpython_compares(into, hashes):
    """The compares filling `into` with keys of these hashes takes CPython."""
    Counted.compares = 0
    filled = {"dict": dict, "OrderedDict": OrderedDict}.get(into, set)()
    for key in map(Counted, hashes):
        if isinstance(filled, set):
            filled.add(key)
        else:
            filled[key] = None
    return Counted.compares


# Each container an answer fills with int keys, the answer's bytes made
# to give room for the work
FILLS = {
    "set": lambda keys: b"\x8f(" + ints(keys) + b"\x90",
    "dict": lambda keys: b"}(" + b"".join(ints([k]) + b"N" for k in keys) + b"u",
    "OrderedDict": lambda keys: b"ccollections\nOrderedDict\n)R(" + b"".join(ints([k]) + b"N" for k in keys) + b"u",
    "frozenset": lambda keys: b"(" + ints(keys) + b"\x91",
    "set-call": lambda keys: b"cbuiltins\nset\n](" + ints(keys) + b"e\x85R",
}


# 502 is slot mask - 9 of a set's tables of 32, 128 and 512 slots: its
# linear probes there run to the last slot
@pytest.mark.parametrize("h", [1, (1 << 60) + 12345, 502], ids=["hash-1", "hash-of-61-bits", "hash-probing-to-the-last-slot"])
@pytest.mark.parametrize("into", FILLS)
def test_keys_of_one_hash_are_charged_each_compare_cpython_makes(into, h):
    # ints of hash h (3 digits each, all unequal), as many as cross the
    # tables' growth: each insert is charged its hashing (3, twice in an
    # OrderedDict, whose insert hashes the key again) and, for each compare
    # CPython's table makes with a key of its hash (again where its probe
    # meets one again), both sides' digits (3 + 3); nothing else. The high
    # bits of a hash steer its probe after the first slots.
    hashes = 2 if into == "OrderedDict" else 1
    for k in list(range(1, 45)) + [64, 100, 130, 200]:
        keys = [h + j * M61 for j in range(1, k + 1)]
        pad = 64 * k * k
        data = padded(b"\x80\x04" + FILLS[into](keys) + b".", pad)
        loaded, work = tesk_selftest.load_answer(data, work=True)
        expected = pickle.loads(data)
        assert same(loaded, expected) and sys.getsizeof(loaded) == sys.getsizeof(expected)
        # each key found again, by itself and by an equal one: its table holds its true hash where it should
        assert all(key in loaded and key + 0 in loaded for key in keys), (into, k)
        assert work == 3 * hashes * k + 6 * cpython_compares(into, [h] * k), (into, k)


# The sizes at which CPython's insert grows a set's table (at three fifths
# full, to four times its keys; past 50,000 keys, twice), each crossed
SET_GROWTH_EDGES = [5, 19, 77, 307, 1229, 4915, 19661, 78643, 157286]


@pytest.mark.parametrize("kind", ["set", "frozenset"])
@pytest.mark.parametrize("spread", [1, 1 << 10], ids=["ints-apart", "ints-on-one-slot-in-small-tables"])
def test_sets_the_decoder_fills_are_laid_out_as_cpythons(kind, spread):
    # the decoder puts a set's keys in its table itself: the same size, and
    # the same order, as pickle.loads gives, on each side of each growth
    for edge in SET_GROWTH_EDGES:
        for k in (edge - 1, edge, edge + 1):
            keys = [i * spread for i in range(k)]
            data = b"\x80\x04" + (b"\x8f(" + ints(keys) + b"\x90" if kind == "set" else b"(" + ints(keys) + b"\x91") + b"."
            loaded, expected = tesk_selftest.load_answer(data), pickle.loads(data)
            assert type(loaded) is type(expected) and list(loaded) == list(expected), (kind, k)
            assert sys.getsizeof(loaded) == sys.getsizeof(expected), (kind, k)


def test_a_set_grows_where_cpython_grows_it(answer):
    # ints each put in its own free slot, 629,145 of them: the last fills a
    # table of 2**20 slots to three fifths, where CPython doubles it; the high
    # bit sets apart where they lie in the doubled table, and so the order
    # the set gives them in
    keys = [i | (i & 1) << 20 for i in range(629145)]
    data = b"\x80\x04\x8f(" + b"".join(b"J" + k.to_bytes(4, "little") for k in keys) + b"\x90."
    loaded, expected = answer(data), pickle.loads(data)
    assert sys.getsizeof(loaded) == sys.getsizeof(expected) and list(loaded) == list(expected)


@HANG
def test_many_kept_dicts_of_one_key_load_in_linear_time(answer):
    # one key in 80,000 dicts, all on the stack
    data = b"\x80\x04(" + b"}K\x01Ns" * 80000 + b"l."
    assert answer(data) == [{1: None}] * 80000


@HANG
def test_a_flood_of_popped_dicts_beside_a_large_live_one_loads_in_linear_time(answer):
    live = b"}(" + b"".join(b"J" + k.to_bytes(4, "little") + b"N" for k in range(100000)) + b"u"
    data = b"\x80\x04" + live + b"}K\x01Ns0" * 250000 + b"0N."
    assert answer(data) is None


# --- nothing kept past a load ---------------------------------------------------------

def test_a_dtype_in_the_memo_serves_after_many_popped(answer):
    # 10,000 dtypes made and popped around it: what it is made of is read from it
    dtype = ast.literal_eval(DTYPE_CALL) + b"h\x00h\x01Rh\x02b\x940"  # numpy.dtype, its arguments, its state, a dtype: memo 0 to 3
    flood = b"h\x00h\x01Rh\x02b0" * 10000
    array = (b"cnumpy.core.multiarray\n_reconstruct\n(cnumpy\nndarray\nK\x00\x85C\x01btR(K\x01K\x03\x85h\x03\x89C\x18" +
             np.arange(3.0).tobytes() + b"tb.")
    data = dtype + flood + array
    assert same(answer(data), pickle.loads(data))


def one_hash_batches(n, popped):
    """A dict given n keys of one hash, then `popped` one-key dicts popped,
    then n more keys of that hash."""
    keys = [1 + k * M61 for k in range(1, 2 * n + 1)]

    def batch(part):
        return b"(" + b"".join(ints([k]) + b"N" for k in part) + b"u"
    return b"\x80\x04}" + batch(keys[:n]) + b"}K\x01Ns0" * popped + batch(keys[n:]) + b"0N."


def test_a_dict_on_the_stack_keeps_its_counts_while_others_come_and_go(answer):
    def work(count):  # each key hashes 3 digits and compares 3 + 3 with each key before it
        return sum(3 + 6 * i for i in range(count))

    popped = 30000
    n = next(n for n in range(100, 3000) if work(2 * n) + popped > budget(one_hash_batches(n, popped)))
    data = one_hash_batches(n, popped)
    # had it lost the first batch's counts, the second would have cost as the first
    assert 2 * work(n) + popped < budget(data) < work(2 * n) + popped
    refused_for_work(answer, data)


# What a new interpreter runs before a script: the decoder reached through
# the test module, and `looks(data, look)`, which loads data with `look()`
# run at each look for signals (see looks_during).
PRELUDE = """
    import gc, pickle, signal, sys
    sys.path.insert(0, "tests/native")
    import tesk_selftest

    signal.signal(signal.SIGUSR1, tesk_selftest.resend)

    def looks(data, look=None):
        return tesk_selftest.count_looks(signal.SIGUSR1, lambda: tesk_selftest.load_answer(data), look)
"""


def run_after_prelude(script):
    p = run_python(PRELUDE + script)
    assert p.returncode == 0, p.stderr[-2000:] + p.stdout
    return p.stdout


# Answers filled past a few thousand items in one opcode, so that a look for
# signals comes while a tuple, list or frozenset is being filled: Python code
# run then walks what the collector sees, reading each of those it finds in
# full (a NULL slot crashes) and hashing each frozenset (a hash cached while
# half filled stays wrong).
HALF_MADE = """
    N = 40000
    data = %r
    seen = []

    def look():
        for o in gc.get_objects():
            if type(o) in (tuple, list) and len(o) == N:
                seen.append(o[-1])
            elif type(o) is frozenset and len(o) > 1000:
                seen.append(hash(o))

    made, loaded = looks(data, look)
    expected = pickle.loads(data)
    print(made > 10, loaded == expected, hash(loaded) == hash(expected) if type(loaded) is frozenset else True)
"""


@pytest.mark.parametrize("data", [
    b"\x80\x04(" + b"K\x01" * 40000 + b"t.", b"\x80\x04(" + b"K\x01" * 40000 + b"l.",
    b"\x80\x04(" + b"".join(b"J" + k.to_bytes(4, "little") for k in range(1000, 41000)) + b"\x91.",
], ids=["tuple", "list", "frozenset"])
def test_python_code_at_a_look_finds_nothing_half_made(data):
    assert run_after_prelude(HALF_MADE % data) == "True True True\n"


# A tuple whose first item is numpy's ndarray, loaded before numpy is
# imported: numpy's import, while the tuple is being filled, runs Python code
# and collects garbage, and a callback of the collector reads what it sees.
IMPORTED_WHILE_FILLED = """
    N = 4000
    seen = []

    def collecting(phase, info):
        if phase == "start":
            seen.extend(o[-1] for o in gc.get_objects(generation=0) if type(o) is tuple and len(o) == N)

    assert "numpy" not in sys.modules
    gc.callbacks.append(collecting)
    loaded = tesk_selftest.load_answer(b"\\x80\\x04(cnumpy\\nndarray\\n" + b"K\\x01" * (N - 1) + b"t.")
    gc.callbacks.remove(collecting)
    print("numpy" in sys.modules, loaded[0].__name__, loaded[1:] == (1,) * (N - 1))
"""


def test_python_code_run_by_an_import_inside_a_fill_finds_nothing_half_made():
    assert run_after_prelude(IMPORTED_WHILE_FILLED) == "True ndarray True\n"


# A list being extended by APPENDS, numpy's import for a global among its
# items run meanwhile: a callback of the collector empties the list (its
# storage freed), and the items after the global go into the list as it is then.
EMPTIED_WHILE_EXTENDED = """
    N = 3000
    emptied = []

    def collecting(phase, info):
        if phase == "start":
            for o in gc.get_objects():
                if type(o) is list and len(o) == N and o[0] == 7:
                    o.clear()
                    emptied.append(True)

    assert "numpy" not in sys.modules
    gc.callbacks.append(collecting)
    loaded = tesk_selftest.load_answer(b"\\x80\\x04](" + b"K\\x07" * N + b"cnumpy\\nndarray\\n" + b"K\\x01" * 5 + b"e.")
    gc.callbacks.remove(collecting)
    print(bool(emptied), loaded[0].__name__, loaded[1:] == [1] * 5)
"""


def test_python_code_run_by_an_import_inside_appends_may_empty_the_list():
    assert run_after_prelude(EMPTIED_WHILE_EXTENDED) == "True ndarray True\n"


# Python code run at a look takes what the decoder is reading out of a
# container the answer made: the items of a set(list) or frozenset(list)
# call's list (their memory then given to other ints), a bytearray (made by
# a call) being copied into an array.
TAKEN_AWAY = """
    import numpy as np
    N, FIRST = 5000, 2 ** 40

    def bytearray_called(data, n):
        # the array's bytearray made by bytearray(bytes) rather than BYTEARRAY8,
        # after n bytes that only widen what the answer's copies may take
        at = data.index(b"\\x96" + n.to_bytes(8, "little"))
        return (data[:2] + b"\\x8e" + n.to_bytes(8, "little") + bytes(n) + b"0" + data[2:at] + b"cbuiltins\\nbytearray\\n\\x8e" +
                data[at + 1:at + 9 + n] + b"\\x85R" + data[at + 9 + n:])

    data = %s
    kept, refused = [], []

    def look():
        objects = gc.get_objects()
        for o in objects:
            if type(o) is list and len(o) == N and o[0] == FIRST:
                o.clear()
                kept.extend(2 ** 41 + i for i in range(N))
            elif type(o) is tuple and len(o) == 4 and type(o[0]) is bytearray:
                try:
                    o[0].clear()
                except BufferError:
                    refused.append(o[0])

    made, loaded = looks(data, look)
    items = set(range(FIRST, FIRST + N))
    print(bool(kept or refused), loaded <= items if type(loaded) in (set, frozenset) else (loaded == pickle.loads(data)).all())
"""
LIST_OF_NEW_INTS = 'b"](" + b"".join(b"\\x8a\\x06" + v.to_bytes(6, "little") for v in range(FIRST, FIRST + N)) + b"e\\x85R."'


@pytest.mark.parametrize("data", [
    'b"\\x80\\x04cbuiltins\\nset\\n" + ' + LIST_OF_NEW_INTS,
    'b"\\x80\\x04cbuiltins\\nfrozenset\\n" + ' + LIST_OF_NEW_INTS,
    "bytearray_called(pickle.dumps(np.arange(4 << 20, dtype=np.float64), 5), 32 << 20)",
], ids=["set-call-list-emptied", "frozenset-call-list-emptied", "bytearray-being-copied"])
def test_python_code_at_a_look_that_takes_away_what_is_being_read_crashes_nothing(data):
    assert run_after_prelude(TAKEN_AWAY % data) == "True True\n"


# Errors that Python code run by the decoder raises (here numpy's import, by
# a finder refusing it): MemoryError and KeyboardInterrupt pass unchanged,
# others become its refusal (ValueError through the test module) with that
# error as the cause.
IMPORT_RAISES = """
    class Refusing:
        def find_spec(self, name, path=None, target=None):
            if name == "numpy":
                raise %s("no numpy here")

    sys.meta_path.insert(0, Refusing())
    try:
        tesk_selftest.load_answer(b"\\x80\\x04cnumpy\\ndtype\\n.")
    except BaseException as e:
        print(type(e).__name__, type(e.__cause__).__name__)
"""


@pytest.mark.parametrize("error, raised", [("MemoryError", "MemoryError NoneType"), ("KeyboardInterrupt", "KeyboardInterrupt NoneType"),
                                           ("ImportError", "ValueError ImportError")])
def test_errors_of_python_code_the_decoder_runs(error, raised):
    assert run_after_prelude(IMPORT_RAISES % error) == raised + "\n"


EMPTIED = """
    first = (1 + ((1 << 61) - 1),)
    data = %r
    big, kept = tuple(range(1 << 20)), []

    def look():
        for o in gc.get_objects():
            if type(o) in (dict, set) and first in o:
                o.clear()
                kept.append((big,))  # a new 1-tuple: where CPython puts the one it freed last

    made, loaded = looks(data, look)
    print(made > 0, len(kept), loaded == pickle.loads(data.replace(%r, b"")))
"""


@pytest.mark.parametrize("opened, item, fill", [(b"}", b"]", b"u"), (b"\x8f", b"", b"\x90")], ids=["dict", "set"])
def test_python_code_at_a_look_that_empties_a_container_being_filled_changes_nothing_else(opened, item, fill):
    # its first key of a hash, (2**61,), held by nothing else, is taken out
    # between two batches, and its memory given to a tuple of a million items;
    # the second batch brings (2**62 - 1,), of that hash. The decoder's own
    # reference keeps the first key's price its own.
    first, second = (ints([1 + k * M61]) + b"\x85" for k in (1, 2))
    batch = b"(" + first + item + fill
    data = b"\x80\x04" + opened + batch + b"N0" * 3000 + b"(" + second + item + fill + b"."
    assert run_after_prelude(EMPTIED % (data, batch)) == "True 1 True\n"


# Python code run at a look takes a key out of the set being filled: its
# slot is left a dummy, where CPython's insert puts a later key. The set is
# then filled as a set that had the key taken out at that point.
DISCARDED = """
    N, SPREAD = 20000, 1 << 10  # keys on few first slots: later ones probe through the dummy
    OUT = 7 * SPREAD
    data = b"\\x80\\x04\\x8f(" + b"".join(b"J" + (k * SPREAD).to_bytes(4, "little") for k in range(N)) + b"\\x90."
    at = []

    def look():
        for o in gc.get_objects():
            if type(o) is set and OUT in o and not at:
                at.append(len(o))
                o.discard(OUT)

    made, loaded = looks(data, look)
    replayed = set(k * SPREAD for k in range(at[0]))
    replayed.discard(OUT)
    for k in range(at[0], N):
        replayed.add(k * SPREAD)
    print(0 < at[0] < N, list(loaded) == list(replayed), sys.getsizeof(loaded) == sys.getsizeof(replayed))
"""


def test_a_set_that_python_code_took_a_key_out_of_is_filled_as_cpython_fills_it():
    assert run_after_prelude(DISCARDED) == "True True True\n"


# Python code run at a look adds to the set being filled keys equal to every
# key of the answer (of one hash, so that each insert is priced for a while):
# a key whose compares were being priced meets its equal one when its walk
# is made again, and is not put in beside it.
ADDED_WHILE_PRICED = """
    from tests.test_answer_costs import filled, padded, tuples_of_one_hash
    keys = tuples_of_one_hash(300)
    data = padded(filled("set", keys), 1 << 20)  # room for the twins' compares too
    twins = [tuple(list(k)) for k in keys]

    def adding_at(m):
        runs = [0]

        def look():
            runs[0] += 1
            if runs[0] == m:
                for o in gc.get_objects():
                    if type(o) is set and o and next(iter(o)) in keys:
                        o.update(twins)
        return look

    made = looks(data)[0]
    alike = [len(looks(data, adding_at(m))[1]) == len(keys) for m in range(1, made + 1)]
    print(made > 10, all(alike))
"""


def test_a_key_being_priced_when_python_code_adds_its_equal_is_not_put_in_twice():
    assert run_after_prelude(ADDED_WHILE_PRICED) == "True True\n"


def test_a_handlers_own_error_passes_unchanged():
    # not made the decoder's refusal, though it is an error of a kind it makes one of
    class Raised(TypeError):
        pass

    def raising(signum, frame):
        raise Raised("from the handler")

    data = b"\x80\x04(" + b"K\x01" * 10000 + b"t."
    previous = signal.signal(signal.SIGUSR1, raising)
    try:
        error = tesk_selftest.count_looks(signal.SIGUSR1, functools.partial(tesk_selftest.load_answer, data))[1]
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert type(error) is Raised and error.__cause__ is None


# A text of 64 kB as a str or bytes (BINUNICODE, BINBYTES)
LONG_TEXT = {kind: opcode + (1 << 16).to_bytes(4, "little") + b"s" * (1 << 16) for kind, opcode in [("str", b"X"), ("bytes", b"B")]}


@pytest.mark.parametrize("in_tuple", [False, True], ids=["key", "in-a-tuple-key"])
@pytest.mark.parametrize("kind", LONG_TEXT)
@pytest.mark.parametrize("twins, loads", [(False, True), (True, False)], ids=["one-key-shared", "twins"])
def test_a_long_text_key_hashes_once_but_compares_in_full(answer, twins, loads, kind, in_tuple):
    # 1000 dicts given a 64 kB str or bytes from the memo, or a new 1-tuple of
    # it: its cached hash costs 1 each; given its equal twin as well, each
    # compares 2049 steps both sides
    text, key = LONG_TEXT[kind], b"\x85" if in_tuple else b""
    each = b"}(h\x00" + key + b"N" + (b"h\x01" + key + b"N" if twins else b"") + b"u"
    data = b"\x80\x04" + text + b"\x940" + text + b"\x940(" + each * 1000 + b"l."
    if loads:
        assert answer(data) == pickle.loads(data)
    else:
        refused_for_work(answer, data)


def chain(depth, memo):
    """Opcodes leaving frozenset({(F, 0), (F, 1)}) around frozenset({(F, 0),
    (F, 1)}) ... around frozenset(), `depth` levels, on the stack; each level
    is put in the memo, from index `memo` on."""
    out = b"(\x91q%c" % memo
    for level in range(memo, memo + depth):
        out += b"0(h%cK\x00\x86h%cK\x01\x86\x91q%c" % (level, level, level + 1)
    return out


@HANG
@pytest.mark.parametrize("depth", [24, 40])
def test_two_equal_chains_whose_walk_doubles_each_level_are_refused_at_once(answer, depth):
    data = b"\x80\x04\x8f(" + chain(depth, 0) + chain(depth, depth + 1) + b"\x90."
    refused_for_work(answer, data)


# --- Ctrl-C ------------------------------------------------------------------------

def heard_late(load, after=0.2):
    """Seconds between a timer's signal, `after` seconds into load(), and the
    load ending with its handler's error."""
    def interrupted(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, interrupted)
    try:
        start = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, after)
        with pytest.raises(Interrupted):
            load()
        return time.monotonic() - (start + after)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_ctrl_c_is_heard_all_through_a_long_answer(answer):
    # popped one-key dicts, about a second of them: the timer's signal comes
    # long after the first few thousand opcodes
    data = b"\x80\x04" + b"}K\x01Ns0" * ((96 << 20) // 6) + b"N."
    assert heard_late(lambda: answer(data)) < 0.1


@pytest.mark.parametrize("into, k, pad_mib", [("set", 700, 40), ("dict", 700, 40), ("OrderedDict", 500, 48)])
def test_ctrl_c_is_heard_while_keys_of_one_hash_are_compared(answer, into, k, pad_mib):
    # k tuples of one hash and growing lengths, after bytes that pay for
    # their compares: nearly all of the load is spent inside their inserts
    # (each priced first, then made: a set's and a dict's without compares,
    # an OrderedDict's by CPython); the signal comes a third of the way in
    data = padded(filled(into, growing_tuples_of_one_hash(k)), pad_mib << 20)
    start = time.monotonic()
    answer(data)
    assert heard_late(lambda: answer(data), (time.monotonic() - start) / 3) < 0.1
    small = filled(into, growing_tuples_of_one_hash(20))
    assert answer(small) == pickle.loads(small)


def test_ctrl_c_is_heard_while_a_refused_answer_is_freed():
    error = heard_at_once(functools.partial(tesk_selftest.load_answer, b"\x80\x04(" + b"K\x01" * 2100 + b"\xff"))
    assert isinstance(error, Interrupted) and "invalid load key" in str(error.__context__)


def looks_during(data, look=None):
    """(looks for a signal the decoder made loading data, what it gave): a
    handler that sends its signal again at each run counts them."""
    previous = signal.signal(signal.SIGUSR1, tesk_selftest.resend)
    try:
        return tesk_selftest.count_looks(signal.SIGUSR1, functools.partial(tesk_selftest.load_answer, data), look)
    finally:
        signal.signal(signal.SIGUSR1, previous)


N = 1 << 20
MIB = 1 << 20

# Long steps and the looks a load of them makes, one each 4096 ticks. A tick
# is an opcode, an item pushed, moved into a tuple or list, appended or freed,
# 4 KiB copied or decoded: a step that ticked only at its end (or not at all)
# would make fewer. (answer, ticks)
LONG_STEPS = {
    "texts-of-1-MiB": (b"\x80\x04" + (b"X" + MIB.to_bytes(4, "little") + b"a" * MIB + b"0") * 64 + b"N.", 64 * 256),
    "long4-of-16-MiB": (b"\x80\x04" + (b"\x8b" + (16 * MIB).to_bytes(4, "little") + b"\x01" * (16 * MIB) + b"0") * 4 + b"N.", 4 * 4096),
    "tuple": (b"\x80\x04(" + b"N" * N + b"t.", 2 * N),  # pushed, moved
    "list": (b"\x80\x04(" + b"N" * N + b"l.", 2 * N),
    "pop-mark": (b"\x80\x04(" + b"]" * N + b"1N.", 2 * N),
    "appends": (b"\x80\x04](" + b"]" * N + b"e.", 2 * N),
    "memo-freed": (b"\x80\x04](" + b"]\x94" * N + b"e.", 4 * N),  # and memoized, then freed at the end
    "refused-and-freed": (b"\x80\x04(" + b"]" * N + b"\xff", 2 * N),
    "bytes-copied": (b"\x80\x04\x8e" + (64 * MIB).to_bytes(8, "little") + bytes(64 * MIB) + b".", 64 * MIB // 4096),
    # copied once, from the answer into the array, each item swapped
    "bytes-swapped": (pickle.dumps(np.zeros(8 * MIB, ">f8"), 4), 64 * MIB // 4096),
    "text-decoded": (pickle.dumps("\u00e9" * (32 * MIB), 4), 64 * MIB // 4096 + 32 * MIB // 4096),  # decoded, then copied together
    # N/4 keys pushed, inserted and freed
    "set-filled": (b"\x80\x04\x8f(" + b"".join(b"J" + k.to_bytes(4, "little") for k in range(N // 4)) + b"\x900N.", 3 * N // 4),
    # N/4 keys of an OrderedDict, the first two of one hash: each key and value
    # pushed, each key inserted, both freed (5 a key); as its table grows, its
    # keys laid out in the grown table and each walked there (2 a key at each
    # growth, the growths passing N/3 keys in all: over N/2)
    "ordered-dict-grown": (b"\x80\x04ccollections\nOrderedDict\n)R(" +
                           b"".join(ints([k]) + b"N" for k in [1 + M61, 1 + 2 * M61] + list(range(2, N // 4))) + b"u0N.",
                           5 * N // 4 + N // 2),
}


@pytest.mark.parametrize("name", LONG_STEPS)
def test_long_steps_look_for_signals_within_them(name):
    data, ticks = LONG_STEPS[name]
    looks, loaded = looks_during(data)
    if not isinstance(loaded, ValueError):
        assert same(loaded, pickle.loads(data))
    assert looks >= ticks // 4096 - 1, looks


def test_a_compare_of_two_long_tuples_looks_for_signals_within_it():
    # two tuples of one hash sharing a million Trues before their last two
    # items: their one compare walks the million, a look each 4096 items
    # (beyond those of reading and hashing them, which each key alone in a
    # set of its own makes too)
    keys = tuples_of_one_hash_after([(True,) * N] * 2)
    out = io.BytesIO()
    Pickler(out, 4).dump([Filled("set", [key]) for key in keys])
    (together, loaded), (alone, _) = looks_during(filled("set", keys)), looks_during(out.getvalue())
    assert loaded == set(keys)
    assert together - alone >= N // 4096 - 2, (together, alone)


def test_the_walk_of_a_frozenset_compare_looks_for_signals_within_it():
    # two equal 40-level chains, refused at once, after 16 MiB of bytes that
    # only widen the budget: the walk ticks by the items it prices, the
    # answer's few hundred opcodes alone would make no look
    pad = 16 * MIB
    looks, error = looks_during(b"\x80\x04\x8e" + pad.to_bytes(8, "little") + bytes(pad) + b"0\x8f(" + chain(40, 0) + chain(40, 41) + b"\x90.")
    assert "passes its limit" in str(error)
    assert looks >= 100, looks


# Loaded over and over, each time stopped by a handler at another of its
# looks: what a step had made when stopped is freed. A set of 9000 keys and
# an array copied (32 MiB: two looks inside the copy).
LEAKS = """
    import numpy as np

    def rss_mib():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4096 >> 20

    data = %s

    class Stop(Exception):
        pass

    def stop_at(k):
        runs = [0]

        def look():
            runs[0] += 1
            if runs[0] == k:
                raise Stop
        return look

    made = looks(data)[0]

    def rounds(n):
        for _ in range(n):
            for k in range(1, made + 1):
                assert type(looks(data, stop_at(k))[1]) is Stop
    rounds(2)
    before = rss_mib()
    rounds(%d)
    print(made, rss_mib() - before)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's allocator keeps freed memory for a while")
@pytest.mark.parametrize("data, rounds", [
    ('b"\\x80\\x04\\x8f(" + b"".join(b"M" + k.to_bytes(2, "little") for k in range(1000, 10000)) + b"\\x90."', 100),
    ('pickle.dumps(np.zeros(4 << 20), 4)', 10),
], ids=["set-filled", "array-copied"])
def test_loads_stopped_by_a_handler_leave_nothing_behind(data, rounds):
    looks, grown_mib = map(int, run_after_prelude(LEAKS % (data, rounds)).split())
    assert looks >= 4 and grown_mib < 16, (looks, grown_mib)


def in_a_cycle(n):
    """A tuple of n items, the first a list holding the tuple."""
    cycle = ([],) + (None,) * (n - 1)
    cycle[0].append(cycle)
    return cycle


# Answers whose loads, over and over, would each leave something behind: a
# numpy dtype's type text, the module and name of a STACK_GLOBAL, NEWOBJ's
# arguments (refused), a bytearray an array is copied from, and a tuple or
# list in a cycle, filled past a look for signals (collected only where the
# collector sees it again)
LEAKY = {
    "array": pickle.dumps(np.arange(3.0), 4),
    "stack-global": pickle.dumps(OrderedDict(a=1), 4),
    "newobj-refused": b"\x80\x04ccollections\nOrderedDict\n\x8a\x09" + (2 ** 70).to_bytes(9, "little") + b"\x85\x81.",
    # its bytearray made by bytearray(bytes); bytes beside it, which only
    # widen what the answer's copies may take
    "array-of-a-bytearray-call": forged([bytes(1024), np.arange(64.0)],
                                        (b"\x96" + (512).to_bytes(8, "little"), b"cbuiltins\nbytearray\nB" + (512).to_bytes(4, "little")),
                                        (b"\x94\x8c\x05numpy", b"\x85R\x94\x8c\x05numpy"), protocol=5),
    "tuple-in-a-cycle": pickle.dumps(in_a_cycle(5000), 4),
    "list-in-a-cycle": b"\x80\x04(" + b"N" * 5000 + b"l2a.",
}

# The bytes a load leaves allocated, measured (tracemalloc) over a second
# round of loads as many as a first, the collector run after each round
LEFT_BEHIND = """
    import tracemalloc

    data = %r

    def rounds(n):
        for _ in range(n):
            try:
                tesk_selftest.load_answer(data)
            except ValueError:
                pass
        gc.collect()

    rounds(%d)
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    rounds(%d)
    print((tracemalloc.get_traced_memory()[0] - before) / %d)
"""


@pytest.mark.parametrize("name", LEAKY)
def test_loads_over_and_over_leave_nothing_behind(name):
    data, n = LEAKY[name], 2000
    try:
        assert same(tesk_selftest.load_answer(data), pickle.loads(data))
    except ValueError as e:
        assert name == "newobj-refused" and "NEWOBJ is refused" in str(e)
    left = float(run_after_prelude(LEFT_BEHIND % (data, n, n, n)))
    assert left < 8, left


# A 40 MiB array loaded with less address space left than it takes
OUT_OF_MEMORY = """
    import resource
    import numpy as np

    data = pickle.dumps(np.zeros(5 << 20, %r), %d)
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) << 10
    resource.setrlimit(resource.RLIMIT_AS, (size + (16 << 20), resource.RLIM_INFINITY))
    for load in (pickle.loads, tesk_selftest.load_answer):
        try:
            load(data)
        except Exception as e:
            print(isinstance(e, MemoryError) or repr(e))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer reserves terabytes of address space")
@pytest.mark.parametrize("dtype, protocol", [("f8", 4), (">f8", 4), ("f8", 5)], ids=["array", "swapped-array", "frombuffer"])
def test_out_of_memory_making_an_array_is_a_memory_error_as_pickle_gives(dtype, protocol):
    assert run_after_prelude(OUT_OF_MEMORY % (dtype, protocol)) == "True\nTrue\n"


def sized(opcode, width, n):
    return opcode + n.to_bytes(width, "little")


# Steps of one opcode over many bytes, each answer after fewer opcodes than
# the decoder reads between looks for a signal: a look among its slices
# hears it. Each copy of 16 MiB or more (an array's items copied once from the
# answer, a bytearray made of bytes), or text decoded then copied together.
SLICED = {
    "bytes": lambda: b"\x80\x04" + sized(b"\x8e", 8, 16 << 20) + bytes(16 << 20) + b".",
    "bytearray": lambda: b"\x80\x05" + sized(b"\x96", 8, 16 << 20) + bytes(16 << 20) + b".",
    "bytearray-call": lambda: b"\x80\x04cbuiltins\nbytearray\n" + sized(b"\x8e", 8, 16 << 20) + bytes(16 << 20) + b"\x85R.",
    "frombuffer": lambda: pickle.dumps(np.zeros(2 << 20), 5),
    "array": lambda: pickle.dumps(np.zeros(2 << 20), 4),
    "swapped-array": lambda: pickle.dumps(np.zeros(2 << 20, ">f8"), 4),
    "text-copied": lambda: pickle.dumps("a" * (8 << 20), 4),
    "text-decoded": lambda: pickle.dumps("\U0001F600" * (4 << 20), 4),
    "escaped-text-copied": lambda: pickle.dumps("a" * (8 << 20), 0),
    "escaped-text-decoded": lambda: pickle.dumps("\u20ac" * (3 << 20), 0),
}


@pytest.mark.parametrize("name", SLICED)
def test_ctrl_c_is_heard_inside_a_long_copy_or_decode(name):
    data = SLICED[name]()
    load = functools.partial(tesk_selftest.load_answer, data)
    assert same(load(), pickle.loads(data))
    assert isinstance(heard_at_once(load), Interrupted)


def test_a_long4_is_held_to_what_converts_at_once(answer):
    # bytes to one int cannot be cut into slices that hear Ctrl-C
    at, past = (b"\x80\x04" + sized(b"\x8b", 4, n) + b"\x01" * n + b"." for n in (1 << 24, (1 << 24) + 1))
    assert answer(at) == pickle.loads(at)
    with pytest.raises(pickle.UnpicklingError, match=r"LONG4 of 16777217 bytes is refused \(at most 16777216\)"):
        answer(past)


def straddling(unit, shift):
    """Text of `unit` over and over, shifted by `shift` ASCII characters, so
    that units straddle each 1 MiB the decoder cuts long texts at."""
    return "a" * shift + unit * ((3 << 20) // len(unit.encode("raw_unicode_escape")))


# Long texts cut into slices, at every offset of a multi-byte character or an
# escape across the cut: UTF-8 characters of 2, 3 and 4 bytes, lone
# surrogates (as pickle lets them through), raw-unicode-escape escapes, and
# backslash runs before a 'u' that escapes or does not
TEXTS = [(unit, shift, protocol) for unit, protocols in [("é", (4,)), ("€", (0, 4)), ("\U0001F600", (0, 4)), ("\ud800", (0, 4)),
                                                         ("\\u0041", (0, 4)), ("\\\\u00e9", (0,))]
         for shift in range(11) for protocol in protocols]


@pytest.mark.parametrize("unit, shift, protocol", TEXTS)
def test_long_texts_cut_into_slices_load_as_pickle_loads_them(unit, shift, protocol):
    data = pickle.dumps(straddling(unit, shift), protocol)
    assert tesk_selftest.load_answer(data) == pickle.loads(data)


@pytest.mark.parametrize("body", [b"\\" * (2 << 20) + b"u0041", b"\\" * ((2 << 20) + 1) + b"u0041",
                                  b"a" + b"\\" * (2 << 20) + b"u0041",
                                  b"a" + b"\\" * ((1 << 20) - 1) + b"u0041" * 4,
                                  b"a" * ((1 << 20) - 5) + b"\\\\ux" + b"\\" * 9 + b"u0041",
                                  b"a" * ((1 << 20) - 3) + b"\\u00e9" * 4 + b"\\" * 3 + b"U0001F600" * 4],
                         ids=["even-backslashes", "odd-backslashes", "even-run-odd-at-the-cut", "odd-run-to-the-cut",
                              "even-run-then-u-then-a-run-across-the-cut", "escapes-at-the-cut"])
def test_long_escaped_lines_cut_into_slices_load_as_pickle_loads_them(body):
    # a cut inside a backslash run leaves the part before it an even run:
    # whether the last one escapes 'u' depends on the whole run
    data = b"V" + body + b"\np0\n."
    assert tesk_selftest.load_answer(data) == pickle.loads(data)


@pytest.mark.parametrize("text, protocol", [("\u00e9" + "a" * (2 << 20), 4), ("\U0001F600" + "a" * (2 << 20), 4),
                                            ("\u20ac" + "a" * (2 << 20), 0)], ids=["2-byte-first", "4-byte-first", "escaped-first"])
def test_a_long_texts_width_is_its_widest_slices(text, protocol):
    # only the first slice holds a character past ASCII
    data = pickle.dumps(text, protocol)
    assert tesk_selftest.load_answer(data) == text
