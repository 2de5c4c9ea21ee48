"""Long array passes under test: a stand-in for the numpy function a module
makes its output with, and a thread that sees such a pass under way."""
import threading

import numpy as np


def numpy_giving(out, name="empty", called=lambda: None):
    """numpy, but its `name` (np.empty, np.zeros) calls `called` and gives `out`."""
    class Numpy:
        def __getattr__(self, attr):
            return getattr(np, attr)

    def make(*args, **kwargs):
        called()
        return out

    numpy = Numpy()
    setattr(numpy, name, make)
    return numpy


def empty_gives(monkeypatch, module, out, called=lambda: None):
    """np.empty, as `module` looks it up, calls `called` and gives `out`."""
    monkeypatch.setattr(module, "np", numpy_giving(out, "empty", called))


def _seen_under_way(monkeypatch, module, run, out, unwritten):
    called, returned, seen = threading.Event(), threading.Event(), []

    def watch():
        called.wait()
        # out[8]: among the first samples a pass writes (the IIR's vector steps begin there)
        while out[8] == unwritten and not returned.is_set():
            pass
        seen.append(bool(out[-1] == unwritten))

    out[:] = unwritten
    empty_gives(monkeypatch, module, out, called.set)
    t = threading.Thread(target=watch)
    t.start()
    try:
        assert run() is out
    finally:
        returned.set()
        called.set()
        t.join()
    assert (out != unwritten).all()
    return seen == [True]


def lets_another_thread_run(monkeypatch, module, run, out, unwritten):
    """Whether another thread runs Python during the pass of run(), which
    writes `out` (handed out by `module`'s np.empty) from its start to its
    end and never writes `unwritten` there: that thread sees the output begun
    and not finished, which it never can while the pass holds the GIL (it
    reads the start before the end). A loaded machine may deschedule it for a
    whole pass, so it gets a few tries; a pass holding the GIL fails them all."""
    return any(_seen_under_way(monkeypatch, module, run, out, unwritten) for _ in range(5))
