"""Interleaved timing: the calls compared take turns, round after round, so
a machine that slows down for a while slows them all alike."""
import time


def loops_for(call, seconds):
    """How many calls make a round of about `seconds`."""
    call()
    start = time.perf_counter()
    call()
    return max(1, int(seconds / max(time.perf_counter() - start, 1e-9)))


def interleaved(calls, rounds, seconds, loops=None, keep=False):
    """Best time of one call of each of `calls`, over `rounds` rounds of about
    `seconds` each (or of `loops[k]` calls of calls[k], when given) that take
    the calls in turn. With `keep`, a round keeps every result, as a caller
    who collects them would; they are let go after the round's time is taken."""
    loops = loops or [loops_for(c, seconds) for c in calls]
    best = [float("inf")] * len(calls)
    kept = []
    for _ in range(rounds):
        for k, (call, count) in enumerate(zip(calls, loops)):
            if keep:
                hold = kept.append
                start = time.perf_counter()
                for _ in range(count):
                    hold(call())
            else:
                start = time.perf_counter()
                for _ in range(count):
                    call()
            best[k] = min(best[k], (time.perf_counter() - start) / count)
            kept.clear()
    return best
