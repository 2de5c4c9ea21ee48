"""The shared C++ layer seen from Python, through a module built only for tests."""
import os
import signal
import socket
import sys
import threading
import time

import pytest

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
        a, b = socket.socketpair()
        with a, b:
            ticks = []
            stop = threading.Event()

            def spin():
                while not stop.is_set():
                    ticks.append(1)
                    time.sleep(0.001)
            th = threading.Thread(target=spin)
            th.start()
            t.wait_readable(a.fileno(), 0.3)
            stop.set()
            th.join()
            assert len(ticks) > 20

    @pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
    def test_signal_handler_error_ends_the_wait(self):
        a, b = socket.socketpair()

        def handler(signum, frame):
            raise KeyboardInterrupt

        old = signal.signal(signal.SIGALRM, handler)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            start = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                t.wait_readable(a.fileno(), 10)
            assert time.monotonic() - start < 2
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)
            a.close()
            b.close()

    def test_assertions_follow_python_O(self):
        import subprocess
        code = "import sys; sys.path.insert(0, %r); import tesk_selftest as t; print(t.assertions())" % os.path.dirname(t.__file__)
        plain = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.strip()
        opt = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True).stdout.strip()
        assert (plain, opt) == ("True", "False")
