"""The shared C++ layer seen from Python, through a module built only for tests."""
import copy
import errno
import gc
import math
import os
import pickle
import resource
import select
import signal
import socket
import sys
import threading
import time
import weakref
from collections import OrderedDict

import pytest

from tests.waits import waits

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "native"))
import tesk_selftest as t  # noqa: E402


class TestArgumentBinding:
    """Methods parse arguments as CPython does for the same `def`, with its texts."""

    def test_full_signature(self):
        assert t.binds(1, 2, 3, k=4, z=5) == (1, 2, (3,), 4, None, {"z": 5})
        assert t.binds(a=1, k=2) == (1, 2, (), 2, None, {})

    @pytest.mark.parametrize("call, message", [
        (lambda: t.binds(), "binds() missing 1 required positional argument: 'a'"),
        (lambda: t.binds(1), "binds() missing 1 required keyword-only argument: 'k'"),
        (lambda: t.binds(1, a=2, k=0), "binds() got multiple values for argument 'a'"),
        (lambda: t.get_le(b"", 0), "get_le() missing 1 required positional argument: 'width'"),
        (lambda: t.get_le(b"", 0, 1, 2), "get_le() takes 3 positional arguments but 4 were given"),
        (lambda: t.get_le(b"", 0, 1, nope=1), "get_le() got an unexpected keyword argument 'nope'"),
        (lambda: t.put(), "put() missing 4 required positional arguments: 'buf', 'off', 'width', and 'value'"),
        (lambda: t.put(1, 2, 3, 4, 5, 6), "put() takes from 4 to 5 positional arguments but 6 were given"),
        (lambda: t.Base(), "__init__() missing 1 required positional argument: 'x'"),
        (lambda: t.Base(1, 2), "__init__() takes 2 positional arguments but 3 were given"),
    ])
    def test_errors(self, call, message):
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == message

    @staticmethod
    def _outcome(f, args, kwargs):
        try:
            return "ok", f(*args, **kwargs)
        except TypeError as e:
            return "TypeError", str(e)

    # Python twins of the selftest functions: every call must end as it ends in CPython 3.9.
    def strict(a, b=2, *, k, j=None):
        return (a, b, k, j, (), {})

    def binds(a, b=2, *args, k, j=None, **kwargs):
        return (a, b, args, k, j, kwargs)

    def put(buf, off, width, value, order="little"):
        return None

    @pytest.mark.parametrize("name, args, kwargs", [
        ("strict", (1, 2, 3), {}),
        ("strict", (1, 2, 3), {"k": 1}),
        ("strict", (1, 2, 3), {"k": 1, "j": 2}),
        ("strict", (1, 2, 3), {"nope": 1}),
        ("strict", (1, 2, 3), {"a": 1}),
        ("strict", (1, 2, 3), {"a": 1, "nope": 2}),
        ("strict", (1,), {"k": 1, "a": 2, "nope": 3}),
        ("strict", (), {"b": 1}),
        ("strict", (), {"b": 1, "nope": 1}),
        ("strict", (1,), {"j": 1}),
        ("strict", (1, 2), {"j": 2}),
        ("strict", (1,), {"k": 3, "\udc80": 1}),
        ("strict", (), {"".join(["a"]): 1, "".join(["k"]): 2}),
        ("binds", (1, 2, 3), {"k": 1, "\udc80": 1, "args": 2}),
        ("binds", (), {"z": 1}),
        ("put", (1, 2, 3, 4, 5, 6), {"order": 1}),
        ("put", (1, 2, 3, 4, 5, 6), {"nope": 1}),
        ("put", (), {"value": 1, "buf": 2}),
    ])
    def test_same_outcome_as_cpython(self, name, args, kwargs):
        twin = getattr(TestArgumentBinding, name)
        assert self._outcome(getattr(t, name), args, kwargs) == self._outcome(twin, args, kwargs)


class TestClasses:
    def test_state_lives_in_the_instance_dict(self):
        d = t.Derived(4, 5)
        assert d.__dict__ == {"x": 4, "_Derived__y": 5}
        assert d.twice() == 8 and d.KIND == "derived"
        assert isinstance(d, t.Base) and t.Derived.__mro__[1] is t.Base

    def test_docstrings_are_exact(self):
        assert t.Base.__doc__ == "\n    A base class.\n    "
        assert t.Base.__init__.__doc__ == "\n        init\n\n        :param x: value\n        "
        assert t.Derived.__doc__ is None
        assert t.__doc__ == "\nselftest module\n"
        assert t.Base.twice.__qualname__ == "Base.twice" and t.Base.__module__ == "tesk_selftest"

    def test_python_subclass_overrides(self):
        class Sub(t.Base):
            def twice(self):
                return "sub"
        assert Sub(1).twice() == "sub" and Sub(1).x == 1

    def test_abstract_base(self):
        with pytest.raises(TypeError, match="abstract"):
            t.Shape()

        class Half(t.Shape):
            pass

        class Square(t.Shape):
            def area(self):
                return 4

        with pytest.raises(TypeError, match="abstract"):
            Half()
        assert Square().area() == 4 and Square.unit() == 1 and Square.kind() == "Square"

    def test_exact_int_refuses_bool_and_subclasses(self):
        b = t.Base(1)
        assert b.need_int(3) == 3
        for bad, name in [(True, "bool"), (3.0, "float"), (None, "NoneType")]:
            with pytest.raises(TypeError) as e:
                b.need_int(bad)
            assert str(e.value) == "Argument 'n' has incorrect type (expected int, got %s)" % name

    def test_module_globals_are_looked_up_at_call_time(self, monkeypatch):
        assert t.call_join("a", "b") == os.path.join("a", "b")
        monkeypatch.setattr(t, "join", lambda a, b: "replaced")
        assert t.call_join("a", "b") == "replaced"


class TestFunctionType:
    """`tesk.function` is a well-behaved Python object whatever Python code does with it."""

    def test_cycles_through_methods_are_collected(self):
        cls = t.make_class()  # the class holds its method, the method its class
        assert cls().method().__class__ is cls
        f = t.new_function()
        f.me = f  # and a cycle through the function's own __dict__
        refs = [weakref.ref(cls), weakref.ref(cls.__dict__["method"]), weakref.ref(f)]
        del cls, f
        gc.collect()
        assert [r() for r in refs] == [None, None, None]

    @pytest.mark.parametrize("make", [
        lambda f: type(f)(),
        lambda f: type(f).__new__(type(f)),
        lambda f: object.__new__(type(f)),
    ])
    def test_python_cannot_make_one(self, make):
        with pytest.raises(TypeError):
            make(t.Base.twice)

    def test_copies_and_pickles_are_the_function_itself(self):
        f = t.Base.twice
        assert copy.copy(f) is f and copy.deepcopy(f) is f and pickle.loads(pickle.dumps(f)) is f
        with pytest.raises(AttributeError):
            copy.copy(f)(None)

    @pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
    @pytest.mark.parametrize("value", [1.5, None, b"twice"])
    def test_names_take_only_str(self, attr, value):
        f = t.new_function()
        with pytest.raises(TypeError) as e:
            setattr(f, attr, value)
        assert str(e.value) == attr + " must be set to a string object"
        with pytest.raises(TypeError):
            delattr(f, attr)
        setattr(f, attr, "renamed\udc80")
        assert repr(f).startswith("<function " + ("renamed\udc80" if attr == "__qualname__" else "lonely"))

    def test_attributes_like_a_python_function(self):
        f = t.new_function()
        assert (f.__name__, f.__qualname__, f.__module__, f.__doc__, f.__dict__) == ("lonely", "lonely", "tesk_selftest", None, {})
        f.tag = 1
        f.__module__ = f.__doc__ = 7
        assert f.__dict__ == {"tag": 1} and (f.__module__, f.__doc__) == (7, 7)
        with pytest.raises(TypeError):
            f.__dict__ = 1
        f.__dict__ = {"other": 2}
        assert f.other == 2 and not hasattr(f, "tag")
        assert t.Shape.area.__dict__ == {"__isabstractmethod__": True}

    def test_signature_as_the_same_def_would_have(self):
        import inspect

        def binds(a, b=2, *args, k, j=None, **kwargs):
            pass
        assert inspect.signature(t.binds) == inspect.signature(binds)
        assert str(inspect.signature(t.Base(1).twice)) == "()"  # bound: self is taken
        f = t.new_function()
        f.__signature__ = sig = inspect.signature(binds)  # a script's own wins, as on a Python function
        assert inspect.signature(f) is sig and f.__dict__ == {"__signature__": sig}
        f.__signature__ = None
        assert str(inspect.signature(f)) == str(inspect.signature(t.new_function()))
        del f.__signature__
        with pytest.raises(AttributeError):
            del f.__signature__
        assert str(inspect.signature(f)) == str(inspect.signature(t.new_function()))

    def test_sibling_calls_find_overrides(self, monkeypatch):
        class Sub(t.Base):
            def twice(self):
                return "sub"

        class Watched(t.Base):
            def __getattribute__(self, name):
                return object.__getattribute__(self, name)

        assert t.Base(2).via_sibling() == ("direct", 4)
        assert Sub(2).via_sibling() == ("called", "sub")
        assert Watched(2).via_sibling() == ("called", 4)
        b = t.Base(2)
        b.twice = lambda: "instance"
        assert b.via_sibling() == ("called", "instance")
        monkeypatch.setattr(t.Base, "twice", lambda self: "class")
        assert t.Base(2).via_sibling() == ("called", "class")
        monkeypatch.setattr(t.Base, "twice", t.Base.__dict__["via_sibling"])  # a sibling in its place
        with pytest.raises(RecursionError):
            t.Base(2).via_sibling()

    def test_recursion_between_cpp_bodies_is_an_error(self):
        with pytest.raises(RecursionError):
            t.Base(1).recurse()

    def test_private_methods_are_mangled_as_python_mangles_them(self):
        class _Hidden:
            def __secret(self):
                pass

            def __dunder__(self):
                pass
        mine = [k for k in vars(t._Hidden) if "secret" in k or "dunder" in k]
        assert mine == [k for k in vars(_Hidden) if "secret" in k or "dunder" in k] == ["_Hidden__secret", "__dunder__"]
        f = t._Hidden._Hidden__secret
        assert (f.__name__, f.__qualname__, t._Hidden().reveal()) == ("__secret", "_Hidden.__secret", "secret")


class TestHelpers:
    @pytest.mark.parametrize("call", [t.call_join, t.call_join_fast])
    def test_globals_by_either_spelling_are_read_at_call_time(self, call, monkeypatch):
        assert call("a", "b") == os.path.join("a", "b")
        monkeypatch.setattr(t, "join", lambda a, b: "replaced")
        assert call("a", "b") == "replaced"
        monkeypatch.delattr(t, "join")
        with pytest.raises(NameError, match="name 'join' is not defined"):
            call("a", "b")

    def test_names_from_a_reused_buffer(self):
        assert [t.global_from_buffer(n) for n in ["join", "OrderedDict", "join", "len"]] == [os.path.join, OrderedDict, os.path.join, len]

    def test_calls_with_keywords(self):
        class Obj:
            def method(self, a, *, c, d):
                return (a, c, d)

        f = lambda a, b: (a, b)  # noqa: E731
        assert t.call_with_keywords(f, Obj()) == ((1, 2), (3, "x", f))
        with pytest.raises(TypeError, match="unexpected keyword argument 'b'"):
            t.call_with_keywords(lambda a: a, Obj())

    def test_names_serve_as_values(self):
        assert t.names_as_values(lambda x: x, {"k": 1}) == ("x", True, "y")
        assert t.names_as_values(str.upper, {})[:2] == ("X", False)

    def test_builtins_come_after_the_module_and_changes_are_seen(self, monkeypatch):
        import builtins
        assert t.global_from_buffer("divmod") is divmod
        monkeypatch.setattr(builtins, "divmod", "patched")
        assert t.global_from_buffer("divmod") == "patched"
        monkeypatch.setattr(t, "divmod", "shadow", raising=False)
        assert t.global_from_buffer("divmod") == "shadow"

    def test_isinstance_by_global_name(self, monkeypatch):
        assert t.is_ordered(OrderedDict()) and not t.is_ordered({})
        monkeypatch.setattr(t, "OrderedDict", dict)
        assert t.is_ordered({})

    @pytest.mark.parametrize("a, b, expected", [
        (1, 1.0, True), ("v5", "v5", True), (float("nan"),) * 2 + (False,),
        (__import__("numpy").array([3]), 3, True), (__import__("numpy").array([3]), 4, False),
    ])
    def test_equality_as_an_if_tests_it(self, a, b, expected):
        assert t.equals(a, b) is expected

    def test_equality_passes_errors_on(self):
        import numpy as np
        with pytest.raises(ValueError):
            t.equals(np.array([1, 2]), 1)  # the truth of a two-element array

    def test_caller_text_comes_back_unchanged(self):
        text = "ab\udc80中"
        with pytest.raises(ValueError) as e:
            t.complain(text)
        assert str(e.value) == "bad %r; %s" % (text, text)

    @pytest.fixture
    def package(self, tmp_path, monkeypatch):
        pkg = tmp_path / "tesk_pkg_probe"
        pkg.mkdir()
        (pkg / "__init__.py").write_text("")
        (pkg / "sub.py").write_text("VALUE = 1\n")
        (pkg / "broken.py").write_text("raise ValueError('broken on import')\n")
        (pkg / "needs.py").write_text("import tesk_no_such_module_anywhere\n")
        monkeypatch.syspath_prepend(str(tmp_path))
        yield "tesk_pkg_probe"
        for name in [m for m in sys.modules if m.startswith("tesk_pkg_probe")]:
            del sys.modules[name]

    @pytest.mark.parametrize("dotted, name", [
        ("tesk_pkg_probe", "sub"), ("tesk_pkg_probe", "nothing"), ("tesk_pkg_probe", "broken"),
        ("tesk_pkg_probe", "needs"), ("os.path", "nothing"), ("os.path", "join"),
    ])
    def test_import_name_is_a_from_import(self, package, dotted, name):
        def outcome(run):
            try:
                return "ok", run()
            except Exception as e:  # noqa: BLE001 -- the outcome itself is compared
                return type(e), str(e)
        ns = {}
        theirs = outcome(lambda: exec("from %s import %s as found" % (dotted, name), ns) or ns["found"])
        assert outcome(lambda: t.import_name(dotted, name)) == theirs


class TestBytes:
    @pytest.mark.parametrize("data, off, width, value", [
        (b"\x01\x02\x03\x04", 0, 4, 0x04030201),
        (b"\x01\x02\x03\x04", 1, 2, 0x0302),
        (b"\xff" * 8, 0, 8, 2**64 - 1),
    ])
    def test_little_endian_reads(self, data, off, width, value):
        assert t.get_le(data, off, width) == value

    @pytest.mark.parametrize("data, off, width", [(b"ab", 1, 2), (b"", 0, 1), (b"abc", 4, 1), (b"abc", 2**62, 2)])
    def test_reads_past_the_end_raise(self, data, off, width):
        with pytest.raises(IndexError):
            t.get_le(data, off, width)

    def test_present_bytes_read_like_a_slice(self):
        assert t.le_present(b"\x01\x02", 1, 4) == 2
        assert t.le_present(b"\x01\x02", 5, 4) == 0

    def test_writes(self):
        buf = bytearray(6)
        t.put(buf, 1, 2, 0x0102)
        t.put(buf, 3, 3, 0x0A0B0C, "big")
        assert buf == bytearray(b"\x00\x02\x01\x0a\x0b\x0c")
        with pytest.raises(IndexError):
            t.put(buf, 5, 2, 1)
        assert buf == bytearray(b"\x00\x02\x01\x0a\x0b\x0c")

    @pytest.mark.parametrize("value, width, fits", [
        (0, 0, (True, True)), (1, 0, (False, False)), (-1, 0, (False, False)),   # no bytes hold only 0
        (127, 1, (True, True)), (128, 1, (False, True)), (-128, 1, (True, False)), (256, 1, (False, False)),
        (-2 ** 63, 8, (True, False)), (2 ** 63 - 1, 9, (True, True)),
    ])
    def test_fits(self, value, width, fits):
        """(fits as two's complement, fits as unsigned) in `width` bytes."""
        assert t.fits(value, width) == fits

    @pytest.mark.parametrize("text, mac", [
        ("00:1a:ff:01:02:03", b"\x00\x1a\xff\x01\x02\x03"),
        ("0:1A:fF:1:2:3", b"\x00\x1a\xff\x01\x02\x03"),
        ("00:1a:ff:01:02", None), ("00:1a:ff:01:02:03:04", None), ("00:1a:ff:01:02:", None),
        ("00:1a:ff:01:02:003", None), ("00:1a:ff:01:02:0g", None), ("", None),
    ])
    def test_mac_text(self, text, mac):
        assert t.mac_from_text(text) == mac
        if mac is not None:
            assert t.mac_to_text(mac) == text.lower().replace("0:1a:ff:1:2:3", "00:1a:ff:01:02:03")


class TestWaits:
    def test_timeout_and_ready(self):
        a, b = socket.socketpair()
        with a, b:
            start = time.monotonic()
            assert t.wait_readable(a.fileno(), 0.2) is False
            assert time.monotonic() - start >= 0.19
            b.send(b"x")
            assert t.wait_readable(a.fileno(), 5) is True
            assert t.wait_readable(a.fileno(), -1) is True

    def test_gil_is_released_while_waiting(self):
        """Another thread runs Python while the wait waits: it makes the fd readable."""
        a, b = socket.socketpair()
        with a, b:
            stop = threading.Event()

            def wake():
                while not (waits() or stop.is_set()):
                    time.sleep(0.001)
                b.send(b"x")
            th = threading.Thread(target=wake)
            th.start()
            try:
                assert t.wait_readable(a.fileno(), 5) is True
            finally:
                stop.set()
                th.join()

    def test_signal_handler_error_ends_the_wait(self, ctrl_c):
        a, b = socket.socketpair()
        with a, b:
            ctrl_c()   # once the wait has begun; Python's handler raises KeyboardInterrupt
            start = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                t.wait_readable(a.fileno(), 10)
            assert time.monotonic() - start < 5   # not at the time-out's end

    def test_assertions_follow_python_O(self):
        import subprocess
        code = "import sys; sys.path.insert(0, %r); import tesk_selftest as t; print(t.assertions())" % os.path.dirname(t.__file__)
        plain = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.strip()
        opt = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True).stdout.strip()
        assert (plain, opt) == ("True", "False")

class TestInterruptWatch:
    """While the watch lives, Python's signal wakeup fd is its pipe, whose
    bytes it passes on to the fd set before; then it puts that one back."""

    @pytest.mark.parametrize("close_theirs", [False, True], ids=["fd before open", "fd before closed meanwhile"])
    def test_a_wakeup_fd_set_meanwhile_stays(self, wakeup_fd, monkeypatch, close_theirs):
        theirs, _ = wakeup_fd
        reports = []
        monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(u.exc_type))
        mine, mine_end = socket.socketpair()
        with mine, mine_end:
            mine.setblocking(False)

            def body():
                if close_theirs:
                    theirs.close()
                signal.set_wakeup_fd(mine.fileno())
            t.interrupt_watch(body)
            assert signal.set_wakeup_fd(-1) == mine.fileno()
        assert reports == ([OSError] if close_theirs else [])

    def test_bytes_as_it_ends_are_passed_on(self, wakeup_fd):
        """Bytes a signal on another thread writes into the watch's pipe as it
        ends, after its helper read the pipe the last time, still go on."""
        theirs, other_end = wakeup_fd
        pipe = []

        def body():
            pipe.append(signal.set_wakeup_fd(-1))
            signal.set_wakeup_fd(pipe[0])
            os.write(pipe[0], b"\x0a")
        t.interrupt_watch(body, ending=lambda: os.write(pipe[0], b"\x0c\x0e"))
        assert other_end.recv(16) == b"\x0a\x0c\x0e"

    @pytest.mark.parametrize("free", [1, 2], ids=["no pipe", "no eventfd"])
    def test_too_few_fds(self, wakeup_fd, free):
        """With fds for neither its pipe nor its eventfd, the watch refuses
        before it sets the wakeup fd, and closes what it opened."""
        theirs, _ = wakeup_fd
        lowest = [os.dup(0) for _ in range(2)]   # the two lowest free fds
        for fd in lowest:
            os.close(fd)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowest[free - 1] + 1, hard))   # `free` fds left
        called = []
        try:
            with pytest.raises(OSError) as e:
                t.interrupt_watch(lambda: called.append(1))
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        assert e.value.errno == errno.EMFILE and called == []
        assert [os.dup(0) for _ in range(2)] == lowest and signal.set_wakeup_fd(theirs.fileno()) == theirs.fileno()
        for fd in lowest:
            os.close(fd)

    def test_only_sigint_calls_back(self, wakeup_fd):
        """A byte of another signal that comes first is passed on and calls
        nothing: the callback runs once, after SIGINT's byte has gone on too."""
        theirs, other_end = wakeup_fd
        calls, called = [], threading.Event()

        def body():
            pipe = signal.set_wakeup_fd(-1)   # the watch's, put back at once
            signal.set_wakeup_fd(pipe)
            os.write(pipe, bytes([signal.SIGUSR1]))
            assert select.select([other_end], [], [], 10)[0]   # passed on: the watch read it alone
            os.write(pipe, bytes([signal.SIGINT]))
            assert called.wait(10)
        t.interrupt_watch(body, interrupt=lambda: (calls.append(other_end.recv(16)), called.set()))
        assert calls == [bytes([signal.SIGUSR1, signal.SIGINT])]

    @pytest.mark.parametrize("read", [
        [signal.SIGUSR1, signal.SIGINT],
        [signal.SIGINT, signal.SIGUSR1],
        [signal.SIGUSR1, signal.SIGINT, signal.SIGUSR2],
        [signal.SIGUSR1, signal.SIGUSR2],
    ], ids=["last", "first", "between", "none"])
    def test_sigint_anywhere_in_one_read(self, wakeup_fd, read):
        """Several signals' bytes written at once reach the watch in one read:
        it calls back once when SIGINT's is any of them, and not for the
        others alone (then SIGINT's byte, written once they went on, calls)."""
        theirs, other_end = wakeup_fd
        calls, called = [], threading.Event()

        def body():
            pipe = signal.set_wakeup_fd(-1)   # the watch's, put back at once
            signal.set_wakeup_fd(pipe)
            os.write(pipe, bytes(read))
            if signal.SIGINT not in read:
                assert select.select([other_end], [], [], 10)[0]
                os.write(pipe, bytes([signal.SIGINT]))
            assert called.wait(10)
        t.interrupt_watch(body, interrupt=lambda: (calls.append(other_end.recv(16)), called.set()))
        assert calls == [bytes(read if signal.SIGINT in read else read + [signal.SIGINT])]

