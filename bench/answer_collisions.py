"""Answers whose keys share one hash, loaded by the answer decoder, in one run.

Each family is an answer a service can write to make the client compare keys
over and over: CPython compares a key going into a set or dict with every
key of its hash already there, so the work grows faster than the answer. The
decoder pays for each compare before it is made, from 8 steps an answer byte
and 65536, and refuses the answer once that is spent. Each row loads the
family at k keys, k doubling, and prints the answer's size, how the load
ended, our time, that time against our load of the same keys in a list (no
hashing, no compares: what reading the answer takes) and, where it runs in
a few seconds, pickle.loads's time. The ratio to the list stays bounded as k
doubles: a load takes time linear in its length, or is refused early.

Families:
- growing tuples: (True,) * 4i + (j, x), of one hash whatever their lengths,
  from bools and ints alone (any service can write them, whatever its hash
  seed); CPython compares two of them item by item up to the shorter one's j;
- tuples led by long text: (t, j, x), t of 4096 characters (or bytes) ending
  in b or c by turns, each made anew: CPython compares two t in full;
- numpy scalar and range: np.float64(1) and a range of its hash in a dict,
  which numpy reads whole to compare (the load then fails: numpy cannot tell
  the truth of an array); the range's length doubling.

Run from the repository root, after ./scripts/setup (about a minute):

    .venv/bin/python bench/answer_collisions.py
"""
import gc
import os
import pickle
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests", "native"))
import tesk_selftest  # noqa: E402
from tests.test_answer_costs import (filled, growing_tuples_of_one_hash, range_of_hash,  # noqa: E402
                                     tuples_of_one_hash_led_by_long_text)

PICKLE_SECONDS = 3  # pickle.loads is timed where the last row's took less


def best(call, rounds=3):
    """Best time of `call()` over a few rounds, and how it ended."""
    times, ended = [], None
    for _ in range(rounds):
        start = time.perf_counter()
        try:
            call()
            ended = "loads"
        except (ValueError, pickle.UnpicklingError) as e:
            text = str(e)
            ended = "refused for work" if "passes its limit" in text else "refused: " + text.split(": ")[-1][:40]
        times.append(time.perf_counter() - start)
    return min(times), ended


FAMILIES = [
    ("growing tuples, set", lambda k: ("set", growing_tuples_of_one_hash(k)), [8, 16, 32, 64, 128, 256, 512]),
    ("growing tuples, dict", lambda k: ("dict", growing_tuples_of_one_hash(k)), [8, 16, 32, 64, 128, 256, 512]),
    ("tuples led by 4096 str, set", lambda k: ("set", tuples_of_one_hash_led_by_long_text(k, 4096)),
     [16, 32, 64, 128, 256, 512]),
    ("tuples led by 4096 bytes, set", lambda k: ("set", tuples_of_one_hash_led_by_long_text(k, 4096, bytes)),
     [16, 32, 64, 128, 256, 512]),
    ("float64 and a range, dict", lambda n: ("dict", [np.float64(1.0), range_of_hash(1, n)]),
     [100, 1000, 10000, 100000, 10 ** 8]),
]


def main():
    print("Keys of one hash: our load, against our load of the same keys in a list, and pickle.loads")
    head = "{:<30} {:>9} {:>10} {:>10} {:>8} {:>12}  {}"
    print(head.format("family", "k", "bytes", "ours ms", "/list", "pickle ms", "ours"))
    for name, make, sizes in FAMILIES:
        pickle_time = 0
        for k in sizes:
            into, keys = make(k)
            data, listed = filled(into, keys), pickle.dumps(list(keys), 4)
            ours, ended = best(lambda: tesk_selftest.load_answer(data))
            plain, _ = best(lambda: tesk_selftest.load_answer(listed))
            if pickle_time < PICKLE_SECONDS:
                try:
                    pickle_time = best(lambda: pickle.loads(data), 1)[0]
                except ValueError:  # numpy's truth of an array
                    pickle_time = float("nan")
                shown = "{:.2f}".format(pickle_time * 1e3)
            else:
                shown = "not run"
            print("{:<30} {:>9} {:>10} {:>10.2f} {:>8.1f} {:>12}  {}".format(name, k, len(data), ours * 1e3, ours / plain,
                                                                           shown, ended))


if __name__ == "__main__":
    gc.disable()
    main()
