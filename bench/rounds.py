"""Interleaved timing: the calls compared take turns, round after round, so
a machine that slows down for a while slows them all alike."""
import time


def loops_for(call, seconds):
    """How many calls make a round of about `seconds`."""
    call()
    start = time.perf_counter()
    call()
    return max(1, int(seconds / max(time.perf_counter() - start, 1e-9)))


def interleaved(calls, rounds, seconds):
    """Best time of one call of each of `calls`, over `rounds` rounds of about
    `seconds` each that take the calls in turn."""
    loops = [loops_for(c, seconds) for c in calls]
    best = [float("inf")] * len(calls)
    for _ in range(rounds):
        for k, (call, count) in enumerate(zip(calls, loops)):
            start = time.perf_counter()
            for _ in range(count):
                call()
            best[k] = min(best[k], (time.perf_counter() - start) / count)
    return best
