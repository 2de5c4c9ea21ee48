"""PcapHandlerTavo on Debian's libpcap over a veth pair in a namespace: the
handler on the pair's host end sends, the one on its board end captures. The library's two
Windows-only buffer calls are injected into tavo_types so that run() reaches
the real pcap_loop."""
import contextlib
import ctypes
import os
import queue
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from src.infrastructure import tavo_pcap
from src.infrastructure import tavo_types as wtypes
from src.infrastructure.tavo_pcap import PcapHandlerTavo
from src.infrastructure.task import CaptureTask, TaskScheduler
from tests.waits import waits

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST, BOARD = bytes.fromhex("02000000 0a01"), bytes.fromhex("02000000 0b01")


def frame(payload, src=HOST, dst=BOARD):
    return dst + src + len(payload).to_bytes(2, "big") + payload


def send_frames(tx, n):
    """n frames of 74 bytes, each of its own, sent by tx in order."""
    sent = [frame(bytes([i]) * 60) for i in range(n)]
    for f in sent:
        tx.send(f)
    return sent


@pytest.fixture
def buffer_calls(monkeypatch):
    """The two Windows-only calls of run(), recorded."""
    calls = []
    for name in ("pcap_setbuff", "pcap_setuserbuffer"):
        monkeypatch.setattr(wtypes, name, lambda h, size, name=name: calls.append((name, h, size)) or 0, raising=False)
    return calls


@pytest.fixture
def pair(request, veth, buffer_calls):
    """(tx, rx): open handlers on the host and the board end; rx of the class
    an indirect parameter names, else PcapHandlerTavo."""
    rx, tx = getattr(request, "param", PcapHandlerTavo)(veth.board_if, None), PcapHandlerTavo(veth.host_if, None)
    with rx, tx:
        assert rx._handle and tx._handle, (rx._err_buffer.value, tx._err_buffer.value)
        yield tx, rx


class Recorder:
    """A user callback keeping what each call received while it was valid."""

    def __init__(self, then=None):
        self.seen, self.then = [], then

    def __call__(self, handler, param, header, pkt_data):
        h = header.contents
        self.seen.append((handler, bool(param), h.caplen, h.len, pkt_data))
        if self.then:
            self.then(handler, len(self.seen))

    @property
    def frames(self):
        return [s[-1] for s in self.seen]


def run_in_thread(handler, callback, **kw):
    done = threading.Event()

    def target():
        handler.run(callback, **kw)
        done.set()

    th = threading.Thread(target=target, daemon=True)
    th.start()
    return th, done


class TestHandler:
    def test_new_handler(self):
        h = PcapHandlerTavo("tsk-höst", b"\x02" * 6)
        assert (h._handle, h._callback, h._runflag, h._name, h._src_mac) == (None, None, False, "tsk-höst".encode(),
                                                                              b"\x02" * 6)
        assert (h._snap_length, h._promiscuous, h._timeout) == (65535, 0, 100)
        assert type(h._err_buffer) is ctypes.c_char * 256 and h._err_buffer.raw == bytes(256)
        assert type(h._callback_wrapper) is PcapHandlerTavo.HANDLER_SIGNATURE is wtypes.pcap_handler
        assert list(vars(h))[:10] == ["_handle", "_name", "_src_mac", "_snap_length", "_promiscuous", "_timeout",
                                      "_err_buffer", "_callback", "_callback_wrapper", "_runflag"]
        with pytest.raises(AttributeError):
            PcapHandlerTavo(b"lo", None)

    def test_class_and_docstrings(self):
        C = PcapHandlerTavo
        assert C.__doc__ == ("\n    A Class to access WinPcap interface functionality.\n"
                             "    Wrapping device opening / closing using the 'with' statement\n    ")
        names = [n for n in vars(C) if not n.startswith("__") or n in ("__init__", "__enter__", "__exit__")]
        assert names == ["HANDLER_SIGNATURE", "PcapHandlerException", "CallbackIsNotCallable", "DeviceIsNotOpen",
                         "__init__", "__enter__", "__exit__", "packet_handler", "stop", "run", "send"]
        for exc, base in [(C.PcapHandlerException, Exception), (C.CallbackIsNotCallable, C.PcapHandlerException),
                          (C.DeviceIsNotOpen, C.PcapHandlerException)]:
            assert exc.__bases__ == (base,) and exc.__module__ == "src.infrastructure.tavo_pcap"
            assert exc.__qualname__ == "PcapHandlerTavo." + exc.__name__ and not hasattr(tavo_pcap, exc.__name__)
        assert C.PcapHandlerException.__doc__ is None and C.DeviceIsNotOpen.__doc__ == (
            "\n        Exception raised when trying to use the underlying device without opening it first.\n"
            "        Can eb resolved by calling the sought method within a 'with' statement.\n        ")
        assert C.__init__.__doc__.splitlines()[3] == (
            "        :param promiscuous:  specifies if the interface is to be put into promiscuous mode(0 or 1).")
        assert C.run.__doc__.splitlines()[1:3] == [
            "        Start pcap's loop over the interface, calling the given callback for each packet",
            "        :param callback: a function receiving (win_pcap, param, header, pkt_data) for each packet intercepted"]
        assert "1073741824" in C.run.__doc__  # the user-buffer size that run() asks for
        assert C.send.__doc__ == ("\n        send a buffer as a packet to the network interface\n"
                                  "        :param packet_buffer: buffer to send (length shouldn't exceed MAX_INT)\n        ")
        assert [C.__enter__.__doc__, C.stop.__doc__, C.packet_handler.__doc__] == [None] * 3
        assert (tavo_pcap.wtypes, tavo_pcap.ctypes) == (wtypes, ctypes)
        assert tavo_pcap.Callable.__module__ == "collections.abc"

    @pytest.mark.parametrize("method, lines", [
        ("__init__", [":param device_name: the name of the device to open on context enter",
                      ":param snap_length: specifies the snapshot length to be set on the handle.",
                      ":param promiscuous:  specifies if the interface is to be put into promiscuous mode(0 or 1).",
                      ":param timeout: specifies the read timeout in milliseconds."]),
        # the last line says which user-buffer size run() asks for
        ("run", ["Start pcap's loop over the interface, calling the given callback for each packet",
                 ":param callback: a function receiving (win_pcap, param, header, pkt_data) for each packet intercepted",
                 ":param limit: how many packets to capture (A value of -1 or 0 is equivalent to infinity)",
                 ":note: the user buffer is set to 1073741824 bytes (2**30), the largest power of two its 32-bit size holds"]),
    ])
    def test_method_docstrings(self, method, lines):
        assert getattr(PcapHandlerTavo, method).__doc__ == "\n" + "".join("        %s\n" % line for line in lines) + " " * 8
        assert PcapHandlerTavo.CallbackIsNotCallable.__doc__ is None

    @pytest.mark.parametrize("call", [lambda h: h.run(print), lambda h: h.send(b"x" * 20)])
    def test_not_open(self, call):
        h = PcapHandlerTavo("lo", None)
        with pytest.raises(PcapHandlerTavo.DeviceIsNotOpen) as e:
            call(h)
        assert e.value.args == () and str(e.value) == ""
        assert (h.stop(), h.__exit__(None, None, None), h._runflag) == (None, None, False)

    def test_refused_open(self, netns):
        with netns.entered():
            with PcapHandlerTavo("nope0", None) as h:
                assert h._handle is None and b"nope0" in h._err_buffer.value
                with pytest.raises(PcapHandlerTavo.DeviceIsNotOpen):
                    h.send(b"x" * 20)
        assert h._handle is None

    @pytest.mark.parametrize("flags, result", [([], "AssertionError ()"), (["-O"], "reopened")])
    def test_entering_twice(self, flags, result):
        code = textwrap.dedent("""
            import ctypes
            from src.infrastructure.tavo_pcap import PcapHandlerTavo
            h = PcapHandlerTavo("lo", None).__enter__()
            first = h._handle
            try:
                h.__enter__()
                at = lambda p: ctypes.cast(p, ctypes.c_void_p).value
                print("reopened" if h._handle and at(h._handle) != at(first) else "same")
            except AssertionError as e:
                print("AssertionError", e.args)""")
        out = subprocess.run([sys.executable, *flags, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=30)
        assert out.stdout.strip() == result, out.stderr

    @pytest.mark.parametrize("bad", ["text frame", bytearray(20), memoryview(bytes(20)), 5])
    def test_send_refuses_what_is_not_bytes(self, pair, bad):
        tx, rx = pair
        with pytest.raises(TypeError):
            tx.send(bad)

    def test_callable_as_the_module_binds_it(self, monkeypatch):
        class Never(type):
            def __instancecheck__(cls, obj):
                return False
        h = PcapHandlerTavo("lo", None)
        h._callback = print
        monkeypatch.setattr(tavo_pcap, "Callable", Never("Nothing", (), {}))
        hdr = ctypes.pointer(wtypes.pcap_pkthdr())
        with pytest.raises(PcapHandlerTavo.CallbackIsNotCallable):
            h.packet_handler(None, hdr, ctypes.POINTER(ctypes.c_ubyte)())

    def test_packet_handler_called_directly(self):
        h = PcapHandlerTavo("lo", None)
        data = (ctypes.c_ubyte * 5)(*b"\x00\x01\x02\x03\x04")
        pointer = ctypes.cast(data, ctypes.POINTER(ctypes.c_ubyte))
        hdr = wtypes.pcap_pkthdr(caplen=3, len=5)
        with pytest.raises(PcapHandlerTavo.CallbackIsNotCallable):
            h.packet_handler(None, ctypes.pointer(hdr), pointer)
        h._callback = lambda *a: a
        hp = ctypes.pointer(hdr)
        handler, param, header, pkt_data = h.packet_handler("p", hp, pointer)
        assert (handler, param, header, pkt_data) == (h, "p", hp, b"\x00\x01\x02") and header is hp
        assert h.packet_handler(None, ctypes.pointer(hdr), ctypes.addressof(data))[3] == b"\x00\x01\x02"
        with pytest.raises(ValueError, match="NULL pointer access"):
            h.packet_handler(None, ctypes.pointer(hdr), ctypes.POINTER(ctypes.c_ubyte)())
        with pytest.raises(ValueError, match="NULL pointer access"):
            h.packet_handler(None, ctypes.POINTER(wtypes.pcap_pkthdr)(), pointer)


class TestCapture:
    def test_frames_arrive_byte_exact(self, pair, buffer_calls):
        tx, rx = pair
        sent = [frame(b""), frame(b"\x00" * 46), frame(bytes(range(256)) * 5 + b"\x00\x00"), frame(b"\xff" * 1500)]
        for f in sent:
            assert tx.send(f) is None
        assert tx.send(b"") is None  # a zero-length frame goes to the library, which sends nothing
        rec = Recorder()
        assert rx.run(rec, limit=len(sent)) is None
        assert rec.frames == sent and rx._runflag is False
        assert [s[:4] for s in rec.seen] == [(rx, False, len(f), len(f)) for f in sent]
        assert buffer_calls == [("pcap_setbuff", rx._handle, 805306368), ("pcap_setuserbuffer", rx._handle, 1 << 30)]

    def test_limit_runs_one_after_another(self, pair):
        tx, rx = pair
        sent = send_frames(tx, 10)
        first, second = Recorder(), Recorder()
        rx.run(first, limit=5)
        rx.run(second, limit=5)
        assert (first.frames, second.frames) == (sent[:5], sent[5:])

    def test_stop_from_the_callback(self, pair):
        tx, rx = pair
        sent = send_frames(tx, 5)
        again = []

        def at(handler, n):
            if n == 2:
                assert handler.stop() is None and handler._runflag is False
                again.append(handler.run(print))  # a loop is still active: returns at once
        rec = Recorder(at)
        rx.run(rec)
        assert rec.frames == sent[:2] and again == [None] and rx._callback is rec and rx._runflag is False
        rest = Recorder()
        rx.run(rest, limit=3)
        assert rest.frames == sent[2:]

    def test_stop_from_another_thread(self, pair):
        tx, rx = pair
        th, done = run_in_thread(rx, Recorder())
        while not waits(th):   # in the library's loop
            time.sleep(0.001)
        assert rx._runflag is True and rx.run(print) is None and not done.is_set()
        rx.stop()
        assert done.wait(2) and rx._runflag is False
        th.join()

    def test_short_snapshot(self, veth, buffer_calls):
        with PcapHandlerTavo(veth.board_if, None, snap_length=32) as rx, PcapHandlerTavo(veth.host_if, None) as tx:
            long = frame(bytes(range(100)))
            tx.send(long)
            rec = Recorder()
            rx.run(rec, limit=1)
        assert rec.seen[0][2:] == (32, 114, long[:32])

    def test_callback_failures_do_not_end_the_loop(self, pair, monkeypatch):
        tx, rx = pair
        reports = []
        monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(u.exc_type))
        send_frames(tx, 4)
        rx.run(limit=2)  # no callback

        def fails(*a):
            raise ValueError("from the callback")
        rx.run(fails, limit=2)
        assert reports == [PcapHandlerTavo.CallbackIsNotCallable] * 2 + [ValueError] * 2

    def test_run_needs_the_windows_buffer_calls(self, veth):
        with PcapHandlerTavo(veth.board_if, None) as rx, PcapHandlerTavo(veth.host_if, None) as tx:
            with pytest.raises(AttributeError, match="pcap_setbuff"):
                rx.run(print)
            assert rx._runflag is False and rx._callback is print
            tx.send(frame(b"still sends"))  # send works without them


@contextlib.contextmanager
def stopped_after(handler, seconds=10):
    """A loop deaf to Ctrl-C still ends, and the test fails rather than hangs."""
    stopped = []
    t = threading.Timer(seconds, lambda: (stopped.append(1), handler.stop()))
    t.start()
    try:
        yield
    finally:
        t.cancel()
        t.join()
    assert not stopped, "the loop ran until it was stopped"


class TestCtrlC:
    """Ctrl-C during run ends the loop, idle or under a flood: run raises
    KeyboardInterrupt, and the handler is left as stop leaves it."""

    @pytest.fixture(params=[False, True], ids=["idle", "flood"])
    def flowing(self, request, pair):
        """Whether frames flow: tx sends as fast as it can while the test runs."""
        tx, rx = pair
        done = threading.Event()

        def send():
            while not done.is_set():
                tx.send(frame(b"f" * 60))
        th = threading.Thread(target=send)
        if request.param:
            th.start()
        yield request.param
        done.set()
        if request.param:
            th.join()

    def test_ends_run(self, pair, ctrl_c, flowing):
        tx, rx = pair
        rec = Recorder()
        ctrl_c(lambda: rec.seen, waiting=False) if flowing else ctrl_c()   # a flood may never leave the loop waiting
        with stopped_after(rx), pytest.raises(KeyboardInterrupt):
            rx.run(rec)
        assert bool(rec.seen) == flowing
        assert rx._runflag is False and rx._handle and rx._callback is rec
        # the next loop runs: no break is left over for it
        tx.send(frame(b"after"))
        again = Recorder()
        rx.run(again, limit=1)
        assert len(again.seen) == 1 and (flowing or again.frames == [frame(b"after")])

    def test_interrupt_raised_by_the_callback(self, pair, monkeypatch):
        tx, rx = pair
        reports = []
        monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(u.exc_type))
        sent = send_frames(tx, 5)

        def at(handler, n):
            if n == 2:
                raise KeyboardInterrupt("in the callback")
        rec = Recorder(at)
        with stopped_after(rx), pytest.raises(KeyboardInterrupt, match="in the callback"):
            rx.run(rec)
        assert rec.frames == sent[:2] and reports == [] and rx._runflag is False
        rest = Recorder()
        rx.run(rest, limit=3)
        assert rest.frames == sent[2:]

    def test_a_handler_that_raises_nothing_lets_the_loop_go_on(self, pair, ctrl_c):
        """The handler runs at once, while the loop waits, and the limit
        counts the frames on both sides of the interrupt."""
        tx, rx = pair
        sent = [frame(bytes([i]) * 60) for i in range(5)]
        rec, heard = Recorder(), []

        def handler(*args):
            # the rest only once the handler has run: a loop that ran it only
            # at its end would wait for them until it is stopped
            heard.append(len(rec.seen))
            sender.start()
        sender = threading.Thread(target=lambda: [tx.send(f) for f in sent[2:]])
        signal.signal(signal.SIGINT, handler)  # ctrl_c puts it back
        for f in sent[:2]:
            tx.send(f)
        ctrl_c(lambda: len(rec.seen) == 2)
        with stopped_after(rx):
            rx.run(rec, limit=5)
        sender.join()
        assert heard == [2] and rec.frames == sent

    def test_the_wakeup_fd_set_before_still_hears_signals(self, pair, ctrl_c, wakeup_fd):
        tx, rx = pair
        theirs, other_end = wakeup_fd
        ctrl_c()
        with stopped_after(rx), pytest.raises(KeyboardInterrupt):
            rx.run(print)
        assert signal.set_wakeup_fd(theirs.fileno()) == theirs.fileno()
        assert other_end.recv(16) == bytes([signal.SIGINT])

    def test_a_wakeup_fd_closed_meanwhile_is_not_left_in_place(self, pair, ctrl_c, monkeypatch, wakeup_fd):
        """The fd set before is closed while run waits: it cannot come back, and
        the watch's own fd, closed with the watch, must not stay in its place."""
        tx, rx = pair
        reports = []
        monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(u.exc_type))
        theirs, _ = wakeup_fd
        ctrl_c(first=theirs.close)
        with stopped_after(rx), pytest.raises(KeyboardInterrupt):
            rx.run(print)
        assert signal.set_wakeup_fd(-1) == -1 and reports == [OSError]


class Library:
    """run's calls of the library's loop and break, wrapped (the module looks
    them up in tavo_types at each call): the counts the library loops started
    with, the breaks that reached the handle, and `after_loop`, called once
    just as the next library loop has returned, before run sees it return;
    `real_loop` is the library's own. `passed_on` is the other end of the
    wakeup fd set before run, to which the interrupt watch passes every byte."""

    def __init__(self, monkeypatch, passed_on):
        self.counts, self.breaks, self.after_loop, self.passed_on = [], 0, None, passed_on
        self._broke = threading.Condition()
        self.real_loop = real_loop = wtypes.pcap_loop
        real_break = wtypes.pcap_breakloop

        def loop(handle, cnt, callback, user):
            self.counts.append(cnt)
            result = real_loop(handle, cnt, callback, user)
            then, self.after_loop = self.after_loop, None
            if then:
                then()
            return result

        def breakloop(handle):
            real_break(handle)
            with self._broke:
                self.breaks += 1
                self._broke.notify_all()
        monkeypatch.setattr(wtypes, "pcap_loop", loop)
        monkeypatch.setattr(wtypes, "pcap_breakloop", breakloop)

    def ctrl_c(self):
        """Ctrl-C to this thread, the main one, as a terminal sends it; done (or
        the handler's KeyboardInterrupt raised) once the interrupt watch has
        broken the library loop, so the break lands where the test puts it."""
        want = self.breaks + 1
        try:
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        finally:
            with self._broke:
                assert self._broke.wait_for(lambda: self.breaks >= want, 10), "the watch broke no loop"

    def ctrl_c_heard(self):
        """Ctrl-C to this thread, the main one; done once the interrupt watch
        has dealt with it, for a Ctrl-C that breaks no loop. The watch reads
        its pipe dry, passing each read on, and deals with what it read before
        it waits again: a byte written to the pipe once the Ctrl-C's has come
        through is read after the Ctrl-C was dealt with (unless the watch was
        held up between two reads: then a wrong break may go unseen, but one
        that did not happen is never seen)."""
        pipe = signal.set_wakeup_fd(-1)   # the watch's, put back at once
        signal.set_wakeup_fd(pipe)
        while select.select([self.passed_on], [], [], 0)[0]:
            self.passed_on.recv(64)   # bytes of earlier signals
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        for byte in (signal.SIGINT, 0):
            assert select.select([self.passed_on], [], [], 10)[0], "the watch passed nothing on"
            assert self.passed_on.recv(1) == bytes([byte])
            if byte:
                os.write(pipe, b"\0")


@pytest.fixture
def library(monkeypatch, ctrl_c, wakeup_fd):
    return Library(monkeypatch, wakeup_fd[1])


@pytest.fixture
def between_loops(library, monkeypatch, ctrl_c):
    """between_loops(then): Ctrl-C once run waits in an idle library loop,
    with a handler that calls then(). The watch breaks the loop, and the
    handler runs in run once the loop has returned, before run goes on: with
    the library's own loop, no Python runs in between to run it sooner."""
    monkeypatch.setattr(wtypes, "pcap_loop", library.real_loop)

    def arm(then):
        signal.signal(signal.SIGINT, lambda *a: then())   # ctrl_c puts the one before back
        ctrl_c()
    return arm


@pytest.fixture
def handled(ctrl_c):
    """A SIGINT handler that raises nothing (ctrl_c puts the one before back)."""
    heard = []
    signal.signal(signal.SIGINT, lambda *a: heard.append(1))
    return heard


class OwnHandler(PcapHandlerTavo):
    """A subclass with its own packet_handler, whose frames run does not count."""

    def packet_handler(self, param, header, pkt_pointer):
        self._callback(self, param, header, ctypes.string_at(pkt_pointer, header.contents.caplen))


class TestHandledCtrlC:
    """Ctrl-C heard in a frame's callback (the watch breaks the loop there),
    with a SIGINT handler that raises nothing: the loop goes on for what the
    limit leaves, where run knows it, and can still be stopped."""

    @pytest.mark.parametrize("pair, limit, ctrl_c_at, stop_at, taken, counts", [
        (PcapHandlerTavo, 3, 1, None, 3, [3, 2]),
        (PcapHandlerTavo, 2, 2, None, 2, [2]),
        (PcapHandlerTavo, 4, 1, 2, 2, [4, 3]),
        (OwnHandler, 3, 1, None, 1, [3]),
        (PcapHandlerTavo, 0, 1, 2, 2, [0, 0]),
        (OwnHandler, 0, 1, 2, 2, [0, 0]),
    ], ids=["goes on", "ends at the limit", "stopped once it went on", "own packet_handler: ends",
            "no limit: goes on", "own packet_handler, no limit: goes on"], indirect=["pair"])
    def test_run_after_a_handled_ctrl_c(self, pair, library, handled, limit, ctrl_c_at, stop_at, taken, counts):
        tx, rx = pair
        sent = send_frames(tx, 5)

        def at(handler, n):
            if n == ctrl_c_at:
                library.ctrl_c()
            if n == stop_at:
                handler.stop()
        rec = Recorder(at)
        with stopped_after(rx):
            rx.run(rec, limit=limit)
        assert (rec.frames, library.counts, handled) == (sent[:taken], counts, [1])


class TestBreaks:
    """Every break goes to one library loop of one run: a run ends only by its
    limit, by stop, or by Ctrl-C, never by a break meant for another."""

    @pytest.mark.parametrize("pair, breaker", [
        (PcapHandlerTavo, "ctrl_c"), (PcapHandlerTavo, "handled ctrl_c"), (PcapHandlerTavo, "stop"), (OwnHandler, "stop"),
    ], ids=["ctrl_c", "handled ctrl_c", "stop", "own packet_handler, stop"], indirect=["pair"])
    def test_a_break_after_the_limit_ends_no_later_run(self, pair, library, request, breaker):
        """The break lands on a library loop that has just returned by its
        limit: libpcap keeps it for the next loop, which must still take its frame."""
        tx, rx = pair
        sent = send_frames(tx, 3)
        if breaker == "handled ctrl_c":
            request.getfixturevalue("handled")
        library.after_loop = rx.stop if breaker == "stop" else library.ctrl_c
        first = Recorder()
        with stopped_after(rx), (pytest.raises(KeyboardInterrupt) if breaker == "ctrl_c" else contextlib.nullcontext()):
            rx.run(first, limit=2)
        assert first.frames == sent[:2] and library.counts == [2] and library.breaks == 1
        again = Recorder()
        with stopped_after(rx):
            rx.run(again, limit=1)
        assert again.frames == sent[2:]

    @pytest.mark.parametrize("pair, taken, again", [
        (PcapHandlerTavo, 3, 2), (OwnHandler, 4, 3),
    ], ids=["counted", "own packet_handler"], indirect=["pair"])
    def test_a_stale_break_after_frames_leaves_the_limit(self, pair, library, monkeypatch, taken, again):
        """A late break ends a loop once it took a frame: run goes on for
        what its limit leaves, where it counts the frames."""
        tx, rx = pair
        sent = send_frames(tx, 5)
        wrapped = wtypes.pcap_loop

        def loop(handle, cnt, callback, user):
            if library.counts:
                return wrapped(handle, cnt, callback, user)
            wrapped(handle, 1, callback, user)
            return -2  # a break no gate claimed, after one frame
        monkeypatch.setattr(wtypes, "pcap_loop", loop)
        rec = Recorder()
        with stopped_after(rx):
            rx.run(rec, limit=3)
        assert rec.frames == sent[:taken] and library.counts == [1, again]

    @pytest.mark.parametrize("in_frame, after", [
        (lambda rx, library: (rx.stop(), rx.stop()), None),
        (lambda rx, library: (rx.stop(), rx.__exit__(None, None, None)), None),
        (lambda rx, library: (library.ctrl_c(), rx.stop()), None),
        (lambda rx, library: (rx.stop(), library.ctrl_c_heard()), None),
        (None, lambda rx: rx.stop()),
    ], ids=["stop twice", "stop, then leave", "Ctrl-C, then stop", "stop, then Ctrl-C", "stop once run returned"])
    def test_a_loop_is_broken_at_most_once(self, pair, library, handled, in_frame, after):
        """A break more, or one once run returned, would outlive the loop and
        stay in the handle for the next: no such break reaches the library."""
        tx, rx = pair
        tx.send(frame(b"first"))
        rec = Recorder(in_frame and (lambda handler, n: in_frame(handler, library)))
        with stopped_after(rx):
            rx.run(rec, limit=0 if in_frame else 1)
        if after:
            after(rx)
        assert rec.frames == [frame(b"first")] and library.breaks == (1 if in_frame else 0)
        if rx._handle is None:
            rx.__enter__()  # left from the callback: the pair's with block closes it again
        tx.send(frame(b"next"))
        again = Recorder()
        with stopped_after(rx):
            rx.run(again, limit=1)
        assert again.frames == [frame(b"next")] and library.breaks == (1 if in_frame else 0)

    def test_a_stop_before_the_first_loop_is_taken_by_it(self, pair, library, monkeypatch):
        """stop() as run sets the handle up: the first library loop takes the
        break and returns at once, and none is left for the next run."""
        tx, rx = pair
        stops = []

        def setuserbuffer(handle, size):   # run's last call before its first loop
            if not stops:
                stops.append(rx.stop())
            return 0
        monkeypatch.setattr(wtypes, "pcap_setuserbuffer", setuserbuffer)
        with stopped_after(rx):
            rx.run(Recorder())
        tx.send(frame(b"next"))
        again = Recorder()
        with stopped_after(rx):
            rx.run(again, limit=1)
        assert again.frames == [frame(b"next")] and library.counts == [0, 1] and library.breaks == 1

    def test_a_handled_ctrl_c_before_the_first_loop_breaks_none(self, pair, library, handled, monkeypatch):
        """Ctrl-C that the watch hears as run sets it up, with a handler that
        raises nothing: no library loop would take a break yet, so none is
        made, and run goes on to take the frames its limit asks for."""
        tx, rx = pair
        sent = send_frames(tx, 3)
        heard = threading.Event()

        def hook(moment):
            if moment == "heard":   # on the watch's thread
                heard.set()
            else:   # the watch listens, no library loop has started
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
                assert heard.wait(10), "the watch heard no Ctrl-C"
        monkeypatch.setattr(tavo_pcap, "_watch_hook", hook)
        rec = Recorder()
        with stopped_after(rx):
            rx.run(rec, limit=3)
        assert (rec.frames, library.counts, library.breaks, handled) == (sent, [3], 0, [1])

    def test_a_stop_between_two_loops_breaks_none(self, pair, library, between_loops):
        """Ctrl-C's handler calls stop once the loop the watch broke has
        returned: no loop would take that break, so it must not reach the handle."""
        tx, rx = pair
        stops = []
        between_loops(lambda: stops.append(rx.stop()))
        with stopped_after(rx):
            rx.run(Recorder())
        assert stops == [None] and library.breaks == 1 and rx._runflag is False


DIRECT = frame(b"called directly")


def call_directly(rx):
    """rx.packet_handler with the frame DIRECT, as a script may call it: what
    it returns, or "raised" for a KeyboardInterrupt."""
    data = (ctypes.c_ubyte * len(DIRECT)).from_buffer_copy(DIRECT)
    header = wtypes.pcap_pkthdr(caplen=len(DIRECT), len=len(DIRECT))
    try:
        return rx.packet_handler(None, ctypes.pointer(header), ctypes.cast(data, ctypes.POINTER(ctypes.c_ubyte)))
    except KeyboardInterrupt:
        return "raised"


class Refuses(Recorder):
    """A Recorder that raises KeyboardInterrupt for DIRECT."""

    def __call__(self, handler, param, header, pkt_data):
        if pkt_data == DIRECT:
            raise KeyboardInterrupt("for the frame called directly")
        super().__call__(handler, param, header, pkt_data)


class TestDirectCalls:
    """packet_handler called during a run by anything but the library loop is
    a plain call: the callback's KeyboardInterrupt goes to its caller, and run
    neither keeps it nor breaks its loop for it."""

    @staticmethod
    def run(rx, callback, **kw):
        """rx.run(callback), which must not raise the KeyboardInterrupt (a test fails, not the session)."""
        with stopped_after(rx):
            try:
                rx.run(callback, **kw)
            except KeyboardInterrupt as e:
                pytest.fail("run raised %r" % e)

    def test_from_a_frame_s_callback(self, pair):
        tx, rx = pair
        tx.send(frame(b"first"))
        got = []
        rec = Refuses(lambda handler, n: got.append(call_directly(handler)))
        self.run(rx, rec, limit=1)
        assert got == ["raised"] and rec.frames == [frame(b"first")]

    def test_from_another_thread(self, pair):
        tx, rx = pair
        got, ran = [], threading.Event()

        def call():
            while not (waits() or ran.is_set()):   # run waits in the library's loop
                time.sleep(0.001)
            got.append(call_directly(rx))
            rx.stop()
        th = threading.Thread(target=call)
        th.start()
        try:
            self.run(rx, Refuses())
        finally:
            ran.set()
            th.join()
        assert got == ["raised"]

    def test_from_ctrl_c_s_handler_between_two_loops(self, pair, between_loops):
        tx, rx = pair
        got = []
        between_loops(lambda: (got.append(call_directly(rx)), rx.stop()))
        self.run(rx, Refuses())
        assert got == ["raised"]


class TestLeavingTheWithBlock:
    """The with block is left while a loop runs on the handle: the handle is
    closed only after the library's loop has returned."""

    @pytest.fixture
    def events(self, monkeypatch):
        log = []
        real_loop, real_close = wtypes.pcap_loop, wtypes.pcap_close

        def loop(*args):
            r = real_loop(*args)
            log.append("loop returned")
            return r

        def close(handle):
            log.append("close")
            real_close(handle)
        monkeypatch.setattr(wtypes, "pcap_loop", loop)
        monkeypatch.setattr(wtypes, "pcap_close", close)
        return log

    def test_from_another_thread(self, veth, buffer_calls, events):
        rx = PcapHandlerTavo(veth.board_if, None)
        with PcapHandlerTavo(veth.host_if, None) as tx:
            rx.__enter__()
            got_one = threading.Event()
            th, done = run_in_thread(rx, Recorder(lambda h, n: got_one.set()))
            tx.send(frame(b"x" * 60))
            assert got_one.wait(2)
            assert rx.__exit__(None, None, None) is None
            assert events == ["loop returned", "close"] and (rx._handle, rx._runflag) == (None, False)
            assert done.wait(2)
            th.join()
            assert rx.__exit__(None, None, None) is None and events == ["loop returned", "close"]

    def test_from_the_callback(self, pair, events):
        tx, rx = pair
        send_frames(tx, 3)

        def leave(handler, n):
            assert handler.__exit__(None, None, None) is None and handler._handle is None
            events.append("left")
        rec = Recorder(leave)
        rx.run(rec)
        assert len(rec.seen) == 1 and events == ["left", "loop returned", "close"]
        with rx:  # opens again
            tx.send(frame(b"y" * 60))
            again = Recorder()
            rx.run(again, limit=1)
        assert again.frames == [frame(b"y" * 60)]


def test_capture_tasks_end_to_end(pair):
    """Requester threads register tasks, the capture thread routes frames to
    them through the scheduler, each requester collects its payloads."""
    tx, rx = pair
    sched = TaskScheduler()
    macs = [bytes.fromhex("02000000 0c0%d" % i) for i in range(3)]
    wants = {macs[0]: (1282 - 14, 40), macs[1]: (1026 - 14, 25), macs[2]: (88 - 14, 10)}
    results, registered = {}, threading.Barrier(len(wants) + 1)

    def requester(mac, length, cnt):
        q = queue.Queue()
        task = CaptureTask(mac, length, cnt, q)
        assert sched.registry(task)
        registered.wait()
        for _ in range(cnt):
            q.get(timeout=5)
        results[mac] = task.get_cache()

    threads = [threading.Thread(target=requester, args=(m, *w)) for m, w in wants.items()]
    for th in threads:
        th.start()
    registered.wait()
    expected = {m: [] for m in macs}
    for i in range(max(c for _, c in wants.values())):
        for m, (length, cnt) in wants.items():
            if i < cnt:
                payload = i.to_bytes(2, "big") + m * ((length - 2) // 6) + bytes((length - 2) % 6)
                expected[m].append(payload)
                tx.send(frame(payload, src=m))
        tx.send(frame(b"noise" * 20, src=macs[0]))  # right source, other length: not routed
    total = sum(c for _, c in wants.values()) + max(c for _, c in wants.values())
    rx.run(lambda h, p, hd, pkt: sched.process(pkt), limit=total)
    for th in threads:
        th.join(5)
    assert results == expected and set(sched._task_dict.values()) == {None}


def test_interpreter_exits_while_a_daemon_thread_captures(veth):
    """A script that leaves a capture thread running under traffic exits cleanly."""
    code = "import sys; sys.path.insert(0, %r)" % ROOT + textwrap.dedent("""
        import threading
        from src.infrastructure import tavo_types as t
        from src.infrastructure.tavo_pcap import PcapHandlerTavo
        t.pcap_setbuff = t.pcap_setuserbuffer = lambda h, n: 0
        rx = PcapHandlerTavo(%r, None).__enter__()
        tx = PcapHandlerTavo(%r, None).__enter__()
        frame = bytes.fromhex("020000000b01 020000000a01 0040") + bytes(64)
        seen = threading.Event()
        threading.Thread(target=rx.run, args=(lambda *a: seen.set(),), daemon=True).start()
        def flood():
            while True:
                tx.send(frame)
        threading.Thread(target=flood, daemon=True).start()
        print("exiting", seen.wait(30), flush=True)   # once the loop is taking frames
    """) % (veth.board_if, veth.host_if)
    for _ in range(3):
        out = veth.ns.exec(sys.executable, "-c", code, check=False)
        assert (out.returncode, out.stdout, out.stderr) == (0, "exiting True\n", "")
