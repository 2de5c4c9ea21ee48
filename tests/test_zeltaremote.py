"""The remote client against a real RPyC ThreadedServer on loopback (the device
service of tools/device_service.py), and its connection settings and
argument passing with a recorder in place of rpyc_connect."""
import array
import ctypes
import functools
import gc
import io
import operator
import os
import pickle
import re
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import weakref
from collections import Counter, OrderedDict

import numpy as np
import pytest

import src.rpyc6 as rpyc6
import src.zeltaremote as zeltaremote
from src.zeltaremote import RemoteDriver, ZeltaRemote
from tools.device_service import LOADED_FORBIDDEN, DeviceService, serve
from tools.testnet import ip


# --- a recorder in place of rpyc_connect ------------------------------------------

class Root:
    """The service's root as a connection delivers it: records each call and answers `answer`."""

    def __init__(self):
        self.calls = []
        self.answer = object()
        self.numpy, self.waveforms = object(), object()

    def __getattr__(self, member):
        def call(*args, **kwargs):
            self.calls.append((member, args, kwargs))
            return self.answer
        return call


class Connection:
    def __init__(self):
        self.root = Root()


@pytest.fixture
def recorder(monkeypatch):
    """rpyc_connect replaced by a recorder of its calls; recorder.fail makes the next call raise."""
    class Recorder:
        calls = []
        fail = None

        def __call__(self, *args, **kwargs):
            self.calls.append((args, kwargs))
            if self.fail:
                raise self.fail
            return Connection()

    rec = Recorder()
    monkeypatch.setattr(zeltaremote, "rpyc_connect", rec)
    return rec


class TestConnection:
    def test_settings_keywords_and_root(self, recorder):
        remote = ZeltaRemote("device-1")
        (args, kwargs), = recorder.calls
        assert args == () and list(kwargs) == ["host", "port", "config"]
        assert kwargs["host"] == "device-1" and kwargs["port"] == 9904
        assert list(kwargs["config"].items()) == [("allow_public_attrs", True), ("allow_pickle", True),
                                                  ("sync_request_timeout", 600)]
        assert isinstance(remote.conn, Root) and (remote.host, remote.port) == ("device-1", 9904)

    def test_connect_uses_the_attributes_of_the_moment_and_keeps_conn_on_failure(self, recorder):
        remote = ZeltaRemote("a", 1)
        first = remote.conn
        remote.host, remote.port = "b", 2
        assert remote.connect() is None and remote.conn is not first
        assert [(kw["host"], kw["port"]) for _, kw in recorder.calls] == [("a", 1), ("b", 2)]
        assert recorder.calls[0][1]["config"] is not recorder.calls[1][1]["config"]
        second = remote.conn
        recorder.fail = ConnectionRefusedError("refused")
        with pytest.raises(ConnectionRefusedError):
            remote.connect()
        assert remote.conn is second
        with pytest.raises(ConnectionRefusedError):
            ZeltaRemote("c")

    class Text(str):
        pass

    class Number(int):
        pass

    @pytest.mark.parametrize("args, param", [
        ((None,), "host"), ((b"h",), "host"), ((Text("h"),), "host"),
        (("h", True), "port"), (("h", 9904.0), "port"), (("h", None), "port"), (("h", Number(1)), "port"),
    ])
    def test_argument_types_are_checked_before_connecting(self, recorder, args, param):
        with pytest.raises(TypeError, match="'%s'" % param):
            ZeltaRemote(*args)
        assert recorder.calls == []

    def test_text_forms_and_signature(self, recorder):
        assert repr(ZeltaRemote("h")) == str(ZeltaRemote("h")) == "<Zelta Device [h:9904]>"
        assert repr(RemoteDriver("10.0.0.7", 1234)) == "<Remote Device [10.0.0.7:1234]>"
        assert (ZeltaRemote.__init__.__annotations__, ZeltaRemote.__init__.__defaults__) == \
            ({"host": "str", "port": "int"}, (9904,))
        assert all(getattr(ZeltaRemote, m).__annotations__ == {"name": "str"} for m in ("write", "adcwrite", "dcwrite"))
        assert (zeltaremote.raw_mode, zeltaremote.avg_mode, zeltaremote.demodulation_mode) == \
            (ZeltaRemote.raw_mode, ZeltaRemote.avg_mode, ZeltaRemote.demodulation_mode) == \
            ("raw_mode", "avg_mode", "demodulation_mode")


class TestForwarding:
    """What each operation calls on the root, by argument identity."""

    @pytest.fixture
    def remote(self, recorder):
        return RemoteDriver("h")

    V, W = [1, 2], {"x": 1}

    @pytest.mark.parametrize("method, args, kwargs, call", [
        ("readback", (), {}, ("readback", (), {})),
        ("readback", (V, W), {"ch": V}, ("readback", (V, W), {"ch": V})),
        ("read", ("Amp",), {"ch": 2}, ("read", ("Amp",), {"ch": 2})),
        ("waveform", ("sine", V), {}, ("waveform", ("sine", V), {})),
        ("adcread", (), {"mode": "raw_mode"}, ("adcread", (), {"mode": "raw_mode"})),
        ("adcrun", (V,), {}, ("adcrun", (V,), {})),
        ("dcread", (3,), {}, ("dcread", (3,), {})),
        ("dcwrite", (), {"value": V, "name": "bias", "ch": 1}, ("dcwrite", ("bias", V), {"ch": 1})),
        ("write", (), {"value": V, "name": "iir"}, ("write", ("iir", V), {})),
        ("write", ("IIR_FILTER", V), {"ch": 3}, ("write", ("IIR_FILTER", V), {"ch": 3})),
        ("idelay", ("set", 0.5), {}, ("idelay", ("set", 0.5), {})),
        ("run", (), {}, ("run", (), {})),
        ("run", (W,), {"jt_settings": None}, ("run", (W,), {"jt_settings": None})),
    ])
    def test_arguments_and_answer_pass_unchanged(self, remote, method, args, kwargs, call):
        answer = getattr(remote, method)(*args, **kwargs)
        assert answer is remote.conn.answer
        (member, got_args, got_kwargs), = remote.conn.calls
        assert (member, got_args, got_kwargs) == call
        assert all(a is b for a, b in zip(got_args, call[1]))

    def test_members_and_controls(self, remote):
        assert remote.numpy is remote.conn.numpy and remote.waveforms is remote.conn.waveforms
        for prop in ("numpy", "waveforms"):
            with pytest.raises(AttributeError):
                setattr(remote, prop, None)
        assert (remote.poweroff(), remote.reboot()) == (None, None)
        assert remote.conn.calls == [("poweroff", (), {}), ("reboot", (), {})]

    def test_restart_service_failures(self, remote, monkeypatch):
        class Missing:
            pass

        class Failing:
            def restart_service(self):
                raise RuntimeError("service down")

        before = set(threading.enumerate())
        remote.conn = Missing()
        with pytest.raises(AttributeError):                  # read on the caller's thread
            remote.restart_service()
        assert set(threading.enumerate()) == before
        reported = []
        monkeypatch.setattr(threading, "excepthook", lambda args: reported.append(args.exc_value))
        remote.conn = Failing()
        assert remote.restart_service() is None               # the call's failure stays on its thread
        for thread in set(threading.enumerate()) - before:
            thread.join(10)
        assert [str(e) for e in reported] == ["service down"]

    def test_run_sends_a_new_ordered_copy_of_jt_settings(self, remote):
        entry = {"wave": "sine"}
        jt = {"z": entry, "a": {"idle": 10}}
        remote.run(0, mode=1, jt_settings=jt, last=2)
        (_, args, kwargs), = remote.conn.calls
        sent = kwargs["jt_settings"]
        assert args == (0,) and list(kwargs) == ["mode", "jt_settings", "last"]
        assert type(sent) is OrderedDict and list(sent.items()) == list(jt.items()) and sent["z"] is entry
        assert type(jt) is dict and list(jt) == ["z", "a"]

    def test_adcwrite_pickles_each_value_but_not_name_or_keywords(self, remote):
        a, b, k = {"w": [1, 2]}, np.arange(3), [5]
        remote.conn.answer = None
        assert remote.adcwrite(name="x") is None
        assert remote.adcwrite("x", a, b, k=k) is None
        assert remote.conn.calls[0] == ("adcwrite", ("x",), {})
        _, args, kwargs = remote.conn.calls[1]
        assert args == ("x", pickle.dumps(a), pickle.dumps(b)) and kwargs["k"] is k

    @pytest.mark.parametrize("call, error", [
        (lambda r: r.write("IIR", np.zeros(2)), TypeError),           # json cannot encode an array
        (lambda r: r.adcwrite("x", lambda: 0), (pickle.PicklingError, AttributeError)),
        (lambda r: r.write(None, 1), TypeError),
        (lambda r: r.adcwrite(b"x"), TypeError),
        (lambda r: r.dcwrite(1, 1), TypeError),
    ])
    def test_failures_before_anything_is_sent(self, remote, call, error):
        with pytest.raises(error):
            call(remote)
        assert remote.conn.calls == []

    def test_module_names_are_looked_up_at_each_call(self, remote, monkeypatch):
        class Json:
            @staticmethod
            def dumps(value):
                return "json:%r" % (value,)

        monkeypatch.setattr(zeltaremote, "json", Json)
        monkeypatch.setattr(zeltaremote, "OrderedDict", lambda d: ("ordered", d))
        jt = {"a": 1}
        remote.write("IIR_FILTER_COE", [1])
        remote.run(jt_settings=jt)
        assert remote.conn.calls[0][1] == ("IIR_FILTER_COE", "json:[1]")
        assert remote.conn.calls[1][2] == {"jt_settings": ("ordered", jt)}


# --- a real RPyC server ---------------------------------------------------------

@pytest.fixture
def device():
    """The device service on ip(1) and a free port (device.server)."""
    service = DeviceService()
    service.server = serve(service, ip(1))
    yield service
    service.restart_gate.set()
    service.server.close()


@pytest.fixture
def remote(device, monkeypatch):
    """A RemoteDriver connected to `device`; its connections are closed afterwards."""
    opened = []

    def connect(**kwargs):
        opened.append(rpyc6.connect(**kwargs))
        return opened[-1]

    monkeypatch.setattr(zeltaremote, "rpyc_connect", connect)
    yield RemoteDriver(ip(1), device.server.port)
    for conn in opened:
        conn.close()


def bar(percent, filled, empty):
    return percent + "% [" + "=" * filled + ">" + "_" * empty + "]"


class TestService:
    @pytest.mark.parametrize("name, value, arrives", [
        ("IIR", [1, 2], "[1, 2]"),
        ("IIR_FILTER_COE", {"b": [0.5, -0.25]}, '{"b": [0.5, -0.25]}'),
        ("IIR", "text", '"text"'),
    ])
    def test_filter_coefficients_arrive_as_json_text(self, device, remote, name, value, arrives):
        assert remote.write(name, value, ch=2) is True
        assert device.received == [("write", (name, arrives), {"ch": 2})]
        assert device.registers[name, 2] == value

    def test_other_names_pass_the_value_by_reference(self, device, remote):
        samples = np.linspace(-1, 1, 9)
        assert remote.write("Waveform", samples, ch=3) == 9
        np.testing.assert_array_equal(device.waves["ch3"], samples)
        assert list(remote.waveforms) == ["ch3"]
        assert remote.numpy.arange(4).sum() == 6

    def test_jt_settings_read_in_order_on_the_service(self, device, remote):
        jt = {"wave b": {"wave": "b", "cycles": 2.5}, "pause": {"idle": 100}, "wave a": {"wave": "a", "cycles": 1}}
        assert remote.run(0, 1, jt_settings=jt) == 3
        assert device.jump_table_kind == "OrderedDict" and list(device.jump_table.items()) == list(jt.items())
        assert device.run_channels == (0, 1) and type(jt) is dict

    ROUND_TRIP = [
        {"window": [1, 2], "mode": "avg_mode", "scale": 0.5, "tag": b"\x00\xff", "none": None},
        OrderedDict([("b", 1), ("a", (2, 3))]),
        [{1, 2}, frozenset({3}), 1 + 2j, bytearray(b"ab"), range(3), slice(1, 5, 2), True, 10 ** 30],
        np.arange(6, dtype=np.int16).reshape(2, 3),
        np.array([1.5, -2.0], dtype=np.float32),
        np.float64(2.5),
        np.int16(-3),
        np.dtype(">i4"),
    ]

    @pytest.mark.parametrize("value", ROUND_TRIP, ids=lambda v: type(v).__name__)
    def test_pickles_round_trip(self, device, remote, value):
        loaded = remote.adcwrite("settings", value, "second", k=7)
        assert device.received == [("adcwrite", ("settings", pickle.dumps(value), pickle.dumps("second")), {"k": 7})]
        assert type(loaded) is type(value)
        if isinstance(value, np.ndarray):
            assert loaded.dtype == value.dtype and np.array_equal(loaded, value)
        else:
            assert loaded == value

    @pytest.mark.parametrize("answer", [
        pickle.dumps(np.arange(5.0), protocol=5),                              # _frombuffer
        pickle.dumps(np.arange(5.0), protocol=3).replace(b"numpy._core.", b"numpy.core."),  # numpy 1 names
    ], ids=["protocol-5", "numpy-1-names"])
    def test_numpy_array_answers_load(self, device, remote, answer):
        device.answers["acquire"] = answer
        np.testing.assert_array_equal(remote.adcwrite("acquire"), np.arange(5.0))

    def test_service_built_numpy_record_and_empty_answers(self, device, remote):
        record = remote.adcwrite("acquire", points=4)
        assert isinstance(record, np.ndarray) and record.tolist() == [0.0, 1000.0, 0.0, -1000.0]
        assert remote.adcwrite("x") is None
        assert device.received[-1] == ("adcwrite", ("x",), {})

    @pytest.mark.parametrize("answer, named", [
        (pickle.dumps(Counter(a=1)), "collections.Counter"),
        (b"cos\nsystem\n(S'true'\ntR.", "os.system"),
        (b"cbuiltins\neval\n(S'1'\ntR.", "builtins.eval"),
        (b"cbuiltins\ngetattr\n(cbuiltins\ndict\nS'fromkeys'\ntR.", "builtins.getattr"),
        (b"\x80\x04\x8c\x08builtins\x8c\rdict.fromkeys\x93)R.", "builtins.dict.fromkeys"),
        (b"cnumpy\nload\n(S'x'\ntR.", "numpy.load"),
        (b"cnumpy._core.multiarray\nfromfile\n(S'x'\ntR.", "numpy._core.multiarray.fromfile"),
        (b"c__builtin__\neval\n(S'1'\ntR.", "__builtin__.eval"),
    ])
    def test_disallowed_globals_are_refused(self, device, remote, answer, named):
        device.answers["evil"] = answer
        with pytest.raises(pickle.UnpicklingError, match="'%s'" % named.replace(".", r"\.")):
            remote.adcwrite("evil")

    @pytest.mark.parametrize("value, refused", [
        (np.dtype([("i", "<i2"), ("q", "<i2")]), "numpy dtype 'V4'"),
        (np.array([("a", 1.0)], dtype=[("name", "U4"), ("v", "f8")]), "numpy dtype 'V24'"),
        (np.array([1, None], dtype=object), "numpy dtype 'O8'"),
        (np.array(["text"]), "numpy dtype 'U4'"),
    ], ids=["structured-dtype", "structured-array", "object-array", "str-array"])
    def test_numpy_answers_of_other_dtypes_are_refused(self, device, remote, value, refused):
        device.answers["other"] = pickle.dumps(value)
        with pytest.raises(pickle.UnpicklingError, match=refused):
            remote.adcwrite("other")

    def test_the_services_forbidden_answer_is_refused_without_running(self, remote):
        with pytest.raises(pickle.UnpicklingError, match="forbidden_marker"):
            remote.adcwrite("forbidden")
        assert not LOADED_FORBIDDEN.is_set()

    @pytest.mark.parametrize("answer, error", [(5, TypeError), ("text", TypeError), (b"", pickle.UnpicklingError)])
    def test_answers_that_are_not_pickles(self, device, remote, answer, error):
        device.answers["bad"] = answer
        with pytest.raises(error):
            remote.adcwrite("bad")

    @pytest.mark.parametrize("fraction, text", [
        (0.5, bar(" 50", 25, 25)),
        (0.125, bar(" 12", 6, 43)),
        (0.25, bar(" 25", 12, 37)),
        (0.135, bar(" 14", 6, 43)),
        (1, bar(" 100", 50, 0)),
        (1.0, bar(" 100", 50, 0)),
        (0, bar(" 0", 0, 50)),
        (-0.1, bar("-10", 0, 55)),
        (1.2, bar(" 120", 60, 0)),
    ])
    def test_query_answers_a_progress_text(self, device, remote, fraction, text):
        device.progress = [fraction, fraction]
        assert remote.idelay(name="query") == text
        assert remote.idelay("query") == text

    def test_idelay_other_answers(self, device, remote):
        assert remote.idelay(name="set", value=0.5, ch=2) == 0.5
        answer = remote.idelay(name="query")                  # calibration done: the delays as a dict
        assert isinstance(answer, dict) and dict(answer) == {2: 0.5}
        device.progress = [None]
        with pytest.raises(TypeError):
            remote.idelay("query")
        assert device.received[-1] == ("idelay", ("query",), {})

    def test_service_errors_and_a_closed_connection_propagate(self, device, remote):
        with pytest.raises(ValueError, match="unknown idelay request"):
            remote.idelay("bogus")
        device.server.close()
        with pytest.raises(EOFError):
            remote.readback()

    def test_controls_return_none_and_restart_does_not_wait(self, device, remote):
        assert (remote.poweroff(), remote.reboot()) == (None, None)
        device.restart_gate.clear()
        before = set(threading.enumerate())
        assert remote.restart_service() is None
        assert device.restart_entered.wait(10)
        restart, = [t for t in set(threading.enumerate()) - before if not t.daemon]
        assert restart.is_alive()
        device.restart_gate.set()
        restart.join(10)
        assert not restart.is_alive() and device.controls == ["poweroff", "reboot", "restart_service"]


def run_python(code, **env):
    """Runs code in a new interpreter, with `env` added to the environment."""
    return subprocess.run([sys.executable, "-"], input=textwrap.dedent(code), capture_output=True, text=True, timeout=120,
                          env={**os.environ, **env} if env else None)


def test_numpy_is_imported_only_for_an_answer_that_needs_it():
    p = run_python("""
        import pickle, sys
        from src.zeltaremote import RemoteDriver
        from src.infrastructure import config
        from tools.device_service import DeviceService, serve
        service = DeviceService()
        service.answers["plain"] = pickle.dumps({"a": [1, 2.5]})
        service.answers["array"] = %r
        server = serve(service, config.GetNetifIP())
        remote = RemoteDriver(server.host, server.port)
        print(remote.adcwrite("plain"), "numpy" in sys.modules)
        print(repr(remote.adcwrite("array")), "numpy" in sys.modules)
        server.close()
    """ % pickle.dumps(np.arange(2)))
    assert p.stdout.split("\n")[:2] == ["{'a': [1, 2.5]} False", "array([0, 1]) True"], p.stderr


# --- the answer loader ------------------------------------------------------------

def same(loaded, expected):
    """Equal value for value, type for type, dtype for dtype, shared and recursive
    references alike (pickle writes each of these into its bytes), and numpy's flags."""
    if isinstance(expected, np.ndarray):
        flags = ("WRITEABLE", "C_CONTIGUOUS", "F_CONTIGUOUS")
        if [loaded.flags[f] for f in flags] != [expected.flags[f] for f in flags]:
            return False
    return pickle.dumps(loaded, 5) == pickle.dumps(expected, 5)


def recursive_list():
    value = [1]
    value.append(value)
    return value


def recursive_tuple():
    value = ([],)
    value[0].append(value)
    return value


def read_only(array):
    array.flags.writeable = False
    return array


ARRAY = np.arange(64.0)
EVERY, NEWER = range(6), (3, 4, 5)  # answers of protocol 2 and older load where they name no Python 2 global
REAL_VALUES = [
    ("none", None, EVERY), ("bool", True, EVERY), ("long", -(2 ** 70), EVERY), ("nan", float("nan"), EVERY),
    ("str", "\u20ac \\ \n \ud800", EVERY),
    ("nested", {"a": [1, (2.5, None)], 3: {"nested": OrderedDict([("z", 1), ("a", [])])}}, EVERY),
    ("recursive-list", recursive_list(), EVERY), ("recursive-tuple", recursive_tuple(), EVERY),
    ("shared", [[1], [1]] * 2, EVERY), ("dtype", np.dtype("f8"), EVERY),
    ("values", [1 + 2j, b"\x00\xff", bytearray(b"ab"), bytearray(), {1, (2, "3")}, frozenset(), range(3), slice(1, None)],
     NEWER),
    ("float64", ARRAY, NEWER), ("shared-array", [ARRAY, ARRAY], NEWER),
    ("fortran", np.asfortranarray(np.arange(6, dtype=np.int16).reshape(2, 3)), NEWER),
    ("strided", np.arange(20.0)[::3], NEWER), ("transposed", np.arange(6.0).reshape(2, 3).T[:, ::2], NEWER),
    ("big-endian", np.arange(5, dtype=">i4"), NEWER), ("big-endian-complex", np.array([1 - 1j, 2], dtype=">c16"), NEWER),
    ("0-d", np.array(2.5), NEWER), ("empty", np.zeros((2, 0, 3), dtype=np.uint16), NEWER),
    ("read-only", read_only(np.arange(3.0)), NEWER),
    ("bool-array", np.array([True, False]), NEWER), ("float16", np.array([1, -1], dtype=np.float16), NEWER),
    ("uint64", np.array([2 ** 64 - 1], dtype=np.uint64), NEWER), ("longdouble", np.array([0.1], dtype=np.longdouble), NEWER),
    ("complex64", np.array([1, 2], dtype=np.complex64), NEWER),
    ("scalar-float64", np.float64(2.5), NEWER), ("scalar-bool", np.bool_(True), NEWER), ("scalar-int8", np.int8(-3), NEWER),
    ("scalar-clongdouble", np.clongdouble(1j), NEWER),
    ("numpy-keys", {np.int16(3): np.uint32(7), "dt": np.dtype("<u2")}, NEWER),
    # shared as pickle.loads shares them: CPython's one empty frozenset (frozenset([]) below protocol 4), and
    # numpy's own dtype of a big-endian array it swaps (below protocol 5, or not contiguous)
    ("empty-frozensets", [frozenset(), frozenset({1}) - {1}], NEWER),
    ("big-endian-arrays", [np.arange(3, dtype=">u4"), np.arange(2, dtype=">u4"), np.dtype("u4")], NEWER),
    ("big-endian-strided", [np.arange(6, dtype=">i8")[::2], np.arange(4, dtype=">i8")[::2]], NEWER),
    # each width a swap reverses: 2, 4, 8 and 16 bytes (complex: each half); halves
    # that make a float's fraction (numpy's arithmetic would give the machine's order)
    ("big-endian-widths", [np.array([0, 1.5, 3, 4.5, 6, 7.25, 9]).astype(w)
                           for w in (">i2", ">f2", ">u4", ">f8", ">f16", ">c8", ">c16", ">c32")], NEWER),
    # short texts, ASCII or not, the single characters CPython shares
    ("short-texts", ["", "a", "a", "ab", "\x00\x7f", "a" * 64, "a" * 65, "a" * 63 + "\u00e9", "\u00e9"], EVERY),
]
REAL_ANSWERS = [pytest.param(pickle.dumps(value, p), id="%s-%d" % (label, p)) for label, value, protocols in REAL_VALUES
                for p in protocols]


def forged(value, *replacements, protocol=4):
    """pickle.dumps(value, protocol) with each (old, new) byte run replaced once, in one frame."""
    data = pickle.dumps(value, protocol)
    for old, new in replacements:
        assert data.count(old) == 1, old
        data = data.replace(old, new)
    return data[:3] + struct.pack("<Q", len(data) - 11) + data[11:]


def empty_of(shape, dtype):
    """An empty array of `shape` as numpy's __setstate__ makes one: numpy's
    constructors refuse (0, 2**62) of items over a byte, its unpickling does not."""
    array = np.empty(0, dtype)
    array.__setstate__((1, shape, array.dtype, False, b""))
    return array


def counted(shape, dtype):
    """0, 1, 2, ... in `shape`."""
    return np.arange(int(np.prod(shape))).reshape(shape).astype(dtype)


# Arrays of each edge shape and layout, each dtype in each byte order: their
# shape, strides and flags are numpy's unpickling's own (an empty one's
# strides are numpy's from __setstate__ or _frombuffer's reshape, not the 0s
# numpy gives an empty array it allocates)
SHAPES = {
    "empty": lambda t: np.zeros(0, t), "empty-inside": lambda t: np.zeros((2, 0, 3), t),
    "empty-last": lambda t: np.zeros((3, 0), t), "empty-beside-2**62": lambda t: empty_of((0, 2 ** 62), t),
    "empty-read-only": lambda t: read_only(np.zeros((2, 0, 3), t)),  # bytes, not a bytearray, at protocol 5
    "0-d": lambda t: np.array(1, t), "one-item": lambda t: np.ones(1, t),
    "c-2d": lambda t: counted((2, 3), t), "fortran-2d": lambda t: np.asfortranarray(counted((2, 3), t)),
    "c-3d": lambda t: counted((2, 3, 4), t), "fortran-3d": lambda t: np.asfortranarray(counted((2, 3, 4), t)),
}
ITEMS = {"bool": "?", "int16": "<i2", "int16-be": ">i2", "float64": "<f8", "float64-be": ">f8", "complex128": "<c16",
         "complex128-be": ">c16"}
SHAPED_ANSWERS = [pytest.param(pickle.dumps(make(t), p), id="%s-%s-%d" % (shape, items, p))
                  for shape, make in SHAPES.items() for items, t in ITEMS.items() for p in (3, 4, 5)]
# an empty array in Fortran order, which numpy never writes (it is C-contiguous too)
SHAPED_ANSWERS += [pytest.param(forged(np.zeros((2, 0, 3), t), replaced, protocol=p), id="empty-fortran-%s-%d" % (items, p))
                   for items, t in ITEMS.items() for p, replaced in ((4, (b"\x89C\x00", b"\x88C\x00")),
                                                                      (5, (b"\x8c\x01C\x94", b"\x8c\x01F\x94")))]
ARRAY_FLAGS = ("C_CONTIGUOUS", "F_CONTIGUOUS", "WRITEABLE", "ALIGNED")


def array_facts(array, owndata):
    """An array's type, shape, strides, dtype, flags (OWNDATA if asked) and bytes."""
    flags = ARRAY_FLAGS + ("OWNDATA",) * owndata
    return (type(array), array.shape, array.strides, array.dtype.str, array.dtype.byteorder,
            {f: array.flags[f] for f in flags}, array.tobytes())


def fast(value, protocol):
    """pickle.dumps(value, protocol) by a pickler in fast mode (no memo)."""
    out = io.BytesIO()
    pickler = pickle.Pickler(out, protocol)
    pickler.fast = True
    pickler.dump(value)
    return out.getvalue()


@pytest.fixture
def answer(recorder):
    """Loads `data` as an adcwrite answer of a client on a local root."""
    remote = ZeltaRemote("h")

    def load(data):
        remote.conn.answer = data
        return remote.adcwrite("acquire")
    return load


class TestAnswerLoader:
    """adcwrite answers loaded by the client's own decoder, against pickle's loads."""

    @pytest.mark.parametrize("data", REAL_ANSWERS)
    def test_real_answers_load_as_pickle_loads_them(self, answer, data):
        assert same(answer(data), pickle.loads(data))

    # str keys go in as pickle's own inserts put them (the first free slot
    # of a set filled directly): tables of the sizes pickle.loads gives,
    # their items in its order, across the tables' growth
    @pytest.mark.parametrize("protocol", [3, 4])
    @pytest.mark.parametrize("make", [
        lambda n: {"ch%d_%04d" % (i % 4, i) for i in range(n)},
        lambda n: frozenset("k%d" % i for i in range(n)),
        lambda n: {"reg_%04d" % i: "val_%04d" % i for i in range(n)},
        lambda n: {"ch%d" % i: {"amp": 0.5 * i, "offset": -0.5, "enabled": i % 3 != 0} for i in range(n)},
        lambda n: [{chr(97 + i % 26) * (1 + i % 3) for i in range(k)} for k in range(n % 40)],
    ], ids=["set", "frozenset", "dict", "settings", "short-keys"])
    def test_str_keys_lay_tables_out_as_pickle_loads_does(self, answer, make, protocol):
        def layout(value):
            if isinstance(value, (set, frozenset, dict)):
                items = value.items() if isinstance(value, dict) else value
                return type(value), sys.getsizeof(value), [layout(item) for item in items]
            return [layout(item) for item in value] if isinstance(value, (list, tuple)) else value

        for n in [*range(12), 18, 19, 21, 22, 42, 43, 44, 77, 78, 79, 86, 87, 300, 1000]:
            data = pickle.dumps(make(n), protocol)
            assert layout(answer(data)) == layout(pickle.loads(data)), n

    def test_short_texts_load_whole_at_every_length(self, answer):
        # short ASCII text is read and copied a word at a time: text of each
        # length, and a char past ASCII at each place of it
        texts = ["".join(chr(33 + i * 7 % 90) for i in range(n)) for n in range(70)]
        texts += [t[:i] + "\u00e9" + t[i:] for t in texts[:66] for i in range(len(t) + 1)]
        data = pickle.dumps(texts, 4)
        assert same(answer(data), pickle.loads(data))
        # a lone byte past ASCII anywhere in it is no UTF-8: refused, as pickle.loads refuses it
        for n in range(1, 70):
            for i in range(n):
                data = b"\x80\x04\x8c" + bytes([n]) + b"a" * i + b"\x80" + b"a" * (n - i - 1) + b"."
                with pytest.raises(pickle.UnpicklingError) as caught:
                    answer(data)
                assert isinstance(caught.value.__cause__, UnicodeDecodeError), (n, i)

    def test_shared_and_recursive_references_stay_so(self, answer):
        shared = answer(pickle.dumps([ARRAY, ARRAY], 4))
        assert shared[0] is shared[1]
        loaded = answer(pickle.dumps(recursive_tuple(), 2))
        assert loaded[0][0] is loaded

    @pytest.mark.parametrize("data", SHAPED_ANSWERS)
    def test_arrays_of_each_shape_are_laid_out_as_pickle_lays_them_out(self, answer, data):
        try:
            theirs = pickle.loads(data)
        except ValueError as error:  # _frombuffer's reshape: numpy's check of a view's bytes
            with pytest.raises(pickle.UnpicklingError) as caught:
                answer(data)
            assert type(caught.value.__cause__) is ValueError and str(caught.value.__cause__) == str(error)
            return
        # pickle's array of protocol 5 is a view of the answer's bytes, the decoder's a copy
        owns = theirs.flags.owndata
        assert array_facts(answer(data), owns) == array_facts(theirs, owns)

    @pytest.mark.parametrize("data", [
        *[pickle.dumps(b"", p, fix_imports=False) for p in (0, 1, 2)],  # builtins.bytes()
        fast([frozenset(), frozenset()], 3), fast([frozenset(), frozenset()], 4),
    ], ids=["bytes-0", "bytes-1", "bytes-2", "fast-empty-frozensets-3", "fast-empty-frozensets-4"])
    def test_more_of_what_pickle_writes_loads_as_pickle_loads_it(self, answer, data):
        assert same(answer(data), pickle.loads(data))

    @pytest.mark.parametrize("data", [
        pickle.dumps(b"x", 2), pickle.dumps({1}, 2), pickle.dumps(np.arange(3), 2),
    ], ids=["bytes", "set", "array"])
    def test_protocol_2_answers_naming_python_2_globals_stay_refused(self, answer, data):
        with pytest.raises(pickle.UnpicklingError, match="forbidden"):
            answer(data)

    # the decoder's own refusals: their text in full, no cause, never wrapped
    @pytest.mark.parametrize("data, refused", [
        (b"\x80\x04K", "pickle data was truncated"),
        (b"\x80\x04I12", "pickle data was truncated"),
        (b"\x80\x04\x85.", "unpickling stack underflow"),
        (b"\x80\x04NN.", "STOP leaves 1 values or marks on the stack"),
        (b"\x80\x04(N.", "STOP leaves 1 values or marks on the stack"),
        (b"\x80\x04Nt.", "could not find MARK"),
        (b"\x80\x04h\x00.", "memo entry 0 is missing"),
        (b"Ng+0\n.", "memo entry 0 is missing"),
        (b"\x80\x04Nr\x00\x00\x01\x00.", "memo index 65536 is out of range"),
        (b"\x80\x04P1\n.", "opcode PERSID is refused"),
        (b"\x80\x04\x97.", "opcode NEXT_BUFFER is refused"),
        (b"\x80\x04\xff.", "invalid load key, '\\xff'"),
        (b"\x80\x04\x8d\x00\x00\x00\x00\x01\x00\x00\x00x.", "BINUNICODE8 declares 4294967296 bytes but 2 are left"),
        (b"\x80\x04\x95\x00\x00\x00\x00\x00\x00\x00\x40N.", "FRAME declares 4611686018427387904 bytes but 2 are left"),
        (b"\x80\x04\x8b\xff\xff\xff\xff.", "LONG pickle has negative byte count"),
        (b"\x80\x04](K\x01K\x02\x90.", "ADDITEMS to something that is no set"),
        (b"\x80\x04NK\x01a.", "APPEND to something that is no list"),
        (b"\x80\x04]K\x01K\x02s.", "SETITEM on something that is no dict"),
        (b"\x80\x04\x8f(u.", "SETITEM on something that is no dict"),  # no pair to set: pickle raises nothing
        (b"\x80\x04}(K\x01u.", "odd number of items for SETITEMS"),
        (b"\x80\x04)Nb.", "BUILD is refused but for a numpy dtype or array"),
        (b"\x80\x04cnumpy.core.multiarray\nscalar\n.", "global 'numpy.core.multiarray.scalar' is taken only as numpy's pickles call it"),
        (b"\x80\x04cbuiltins\nrange\nK\x03\x85R.", "call of 'builtins.range' refused: not with the arguments pickle gives it"),
        (b"\x80\x04cbuiltins\nset\nK\x03R.", "the arguments of 'builtins.set' are no tuple"),
        (b"\x80\x04cbuiltins\nlist\n)\x81.", "NEWOBJ is refused but for an empty OrderedDict"),
        (b"\x80\x04cnumpy\ndtype\n\x8c\x02f8\x89\x88\x87R.", "numpy dtype used before its state"),
        (b"\x80\x04cnumpy\ndtype\n\x8c\x03f12\x89\x88\x87R(K\x03\x8c\x01<NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tb.",
         "numpy dtype 'f12' refused: numpy has no such dtype"),
    ], ids=lambda v: v if isinstance(v, str) else "answer")
    def test_malformed_answers_are_refused(self, answer, data, refused):
        with pytest.raises(pickle.UnpicklingError) as caught:
            answer(data)
        assert str(caught.value) == refused and caught.value.__cause__ is None

    # INT, LONG and FLOAT texts pickle's C unpickler reads in its own way:
    # strtol first, a two-character INT worth 0 or 1 a bool, the text ending
    # at a NUL
    @pytest.mark.parametrize("text", [
        b"+1", b" 1", b"-0", b" 0", b"\t1", b"00", b"01", b"1\x00", b"\x00", b"\x001", b"010", b"08", b"0x1f", b"0b1",
        b"0o7", b"1_000", b"1 ", b" 00", b"1\x00x", b"99999999999999999999", b"-" + b"9" * 30, b"1e3", b" ", b"-", b"",
        b"+-1", b"True", b"1L", b"L",
    ])
    @pytest.mark.parametrize("opcode", [b"I", b"L", b"F"])
    def test_number_texts_read_as_pickle_reads_them(self, answer, opcode, text):
        data = opcode + text + b"\n."
        try:
            expected = pickle.loads(data)
        except (pickle.UnpicklingError, ValueError, OverflowError):
            with pytest.raises((pickle.UnpicklingError, ValueError, OverflowError)):
                answer(data)
        else:
            loaded = answer(data)
            assert type(loaded) is type(expected) and same(loaded, expected)

    # what pickle.loads raises of its own for these, the decoder raises as its
    # refusal, with that error as the cause: the errors of the calls it makes
    # (CPython's, numpy's), and those pickle raises reading the answer
    @pytest.mark.parametrize("data, cause, refused", [
        (b"", EOFError, "answer refused: EOFError: Ran out of input"),
        (b"\x80\x04N", EOFError, "answer refused: EOFError: Ran out of input"),
        # answers that end inside a buffer's memory (the byte after is another
        # opcode) or at the end of its memory (an array of one byte, allocated exactly)
        (memoryview(b"\x80\x04NK")[:3], EOFError, "answer refused: EOFError: Ran out of input"),
        (array.array("B", [ord("N")]), EOFError, "answer refused: EOFError: Ran out of input"),
        (b"\x80\x06N.", ValueError, "PROTO at byte 0 refused: ValueError: unsupported pickle protocol: 6"),
        (b"Iabc\n.", ValueError, "INT at byte 0 refused: ValueError: could not convert string to int"),
        (b"L12x\n.", ValueError, "LONG at byte 0 refused: ValueError: invalid literal for int() with base 10: '12x\\n'"),
        (b"F1.5x\n.", ValueError, "FLOAT at byte 0 refused: ValueError: could not convert string to float"),
        (b"F1e999\n.", OverflowError, "FLOAT at byte 0 refused: OverflowError: value too large to convert to float: '1e999\n'"),
        (b"N0ga\n.", ValueError, "GET at byte 2 refused: ValueError: invalid literal for int() with base 10: 'a\\n'"),
        (b"Np-1\n.", ValueError, "PUT at byte 1 refused: ValueError: negative PUT argument"),
        (b"Np" + b"9" * 25 + b"\n.", OverflowError, "PUT at byte 1 refused: OverflowError: Python int too large to convert to C ssize_t"),
        (b"\x80\x04}]Ns.", TypeError, "SETITEM at byte 5 refused: TypeError: unhashable type: 'list'"),
        (b"\x80\x04K\x01K\x02K\x03s.", TypeError, "SETITEM at byte 8 refused: TypeError: 'int' object does not support item assignment"),
        (b"I1\n(K\x01K\x02u.", TypeError, "SETITEMS at byte 8 refused: TypeError: 'int' object does not support item assignment"),
        (b"\x80\x04K\x01)R.", TypeError, "REDUCE at byte 5 refused: TypeError: 'int' object is not callable"),
        (b"\x80\x04X\x01\x00\x00\x00\xff.", UnicodeDecodeError,
         "BINUNICODE at byte 2 refused: UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
        (b"\x80\x04\x8d" + b"\xff" * 8 + b".", OverflowError,
         "BINUNICODE8 at byte 2 refused: OverflowError: BINUNICODE exceeds system's maximum size of 9223372036854775807 bytes"),
        (b"\x80\x04\x8e" + b"\xff" * 8 + b".", OverflowError,
         "BINBYTES8 at byte 2 refused: OverflowError: BINBYTES exceeds system's maximum size of 9223372036854775807 bytes"),
        (b"\x80\x05\x96" + b"\xff" * 8 + b".", OverflowError,
         "BYTEARRAY8 at byte 2 refused: OverflowError: BYTEARRAY8 exceeds system's maximum size of 9223372036854775807 bytes"),
        (b"\x80\x04\x95" + b"\xff" * 8 + b".", OverflowError,
         "FRAME at byte 2 refused: OverflowError: FRAME length exceeds system's maximum of 9223372036854775807 bytes"),
        (b"\x80\x04cbuiltins\nrange\nK\x00K\x01K\x00\x87R.", ValueError, "REDUCE at byte 25 refused: ValueError: range() arg 3 must not be zero"),
        (forged(np.zeros((0, 2)), (b"K\x00K\x02\x86", b"K\x00\x8a\x09" + (2 ** 63).to_bytes(9, "little") + b"\x86")), ValueError,
         "BUILD at byte 157 refused: ValueError: Maximum allowed dimension exceeded"),
    ], ids=lambda v: v if isinstance(v, str) else "")
    def test_errors_of_malformed_answers_are_refusals(self, answer, data, cause, refused):
        with pytest.raises(pickle.UnpicklingError) as caught:
            answer(data)
        assert str(caught.value) == refused and type(caught.value.__cause__) is cause
        with pytest.raises(cause) as theirs:
            pickle.loads(data)
        assert refused.endswith(": %s: %s" % (cause.__name__, theirs.value))

    def test_the_cause_of_a_refusal_outlives_the_load(self):
        # each refusal raised again while another error is handled (its
        # context replaced by that error), its cause read once other objects
        # took freed memory: the debug allocator overwrites freed memory at once
        p = run_python("""
            import sys
            sys.path.insert(0, "tests/native")
            import tesk_selftest

            refused = []
            for data in [b"\\x80\\x04}]Ns.", b"\\x80\\x06N.", b"Np-1\\n.", b"\\x80\\x04X\\x01\\x00\\x00\\x00\\xff."] * 50:
                try:
                    tesk_selftest.load_answer(data)
                except ValueError as e:
                    refused.append(e)
                    try:
                        raise KeyError
                    except KeyError:
                        try:
                            raise e
                        except ValueError:
                            pass
            others = [[i, str(i)] for i in range(100000)]
            print(*sorted({type(e.__cause__).__name__ + ": " + str(e.__cause__) for e in refused}), sep="\\n")
        """, PYTHONMALLOC="debug")
        assert p.returncode == 0, p.stderr[-2000:]
        assert p.stdout.splitlines() == [
            "TypeError: unhashable type: 'list'", "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte",
            "ValueError: negative PUT argument", "ValueError: unsupported pickle protocol: 6"]

    def test_refusals_raise_the_unpickling_error_the_module_binds_now(self, answer, monkeypatch):
        class Refused(Exception):
            pass

        class Pickle:
            UnpicklingError = Refused
            dumps = staticmethod(pickle.dumps)

        monkeypatch.setattr(zeltaremote, "pickle", Pickle)
        with pytest.raises(Refused, match="global 'os.system' is forbidden"):
            answer(b"cos\nsystem\n.")


# np.arange(1.0)'s dtype, as pickle.dumps writes it at protocol 5
DTYPE_OF_FROMBUFFER = (b"\x8c\x05numpy\x94\x8c\x05dtype\x94\x93\x94\x8c\x02f8\x94\x89\x88\x87\x94R\x94(K\x03\x8c\x01<\x94NNNJ\xff\xff\xff\xff"
                       b"J\xff\xff\xff\xffK\x00t\x94b")
OBJECT_DTYPE = [(b"\x8c\x02f8", b"\x8c\x02O8"), (b"\xffK\x00t", b"\xffK?t")]  # typestr, then flags
DTYPE_V8 = b"\x80\x04cnumpy\ndtype\n(X\x02\x00\x00\x00V8\x89\x88tR"


class Call:
    """Pickles as callee(*args); copies made with the same args share their memo entries."""

    def __init__(self, callee, *args):
        self.callee, self.args = callee, args

    def __reduce__(self):
        return self.callee, self.args


def copies(callee, *args, n):
    """A list of n calls of callee on the same (memoized) args: each call copies them anew."""
    return pickle.dumps([Call(callee, *args) for _ in range(n)], 4)


SHARED_BYTES = bytes(1 << 16)
FROMBUFFER = np.arange(1).__reduce_ex__(5)[0]  # numpy's _frombuffer

# Answers that name only allowed globals but crashed numpy, had it read raw
# bytes as object pointers, or allocated far more than their own size.
FORGED = [
    pytest.param(forged(np.array([1, None], dtype=object), (b"K\x01K\x02\x85", b"K\x01M\x00\x10\x85")),
                 "numpy dtype 'O8' refused", id="object-array-longer-than-its-items"),
    pytest.param(forged(np.zeros(1), *OBJECT_DTYPE), "numpy dtype 'O8' refused", id="object-dtype-over-bytes"),
    pytest.param(forged(np.zeros(1), (b"C\x08" + bytes(8), b"C\x01\x00")),
                 "numpy array refused: its shape (1,) of 8-byte items does not fit its 1 bytes", id="wider-dtype-over-bytes"),
    pytest.param(forged(np.float64(1.5), *OBJECT_DTYPE, (b"C\x08" + np.float64(1.5).tobytes() + b"\x94\x86", b"\x85")),
                 "numpy dtype 'O8' refused", id="object-scalar-without-value"),
    pytest.param(forged(np.float64(1.5), (b"C\x08" + np.float64(1.5).tobytes() + b"\x94\x86", b"\x85")),
                 "call of 'numpy._core.multiarray.scalar' refused", id="scalar-without-value"),
    pytest.param(b"\x80\x05\x96" + struct.pack("<Q", 3 << 30) + bytes(4), "BYTEARRAY8 declares 3221225472 bytes but 4 are left",
                 id="bytearray8-of-3-GiB"),
    # the answer's bytes where the call takes an object: kept as the answer's, they are none
    pytest.param(b"\x80\x04cnumpy.core.multiarray\nscalar\nC\x01xC\x08yyyyyyyy\x86R.",
                 "call of 'numpy.core.multiarray.scalar' refused", id="scalar-of-a-dtype-of-bytes"),
    *[pytest.param(forged(np.arange(1.0), (old, b"C\x01x"), protocol=5), "call of 'numpy._core.numeric._frombuffer' refused", id=name)
      for name, old in [("frombuffer-of-a-dtype-of-bytes", DTYPE_OF_FROMBUFFER), ("frombuffer-of-a-shape-of-bytes", b"K\x01\x85"),
                        ("frombuffer-in-an-order-of-bytes", b"\x8c\x01C")]],
    pytest.param(b"cbuiltins\nbytes\n(I3221225472\ntR.", "call of 'builtins.bytes' refused", id="bytes-n"),
    pytest.param(b"cbuiltins\nbytearray\n(I3221225472\ntR.", "call of 'builtins.bytearray' refused", id="bytearray-n"),
    pytest.param(b"cbuiltins\nlist\n(cbuiltins\nrange\n(I0\nI3221225472\nI1\ntRtR.", "call of 'builtins.list' refused",
                 id="list-range-n"),
    # one memo entry copied over and over: 400 MB from a few hundred kB
    pytest.param(copies(bytearray, SHARED_BYTES, n=6000), "bytearray refused: the answer's copies", id="bytearray-copies"),
    pytest.param(copies(set, list(range(1 << 16)), n=100), "set refused: the answer's copies", id="set-copies"),
    pytest.param(copies(FROMBUFFER, SHARED_BYTES, np.dtype("f8"), (1 << 13,), "C", n=6000),
                 "numpy array refused: the answer's copies", id="array-copies"),
    # a slice frees what it holds by plain recursion: a million nested overflowed the C stack
    pytest.param(b"\x80\x04cbuiltins\nslice\n" + b"2" * (10 ** 6 - 1) + b"N" + b"NN\x87R" * 10 ** 6 + b".",
                 "call of 'builtins.slice' refused: a slice holding a slice", id="deep-slice"),
    # keys whose hash recursed past the C stack, or walked 2**60 tuples
    pytest.param(b"\x80\x04})" + b"\x85" * 300000 + b"K\x01s.", "a key holding tuples or frozensets over 100 deep", id="deep-tuple-key"),
    pytest.param(b"\x80\x04()" + b"".join(b"\x94h%c\x86" % i for i in range(60)) + b"\x91.", "passes its limit",
                 id="shared-tuple-item"),
    # a tuple's hash is not cached: one flat tuple of 65535 ints hashed again
    # for each of 65535 references took 25 s
    pytest.param(b"\x80\x04((" + b"K\x01" * 65535 + b"t" + b"2" * 65534 + b"\x91.", "key refused: the answer's hashing",
                 id="frozenset-of-one-big-tuple"),
    pytest.param(b"\x80\x04\x8f((" + b"K\x01" * 65535 + b"t" + b"2" * 65534 + b"\x90.", "key refused: the answer's hashing",
                 id="set-items-of-one-big-tuple"),
    pytest.param(b"\x80\x04}(" + b"K\x01" * 65535 + b"t\x940(" + b"h\x00" * 20000 + b"tNs.", "key refused: the answer's hashing",
                 id="key-sharing-one-big-tuple"),
    # ints equal modulo 2**61 - 1 share a hash: each insert compares with all before it
    pytest.param(b"\x80\x04(" + b"".join(b"\x8a\x0a" + (1 + k * (2 ** 61 - 1)).to_bytes(10, "little") for k in range(1, 20001)) +
                 b"\x91.", "key refused: the answer's hashing", id="keys-of-one-hash"),
    # frozensets compared in full: (F2,) against (F1,), equal and distinct, 25,000 times
    pytest.param(b"\x80\x04" + (b"(" + b"".join(b"M" + struct.pack("<H", v) for v in range(1000, 11000)) + b"\x91\x94") * 2 +
                 b"(h\x00\x85h\x01\x85\x94" + b"h\x02" * 24999 + b"\x91.", "key refused: the answer's hashing",
                 id="equal-frozensets"),
    # 2,000 frozensets of one hash, alike but for one item: each compare finds 74 items first
    pytest.param(b"\x80\x04" + b"".join(b"M" + struct.pack("<H", v) + b"\x940" for v in range(1000, 1074)) + b"(" +
                 b"".join(b"(" + b"".join(b"h%c" % i for i in range(74)) + b"\x8a\x09" + (1 + k * (2 ** 61 - 1)).to_bytes(9, "little") +
                          b"\x91" for k in range(1, 2001)) + b"\x91.", "key refused: the answer's hashing", id="frozensets-of-one-hash"),
    # (F2,) against (F1,) 1500 times, F1 == F2 each of 300 ints of one hash: each
    # item of one compared with every item of the other
    pytest.param(b"\x80\x04B" + struct.pack("<I", 600000) + bytes(600000) + b"0" +
                 (b"(" + b"".join(b"\x8a\x09" + (1 + k * (2 ** 61 - 1)).to_bytes(9, "little") for k in range(1, 301)) + b"\x91\x940") * 2 +
                 b"(h\x00\x85h\x01\x85\x94" + b"h\x02" * 1499 + b"\x91.", "key refused: the answer's hashing",
                 id="frozensets-of-items-of-one-hash"),
    # np.True_ set again and again into a set of 19 ints and floats of its
    # hash: compared with them through numpy's generic path, 28 µs each time
    pytest.param(b"\x80\x04\x8f(" + b"".join(b"\x8a\x08" + (1 + k * (2 ** 61 - 1)).to_bytes(8, "little") for k in range(2, 5)) +
                 b"".join(struct.pack(">cd", b"G", 2.0 ** (61 * k)) for k in range(1, 17)) + b"\x90(" +
                 pickle.dumps(np.True_, 4)[11:-1] + b"\x94" + b"h\x0e" * 5000 + b"\x90.", "key refused: the answer's hashing",
                 id="numpy-bool-among-numbers-of-its-hash"),
    # a range's length divides ints as long as the answer
    pytest.param(b"\x80\x04cbuiltins\nrange\n" + b"".join(b"\x8b" + struct.pack("<I", n) + bytes([d]) * n for n, d in
                 [(100000, 1), (200000, 1), (100000, 3)]) + b"\x87R.", "call of 'builtins.range' refused: the answer's hashing",
                 id="range-of-big-ints"),
    # a state tuple numpy's dtype.__setstate__ misreads
    pytest.param(b"\x80\x04cnumpy\ndtype\n(X\x02\x00\x00\x00i2\x89\x88tR(K\x03X\x01\x00\x00\x00<NJ\xff\xff\xff\xff"
                 b"J\xff\xff\xff\xffK\x00tb.", "numpy dtype 'i2' refused: its state", id="short-dtype-state"),
    # an object field whose flags say the array holds raw bytes, then such an array
    pytest.param(DTYPE_V8 + b"(K\x03X\x01\x00\x00\x00|NX\x01\x00\x00\x00o\x85}X\x01\x00\x00\x00o(cnumpy\ndtype\n"
                 b"(X\x02\x00\x00\x00O8\x89\x88tR(K\x03X\x01\x00\x00\x00|NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK?tbK\x00t"
                 b"sK\x08K\x01K\x10tbp0\n0cnumpy.core.multiarray\n_reconstruct\n(cnumpy\nndarray\nK\x00\x85C\x01btR"
                 b"(K\x01K\x01\x85g0\n\x89C\x08AAAAAAAAtb.", "numpy dtype 'V8' refused", id="object-field-as-bytes"),
    # ndarray called on a buffer with an object dtype
    pytest.param(b"cnumpy\nndarray\n((I1\ntVO\nC\x08AAAAAAAAtR.", "call of 'numpy.ndarray' refused", id="ndarray-call"),
    pytest.param(b"\x80\x04cnumpy\nndarray\n(K\x01\x85X\x01\x00\x00\x00OC\x08AAAAAAAAt\x81.", "NEWOBJ is refused",
                 id="ndarray-newobj"),
]

# Loads one answer on a local root (or with pickle.loads), then works the heap
# (where numpy's damage showed); says how far the peak memory grew meanwhile
# and the CPU time the load took. The peak is this process's own (VmHWM):
# ru_maxrss starts at the forking test process's size, which hides growth below it.
LOAD_ONE = """
    import gc, pickle, resource, sys
    import numpy as np
    import src.zeltaremote as zeltaremote

    def peak_kib():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

    ANSWER = %s

    class Root:
        def adcwrite(self, name):
            return ANSWER

    class Connection:
        root = Root()

    zeltaremote.rpyc_connect = lambda **kwargs: Connection()
    load = %s
    before, peak_before = resource.getrusage(resource.RUSAGE_SELF), peak_kib()
    try:
        print("loaded", repr(load())[:200])
    except Exception as e:
        print(type(e).__name__ + ":", e)
    after = resource.getrusage(resource.RUSAGE_SELF)
    gc.collect()
    np.zeros(1 << 16).sum()
    print((peak_kib() - peak_before) // 1024)
    print(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
"""
OURS, PICKLE = 'lambda: zeltaremote.ZeltaRemote("h").adcwrite("forged")', "lambda: pickle.loads(ANSWER)"


def load_one(answer, loader=OURS):
    """Loads `answer` (bytes, or the text of an expression making them) in a
    new interpreter: its outcome, the MiB the peak memory grew, the CPU seconds."""
    p = run_python(LOAD_ONE % (answer if isinstance(answer, str) else repr(answer), loader))
    assert p.returncode == 0, p.stderr
    outcome, grown_mib, cpu = p.stdout.splitlines()
    return outcome, int(grown_mib), float(cpu)


@pytest.mark.parametrize("answer, refused", FORGED)
def test_forged_answers_are_refused_without_crashing_allocating_or_working_long(answer, refused):
    outcome, grown_mib, cpu = load_one(answer)
    assert outcome.startswith("UnpicklingError: ") and refused in outcome, outcome
    assert grown_mib < 256
    assert cpu < 5, cpu   # pickle.loads took 25 s on the hashing ones


# 40 MiB arrays at protocols 3 to 5, loaded by the client and by pickle.loads
# with 16 MiB of address space to spare, then 200: what each raised, or the shapes
UNDER_A_MEMORY_LIMIT = """
    import pickle, resource
    import numpy as np
    import src.zeltaremote as zeltaremote

    ANSWERS = [pickle.dumps(np.ones(5 << 20), p) for p in (3, 4, 5)]

    class Root:
        def adcwrite(self, name):
            return ANSWERS[int(name)]

    class Connection:
        root = Root()

    zeltaremote.rpyc_connect = lambda **kwargs: Connection()
    remote = zeltaremote.ZeltaRemote("h")
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) << 10
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    for room in (16, 200):
        resource.setrlimit(resource.RLIMIT_AS, (size + (room << 20), hard))
        for i, data in enumerate(ANSWERS):
            for load in (lambda: remote.adcwrite(str(i)), lambda: pickle.loads(data)):
                try:
                    print(load().shape, end=" ")
                except MemoryError:
                    print("MemoryError", end=" ")
                except Exception as e:
                    print(repr(e), end=" ")
        print()
"""


def test_an_array_loads_whole_wherever_its_samples_lie_in_the_answer():
    # the samples at each offset of a page in the answer: where the array
    # lies just past them within a page, the copy runs backwards (where numpy
    # puts each array is its allocator's to say: seen to come about, or skipped)
    array = np.arange(1.0, 3002.0)  # 24,008 bytes: a head before the first 64 from the end
    backwards = 0
    for pad in range(4096):
        data = pickle.dumps([bytes(pad), array], 4)
        samples = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value + data.index(array.tobytes())
        loaded = self_test_module().load_answer(data)[1]
        assert loaded.tobytes() == array.tobytes(), pad
        backwards += 0 < (loaded.ctypes.data - samples) % 4096 < 64
    if not backwards:
        pytest.skip("the allocator put no array just past its samples within a page")


def test_an_array_there_is_no_memory_for_raises_memory_error_as_pickle_does():
    p = run_python(UNDER_A_MEMORY_LIMIT)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == ["MemoryError " * 6, "(5242880,) " * 6], p.stdout


# Where pickle's C unpickler holds 8-byte entries grown by an eighth: a stack
# of 16 million DUPs; 4 million LONG_BINPUTs, each at an index as large as
# the bytes read so far. Where it holds nothing for long: 16 MiB of values
# each popped as soon as made, which the decoder keeps counts or a state for.
# numpy.dtype, ("f8", False, True) and a dtype's state, memo entries 0 to 2
DTYPE_CALL = ('b"\\x80\\x04cnumpy\\ndtype\\n\\x940X\\x02\\x00\\x00\\x00f8\\x89\\x88\\x87\\x940'
              '(K\\x03X\\x01\\x00\\x00\\x00<NNNJ\\xff\\xff\\xff\\xffJ\\xff\\xff\\xff\\xffK\\x00t\\x940"')
FLOODS = {
    "dup-flood": 'b"(N" + b"2" * (16 << 20) + b"1N."',
    "memo-as-far-as-read": 'b"\\x80\\x04N" + np.rec.fromarrays([np.full(1 << 22, ord("r"), "u1"), '
                           'np.arange(8, 8 + 5 * (1 << 22), 5, dtype="<u4")], dtype=[("op", "u1"), ("index", "<u4")]).tobytes() + b"."',
    "popped-frozensets": 'b"\\x80\\x04" + b"(K\\x01\\x910" * ((16 << 20) // 5) + b"N."',
    "popped-dicts": 'b"\\x80\\x04" + b"}K\\x01Ns0" * ((16 << 20) // 6) + b"N."',
    "popped-sets": 'b"\\x80\\x04" + b"\\x8f(K\\x01\\x900" * ((16 << 20) // 6) + b"N."',
    "dtype-calls-never-built": DTYPE_CALL + ' + b"h\\x00h\\x01R0" * ((16 << 20) // 6) + b"N."',
    "dtypes-popped": DTYPE_CALL + ' + b"h\\x00h\\x01Rh\\x02b0" * ((16 << 20) // 9) + b"N."',
    # bytes of the answer referred to twice, by a DUP or within a tuple, then popped
    "dup-bytes-popped": 'b"\\x80\\x04" + b"C\\x01x200" * ((16 << 20) // 6) + b"N."',
    "tuples-of-bytes-popped": 'b"\\x80\\x04" + b"C\\x01x2\\x860" * ((16 << 20) // 6) + b"N."',
}
# containers of many new ints each, popped: 1000 of them (about 2 MB) and
# 8000 (16 MB) of 650-int sets and 500-int dicts; 1000 of 5200-int sets (16 MB)
SETS = 'b"\\x8f(" + b"".join(b"M" + v.to_bytes(2, "little") for v in range(1000, 1000 + %d)) + b"\\x900"'
DICTS = 'b"}(" + b"".join(b"M" + v.to_bytes(2, "little") + b"N" for v in range(1000, 1500)) + b"u0"'
for _n in (1000, 8000):
    FLOODS["popped-sets-of-650-ints-%d" % _n] = 'b"\\x80\\x04" + (%s) * %d + b"N."' % (SETS % 650, _n)
    FLOODS["popped-dicts-of-500-ints-%d" % _n] = 'b"\\x80\\x04" + (%s) * %d + b"N."' % (DICTS, _n)
FLOODS["popped-sets-of-5200-ints-1000"] = 'b"\\x80\\x04" + (%s) * 1000 + b"N."' % (SETS % 5200)
# dicts filled a thousand deep, {0: {0: ...}}, each chain popped (4 MB and 16 MB);
# dicts each given a frozenset of 2000 new ints, popped; a list of 40,000 live
# sets of the ints 0-255, given in one APPENDS
CHAIN = '(b"}K\\x00" * 1000 + b"N" + b"s" * 1000 + b"0")'
FLOODS["popped-chains-1000"] = 'b"\\x80\\x04" + %s * 1000 + b"N."' % CHAIN
FLOODS["popped-chains-4000"] = 'b"\\x80\\x04" + %s * 4000 + b"N."' % CHAIN
FLOODS["popped-dicts-of-a-frozenset"] = ('b"\\x80\\x04" + b"".join(b"}K\\x00(" + b"".join(b"J" + (70000 + 2000 * i + k).to_bytes(4, "little") '
                                       'for k in range(2000)) + b"\\x91s0" for i in range(1400)) + b"N."')
FLOODS["live-sets-in-one-appends"] = ('b"\\x80\\x04](" + (b"\\x8f(" + b"".join(b"K" + bytes([v]) for v in range(256)) + b"\\x90") * 40000 + '
                                    'b"e0N."')
HELD_BY_PICKLE = {"dup-flood", "memo-as-far-as-read", "live-sets-in-one-appends"}

# Containers of k small ints each, all live at once, k across the sizes where
# CPython's dicts (5, 10, 21, 42, ...) and sets (4, 18, 76, ...) grow their
# tables and where a table of 16-byte slots at most half full would (16, 32,
# 64, ...), about a million keys in all: dicts and sets given in one APPENDS,
# and a chain of dicts, each filled before it takes the next.
FILL = {
    "dicts": 'b"}(" + b"".join(b"M" + v.to_bytes(2, "little") + b"N" for v in range(%d)) + b"u"',
    "sets": 'b"\\x8f(" + b"".join(b"M" + v.to_bytes(2, "little") for v in range(%d)) + b"\\x90"',
}
EDGES = {}
for _k in (1, 5, 6, 17, 22, 33, 65, 77, 86, 257, 342, 1366, 2100):
    _n = min(200000, (1 << 20) // _k)
    for _kind in FILL:
        EDGES["%s-of-%d-in-one-appends" % (_kind, _k)] = 'b"\\x80\\x04](" + (%s) * %d + b"e0N."' % (FILL[_kind] % _k, _n)
    EDGES["chain-of-dicts-of-%d" % _k] = 'b"\\x80\\x04" + (%s + b"M\\xff\\xff") * %d + b"N" + b"s" * %d + b"0N."' % (FILL["dicts"] % _k, _n, _n)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's allocator keeps freed memory and sets the peak before any load")
@pytest.mark.parametrize("name", {**FLOODS, **EDGES})
def test_floods_take_at_most_twice_the_memory_pickle_takes(name):
    answer = FLOODS.get(name) or EDGES[name]
    ours, ours_mib, _ = load_one(answer)
    theirs, pickle_mib, _ = load_one(answer, PICKLE)
    assert ours == theirs == "loaded None"
    if name in FLOODS:  # what pickle holds of them, or not
        assert pickle_mib > 64 if name in HELD_BY_PICKLE else pickle_mib < 32, pickle_mib
    assert ours_mib <= 2 * pickle_mib + 32, (ours_mib, pickle_mib)


class Refused(str):
    """The refusal a row of LIMITS expects, in place of a value."""


def nested(depth):
    """A tuple `depth` tuples deep."""
    key = ()
    for _ in range(depth - 1):
        key = (key,)
    return key


def deep(depth):
    """The opcodes of nested(depth)."""
    return b")" + b"\x85" * (depth - 1)


def nested_frozensets(depth):
    """frozenset({1}) in frozensets, `depth` in all."""
    key = frozenset({1})
    for _ in range(depth - 1):
        key = frozenset({key})
    return key


def frozen_chain(depth):
    """The opcodes of nested_frozensets(depth)."""
    return b"(" * depth + b"K\x01" + b"\x91" * depth


SLICE = b"\x80\x04cbuiltins\nslice\n"
INNER_SLICE = b"cbuiltins\nslice\nNNN\x87R"
ONE_HASH = [1 + k * (2 ** 61 - 1) for k in range(1, 151)]  # equal modulo 2**61 - 1


def dicts_at_a_freed_address():
    """A dict of 150 keys of one hash, popped, then 200 dicts made one after the
    other at its address, each given one key of that hash: None."""
    ints = b"".join(b"\x8a\x09" + v.to_bytes(9, "little") + b"\x940" for v in ONE_HASH)
    first = b"}(" + b"".join(b"h%cN" % i for i in range(len(ONE_HASH))) + b"u0"
    return b"\x80\x04" + ints + first + b"}h\x00Ns0" * 200 + b"N."


# Answers at each limit and guard of the decoder: each loads the value given,
# or is refused with the text given.
LIMITS = [
    pytest.param(b"I" + b"9" * 4300 + b"\n.", int("9" * 4300), id="longest-int-text"),
    pytest.param(b"I" + b"9" * 4301 + b"\n.", Refused("an int text of 4301 characters is refused"), id="int-text-a-digit-longer"),
    pytest.param(b"L" + b"9" * 4300 + b"L\n.", int("9" * 4300), id="longest-long-text"),
    pytest.param(b"L" + b"9" * 4301 + b"L\n.", Refused("an int text of 4301 characters is refused"), id="long-text-a-digit-longer"),
    pytest.param(forged(np.arange(1.0), (b"K\x01K\x01\x85", b"K\x01I+1\n\x85")),
                 Refused("numpy array refused: its shape holds something that is no int"), id="bool-in-a-shape"),
    pytest.param(b"\x80\x04}" + deep(100) + b"K\x01s.", {nested(100): 1}, id="key-100-deep"),
    pytest.param(b"\x80\x04}" + deep(101) + b"K\x01s.", Refused("a key holding tuples or frozensets over 100 deep"), id="key-101-deep"),
    pytest.param(b"\x80\x04cbuiltins\nset\n]" + deep(100) + b"a\x85R.", {nested(100)}, id="set-call-100-deep"),
    pytest.param(b"\x80\x04cbuiltins\nset\n]" + deep(101) + b"a\x85R.", Refused("a key holding tuples or frozensets over 100 deep"),
                 id="set-call-101-deep"),
    pytest.param(b"\x80\x04\x8f(" + deep(101) + b"\x90.", Refused("a key holding tuples or frozensets over 100 deep"), id="set-items-101-deep"),
    # two equal frozenset chains: comparing them recurses as deep
    pytest.param(b"\x80\x04\x8f(" + frozen_chain(100) * 2 + b"\x90.", {nested_frozensets(100)}, id="frozensets-100-deep"),
    pytest.param(b"\x80\x04\x8f(" + frozen_chain(101) * 2 + b"\x90.", Refused("a key holding tuples or frozensets over 100 deep"),
                 id="frozensets-101-deep"),
    pytest.param(SLICE + b"K\x01NK\x02\x87R.", slice(1, None, 2), id="slice"),
    pytest.param(SLICE + INNER_SLICE + b"NN\x87R.", Refused("a slice holding a slice"), id="slice-in-start"),
    pytest.param(SLICE + b"N" + INNER_SLICE + b"N\x87R.", Refused("a slice holding a slice"), id="slice-in-stop"),
    pytest.param(SLICE + b"NN" + INNER_SLICE + b"\x87R.", Refused("a slice holding a slice"), id="slice-in-step"),
    pytest.param(pickle.dumps(np.dtype("u1"), 4), np.dtype("u1"), id="one-byte-items-in-no-order"),
    pytest.param(forged(np.dtype("f8"), (b"\x8c\x01<", b"\x8c\x01|")), Refused("numpy dtype 'f8' refused: its state"),
                 id="eight-byte-items-in-no-order"),
    # the outer pair of the chain is freed last, so the next pair takes its address
    pytest.param(b"\x80\x04K\x00" + b"2\x86" * 17 + b"0}K\x01K\x02\x86K\x03s.", {(1, 2): 3}, id="tuple-at-a-freed-address"),
    pytest.param(dicts_at_a_freed_address(), None, id="dict-at-a-freed-address"),
    pytest.param(b"\x80\x04\x8f(K\x01\x90.", {1}, id="items-into-a-set"),
    pytest.param(b"\x80\x04(\x91(K\x01\x90.", Refused("ADDITEMS to something that is no set"), id="items-into-a-frozenset"),
    pytest.param(forged(np.arange(2, dtype=np.uint8), (b"t\x94b.", b"t\x94b0h\x09h\x13b.")),
                 Refused("BUILD is refused but for a numpy dtype or array"), id="second-build-of-an-array"),
    # a numpy value still waiting for its state, called
    pytest.param(b"\x80\x04cnumpy\ndtype\n(X\x02\x00\x00\x00f8\x89\x88tR)R.", Refused("REDUCE of something that is no allowed global"),
                 id="pending-dtype-called"),
    pytest.param(b"\x80\x04cnumpy.core.multiarray\n_reconstruct\n(cnumpy\nndarray\nK\x00\x85C\x01btR\x94)R.",
                 Refused("REDUCE of something that is no allowed global"), id="pending-array-called"),
    # numpy's constructors cannot make these, its unpickling can; items are
    # counted as numpy counts them, up to the first dimension of 0
    pytest.param(forged(np.zeros((0, 2)), (b"K\x00K\x02\x86", b"K\x00\x8a\x08" + (2 ** 62).to_bytes(8, "little") + b"\x86")),
                 empty_of((0, 2 ** 62), "f8"), id="empty-of-a-huge-dimension"),
    pytest.param(forged(np.zeros((0, 2)), (b"K\x00K\x02\x86", b"\x8a\x08" + (2 ** 62).to_bytes(8, "little") + b"K\x01K\x00\x87")),
                 empty_of((2 ** 62, 1, 0), "f8"), id="empty-after-2**62-items"),
    pytest.param(forged(np.zeros((0, 2)), (b"K\x00K\x02\x86", b"\x8a\x08" + (2 ** 62).to_bytes(8, "little") + b"K\x02K\x00\x87")),
                 Refused("numpy array refused: its shape (4611686018427387904, 2, 0) of 8-byte items does not fit its 0 bytes"),
                 id="empty-after-2**63-items"),
    pytest.param(forged(np.zeros((0, 2)), (b"K\x00K\x02\x86", b"K\x00\x8a\x06" + (2 ** 40).to_bytes(6, "little") + b"\x86")),
                 np.zeros((0, 2 ** 40)), id="empty-of-a-large-dimension"),
    # charged by their size, whatever their sign
    pytest.param(pickle.dumps({-1: 0, -(2 ** 70): 1}, 4), {-1: 0, -(2 ** 70): 1}, id="negative-int-keys"),
    pytest.param(pickle.dumps({range(3, 0, -1), range(2 ** 70, 0, -(2 ** 69))}, 4), {range(3, 0, -1), range(2 ** 70, 0, -(2 ** 69))},
                 id="ranges-counting-down"),
    # a key set again is no new key of its hash, the same object or an equal one
    pytest.param(b"\x80\x04}(" + b"K\x01N" * 20000 + b"u.", {1: None}, id="one-key-20000-times"),
    pytest.param(b"\x80\x04}(" + (b"\x8a\x09" + (2 ** 64).to_bytes(9, "little") + b"N") * 20000 + b"u.", {2 ** 64: None},
                 id="equal-keys-20000-times"),
    # the decoder's own tables grow as they fill
    *[pytest.param(b"\x80\x04(" + b"}K\x01Ns" * n + b"l.", [{1: None} for _ in range(n)], id="%d-one-key-dicts" % n) for n in (17, 100, 10000)],
    # a dict given its own key object again takes the new value
    pytest.param(b"\x80\x04}(K\x01K\x01K\x01K\x02u.", {1: 2}, id="same-key-object-set-again"),
    pytest.param(b"\x80\x04}(X\x01\x00\x00\x00a\x94K\x01h\x00K\x02u.", {"a": 2}, id="same-str-key-from-the-memo"),
    # float texts are held to the int texts' length
    pytest.param(b"F0." + b"0" * 4297 + b"1\n.", 0.0, id="longest-float-text"),
    pytest.param(b"F0." + b"0" * 4298 + b"1\n.", Refused("a float text of 4301 characters is refused"), id="float-text-a-digit-longer"),
    # a dict or set is filled only on the stack where it was made, as pickle
    # fills it; a list from the memo takes items as pickle gives them
    pytest.param(b"\x80\x04}\x940h\x00K\x01Ns.", Refused("SETITEM on a dict that is not on the stack where it was made"),
                 id="setitem-into-a-dict-from-the-memo"),
    pytest.param(b"\x80\x04}\x940h\x00(K\x01Nu.", Refused("SETITEMS on a dict that is not on the stack where it was made"),
                 id="setitems-into-a-dict-from-the-memo"),
    pytest.param(b"\x80\x04\x8f\x940h\x00(K\x01\x90.", Refused("ADDITEMS on a set that is not on the stack where it was made"),
                 id="additems-into-a-set-from-the-memo"),
    pytest.param(b"\x80\x04}2K\x01Ns0.", Refused("SETITEM on a dict that is not on the stack where it was made"), id="setitem-into-a-dup"),
    pytest.param(b"\x80\x04\x8f2(K\x01\x900.", Refused("ADDITEMS on a set that is not on the stack where it was made"),
                 id="additems-into-a-dup"),
    pytest.param(b"\x80\x04ccollections\nOrderedDict\n)R\x940h\x00(K\x01Nu.",
                 Refused("SETITEMS on a dict that is not on the stack where it was made"), id="setitems-into-an-ordered-dict-from-the-memo"),
    pytest.param(b"\x80\x04]\x940h\x00K\x01a0h\x00(K\x02K\x03e0h\x00.", [1, 2, 3], id="appends-into-a-list-from-the-memo"),
    pytest.param(b"(K\x01K\x02dK\x03K\x04s.", {1: 2, 3: 4}, id="setitem-where-dict-made-it"),
    pytest.param(b"\x80\x04cbuiltins\nset\n]K\x01a\x85R(K\x02\x90.", {1, 2}, id="additems-where-set-made-it"),
    pytest.param(b"\x80\x04ccollections\nOrderedDict\n)\x81(K\x01Nu.", OrderedDict([(1, None)]), id="setitems-where-newobj-made-it"),
    # numpy's dtype class in a dtype's place: only the answer's own dtype calls make one
    pytest.param(b"\x80\x04cnumpy.core.multiarray\nscalar\ncnumpy\ndtype\nC\x08" + bytes(8) + b"\x86R.",
                 Refused("numpy scalar refused: its dtype is no numpy dtype made from the answer"), id="dtype-class-as-a-scalars-dtype"),
    # as many dimensions as numpy takes (one more: below)
    pytest.param(forged(np.arange(1.0), (b"K\x01\x85", b"(" + b"K\x01" * 64 + b"t")), np.zeros((1,) * 64), id="64-dimensions"),
    # a scalar's bytes are one item's, no more, no fewer
    pytest.param(forged(np.float64(1.5), (b"C\x08\x00\x00\x00\x00\x00\x00\xf8?", b"C\x07\x00\x00\x00\x00\x00\xf8?")),
                 Refused("numpy scalar refused: its 7 bytes are not one 8-byte item"), id="scalar-of-too-few-bytes"),
    pytest.param(forged(np.float64(1.5), (b"C\x08\x00\x00\x00\x00\x00\x00\xf8?", b"C\x09\x00\x00\x00\x00\x00\x00\x00\xf8?")),
                 Refused("numpy scalar refused: its 9 bytes are not one 8-byte item"), id="scalar-of-too-many-bytes"),
    # MEMOIZE stores at the count of entries set, as pickle does
    pytest.param(b"\x80\x04K\x05q\x00q\x000K\x06\x940h\x00h\x01\x86.", (5, 6), id="put-twice-then-memoize"),
]


@pytest.mark.parametrize("data, expected", LIMITS)
def test_answers_at_each_limit_load_or_are_refused(answer, data, expected):
    if isinstance(expected, Refused):
        with pytest.raises(pickle.UnpicklingError, match=re.escape(expected)):
            answer(data)
    else:
        loaded = answer(data)
        assert type(loaded) is type(expected) and same(loaded, expected)


# An array of more dimensions than numpy takes, from a state and from
# _frombuffer: numpy's own error is the refusal's cause
@pytest.mark.parametrize("data", [
    forged(np.arange(1.0), (b"K\x01\x85", b"(" + b"K\x01" * 65 + b"t")),
    pickle.dumps(Call(FROMBUFFER, pickle.PickleBuffer(bytes(8)), np.dtype("f8"), (1,) * 65, "C"), 5),
], ids=["state", "frombuffer"])
def test_more_dimensions_than_numpy_takes_are_refused_with_numpy_s_error(answer, data):
    with pytest.raises(ValueError) as numpy_s:
        np.empty((1,) * 65)
    with pytest.raises(pickle.UnpicklingError) as caught:
        answer(data)
    cause = caught.value.__cause__
    assert type(cause) is ValueError and str(cause) == str(numpy_s.value)
    assert re.fullmatch(r"(BUILD|REDUCE) at byte \d+ refused: ValueError: " + re.escape(str(cause)), str(caught.value))


def at_the_work_limit(tail, work, over):
    """A dict given one tuple of k zeros as its key m times (k + 1 steps of
    hashing an insert), then `tail`, doing `work` steps: the answer's work is
    its budget, 8 steps a byte plus 65536, and `over` steps more."""
    for k in range(24, 400):
        m, rest = divmod(65536 + 8 * (2 * k + 7 + len(tail)) + over - work, k + 1 - 24)
        if not rest and m > 0:
            data = b"\x80\x04}((" + b"K\x00" * k + b"t\x94N" + b"h\x00N" * (m - 1) + b"u" + tail + b"."
            assert m * (k + 1) + work == 65536 + 8 * len(data) + over
            return data


def twin_frozensets(n):
    """A set given two equal frozensets of ints 1 to n, popped: each built
    hashing n ints (n steps), the first hashed (n + 1), the second hashed
    (n + 1) and compared with the first: 1, and 7 for each item looked up in
    the other, where it finds itself (small ints are shared) and compares
    with nothing."""
    items = b"(" + b"".join(b"K%c" % i for i in range(1, n + 1)) + b"\x91"
    return b"\x8f(" + items + items + b"\x900", 11 * n + 3


def ints_and_floats_of_one_hash():
    """1 + (2**61 - 1) (3 digits) and 1.0: one hash, the one's probe meeting the other once."""
    return b"\x8a\x09" + (1 + (1 << 61) - 1).to_bytes(9, "little") + struct.pack(">cd", b"G", 1.0)


def tuple_and_int_of_one_hash():
    """A set given (j,) and an int of its hash, and its steps: each hashed, and
    CPython's fallback for the compare (each declines the other); j such that
    the int's probe in the set's 8 slots meets the tuple once."""
    for j in range(256):
        h = hash((j,))
        at = h & 7
        if abs(h) < (1 << 61) - 1 and h != -1 and (5 * at + 1 + ((h & (2 ** 64 - 1)) >> 5)) & 7 != at:
            digits = (abs(h).bit_length() + 29) // 30
            return b"\x8f(K" + bytes([j]) + b"\x85" + b"\x8a" + bytes([9]) + h.to_bytes(9, "little", signed=True) + b"\x900", 2 + digits + 3


def body(value):
    """The opcodes of pickle.dumps(value, 4) but its protocol, frame and STOP."""
    data = pickle.dumps(value, 4)
    assert data[2] == pickle.FRAME[0] and pickle.GET not in data and pickle.BINGET not in data
    return data[11:-1]


def twins(value, steps):
    """A set given two equal values of `value`'s opcodes, made apart, popped,
    and the steps it takes: each hashed, the second compared with the first,
    which both sides pay."""
    return b"\x8f(" + value * 2 + b"\x900", steps


# (tail, its steps): a tail of no work, one int hashed, one dtype hashed, and
# twins of each kind, at the prices the decoder charges for them
TAILS = {
    "no-work": (b"C\x03abc0", 0), "one-int": (b"\x8f(K\x00\x900", 1),
    "one-dtype": (b"\x8f(" + body(np.dtype("f8")) + b"\x900", 8),
    "int-twins": twins(b"\x8a\x09" + (2 ** 70).to_bytes(9, "little"), 3 + 3 + 3 + 3),
    "float-twins": twins(struct.pack(">cd", b"G", 1.5), 2 + 2 + 2 + 2),
    "complex-twins": twins(b"cbuiltins\ncomplex\n" + struct.pack(">cdcd", b"G", 1.0, b"G", 2.0) + b"\x86R", 3 + 3 + 4 + 4),
    "str-twins": twins(b"X\x40\x00\x00\x00" + b"s" * 64, (1 + 64 // 16) * 2 + (2 + 64 // 32) * 2),
    "bytes-twins": twins(b"C\x40" + b"b" * 64, (1 + 64 // 16) * 2 + (2 + 64 // 32) * 2),
    # item by item: the shared small ints compare by identity alone
    "tuple-twins": twins(b"K\x01K\x02\x86", (1 + 1 + 1) * 2 + 1 + 1 + 1),
    "big-int-tuple-twins": twins(b"\x8a\x09" + (2 ** 70).to_bytes(9, "little") + b"\x85", (1 + 3) * 2 + 1 + 1 + 3 + 3),
    # range(1, 2, 1): its length (3 digits) paid as it is made
    "range-twins": twins(b"cbuiltins\nrange\nK\x01K\x02K\x01\x87R", 3 * 2 + (6 + 3) * 2 + (1 + 3) * 2),
    "dtype-twins": twins(body(np.dtype("f8")), 8 + 8 + 180 + 180),
    # numpy's compare is not told here: CPython's own add decides, hashing the key again
    "numpy-scalar-twins": twins(body(np.float64(1.5)), 4 + 4 + 384 + 384 + 4),
    "twin-frozensets": twin_frozensets(10),
    # numbers of two kinds: both parts; kinds that decline each other: CPython's fallback
    "int-and-float": (b"\x8f(" + ints_and_floats_of_one_hash() + b"\x900", 3 + 2 + 3 + 2),
    "tuple-and-int": tuple_and_int_of_one_hash(),
}


@pytest.mark.parametrize("over", [0, 1], ids=["at-the-limit", "a-step-past"])
@pytest.mark.parametrize("tail", TAILS)
def test_the_work_limit_sits_at_its_rate(answer, tail, over):
    data = at_the_work_limit(*TAILS[tail], over)
    if over:
        with pytest.raises(pickle.UnpicklingError, match=r"passes its limit of %d steps \(8 a byte and 65536\)" % (65536 + 8 * len(data))):
            answer(data)
    else:
        assert answer(data) == pickle.loads(data)


def test_dtypes_are_made_anew_as_pickle_makes_them(answer):
    data = pickle.dumps([np.dtype("i2"), np.int16(3), np.dtype(">f8")], 4)
    ours, theirs = answer(data), pickle.loads(data)
    assert ours == theirs and ours[0] is not ours[1].dtype and ours[0] is not np.dtype("i2")
    assert pickle.dumps(ours, 4) == pickle.dumps(theirs, 4)


def test_loading_keeps_no_reference(answer):
    shared = [True, False, None, 1, ()]
    data = pickle.dumps([{1: True, (): None}, {True, False}, frozenset({1, ()}), np.arange(3)], 4)
    popped = b"\x80\x04\x88\x89N)K\x01\x940000."
    answer(data), answer(popped)
    gc.collect()  # others' garbage, freed in the loop, would lower the counts
    counts = [sys.getrefcount(o) for o in shared]
    for _ in range(1000):
        answer(data), answer(popped)
    gc.collect()
    assert [sys.getrefcount(o) for o in shared] == counts
    array, dtype, scalar = answer(pickle.dumps([np.arange(3.0), np.dtype("f4"), np.float32(2)], 4))
    gone = weakref.ref(array)
    del array
    assert gone() is None
    assert sys.getrefcount(dtype) == sys.getrefcount(pickle.loads(pickle.dumps(np.dtype("f4"), 4))) and scalar == 2


class Interrupted(Exception):
    pass


def heard_at_once(load):
    """Calls load() with SIGINT already pending and no Python code between to
    hear it: only a look for signals inside the decoder does. The exception
    that ended the load (the handler's own is Interrupted), or None where it
    ended without one, the signal heard only after it."""
    seen = []
    steps = [functools.partial(os.kill, os.getpid(), signal.SIGINT), load, functools.partial(seen.append, "loaded")]

    def interrupted(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGINT, interrupted)
    try:
        list(map(operator.methodcaller("__call__"), steps))
    except (Interrupted, ValueError) as e:
        return None if seen else e
    finally:
        signal.signal(signal.SIGINT, previous)
    return None


def self_test_module():
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "native"))
    import tesk_selftest  # as test_core imports it: a module loads under one name only
    return tesk_selftest


# One opcode working on 3000 items, after fewer opcodes than the decoder reads
# between looks for a signal: only a look among the items hears it. Freeing
# the memo ticks as it goes too: 2100 memo entries are 2100 opcodes before it.
MANY_ITEMS = {
    "frozenset": b"\x80\x04(" + b"K\x01" * 3000 + b"\x91.",
    "set-items": b"\x80\x04\x8f(" + b"K\x01" * 3000 + b"\x90.",
    "set-call": b"\x80\x04cbuiltins\nset\n](" + b"K\x01" * 3000 + b"e\x85R.",
    "dict-items": b"\x80\x04}(" + b"K\x01N" * 1500 + b"u.",
    "list-items": b"\x80\x04](" + b"K\x01" * 3000 + b"e.",
    "tuple": b"\x80\x04(" + b"K\x01" * 3000 + b"t.",
    "list": b"\x80\x04(" + b"K\x01" * 3000 + b"l.",
    "pop-mark": b"\x80\x04(" + b"K\x01" * 3000 + b"1N.",
    "memo-freed": b"\x80\x04K\x01" + b"\x94" * 2100 + b".",
}


@pytest.mark.parametrize("data", MANY_ITEMS.values(), ids=MANY_ITEMS.keys())
def test_ctrl_c_is_heard_inside_an_opcode_of_many_items(data):
    load = functools.partial(self_test_module().load_answer, data)
    assert load() == pickle.loads(data)
    assert isinstance(heard_at_once(load), Interrupted)


# Mutated real answers: truncated, bytes flipped, length fields inflated. Each
# must load as pickle loads it or fail with a clean error; lines it prints
# name the answers that did neither.
FUZZ = """
    import pickle, pickletools, random, struct
    from collections import OrderedDict
    import numpy as np
    import src.zeltaremote as zeltaremote

    class Root:
        answer = None
        def adcwrite(self, name):
            return self.answer

    class Connection:
        root = Root()

    zeltaremote.rpyc_connect = lambda **kwargs: Connection()
    remote = zeltaremote.ZeltaRemote("h")
    nested = [1]
    nested.append(nested)
    values = [
        np.arange(64.0), np.asfortranarray(np.arange(6, dtype=">i2").reshape(2, 3)), np.arange(9.0)[::2],
        np.array(1 + 2j), np.float32(1.5), np.bool_(False), np.zeros(0, dtype=np.uint8),
        {"mode": "avg_mode", "windows": [(0, 1000)], "scale": 0.5, "raw": b"\\x00\\x01", "set": {1, 2}},
        [OrderedDict([("a", bytearray(b"xy"))]), frozenset({3}), 2 ** 80, -1.5, None, True, range(4), nested],
    ]
    answers = [pickle.dumps(v, p) for v in values for p in (3, 4, 5)] + [pickle.dumps(values[-2], p) for p in (0, 2)]
    WIDTH = {"SHORT_BINUNICODE": 1, "BINUNICODE": 4, "BINUNICODE8": 8, "SHORT_BINBYTES": 1, "BINBYTES": 4,
             "BINBYTES8": 8, "BYTEARRAY8": 8, "FRAME": 8, "LONG1": 1, "LONG4": 4}
    CLEAN = (pickle.UnpicklingError, EOFError, ValueError, TypeError, OverflowError)

    def mutations(data, rng):
        for end in range(len(data)):
            yield data[:end]
        for _ in range(400):
            b = bytearray(data)
            for _ in range(rng.choice((1, 1, 2, 3))):
                b[rng.randrange(len(b))] = rng.randrange(256)
            yield bytes(b)
        for op, arg, pos in pickletools.genops(data):
            width = WIDTH.get(op.name)
            for size in (width and (2 ** (8 * width) - 1, 2 ** (8 * width - 1), len(data) - pos + 1, 3 << 30)) or ():
                if size < 2 ** (8 * width):
                    yield data[:pos + 1] + size.to_bytes(width, "little") + data[pos + 1 + width:]

    def same(a, b):
        return pickle.dumps(a, 5) == pickle.dumps(b, 5)

    rng = random.Random(17)
    counts = {"loaded": 0, "refused": 0}
    for data in answers:
        for bad in mutations(data, rng):
            Root.answer = bad
            try:
                loaded = remote.adcwrite("x")
            except CLEAN:
                counts["refused"] += 1
                continue
            except Exception as e:
                print("unclean", type(e).__name__, e, bad)
                continue
            counts["loaded"] += 1
            try:
                expected = pickle.loads(bad)   # safe: the loader checked what numpy gets
            except Exception:
                continue
            if not same(loaded, expected):
                print("unequal", bad)
    print(counts["loaded"] > 100 and counts["refused"] > 1000, counts)
"""


def test_mutated_real_answers_load_as_pickle_does_or_fail_cleanly():
    p = run_python(FUZZ)
    assert p.returncode == 0, p.stderr
    *problems, summary = p.stdout.splitlines()
    assert problems == [] and summary.startswith("True"), p.stdout


def test_module_body_runs_once_and_needs_rpyc6_connect():
    p = run_python("""
        import importlib, sys
        import src.zeltaremote
        del sys.modules["src.zeltaremote"]
        try:
            importlib.import_module("src.zeltaremote")
        except RuntimeError as e:
            print(e)
    """)
    assert (p.returncode, p.stdout) == (
        0, "Module 'zeltaremote' has already been imported. Re-initialisation is not supported.\n"), p.stderr
    p = run_python("""
        import sys, types
        sys.modules["src.rpyc6"] = types.ModuleType("src.rpyc6")
        try:
            import src.zeltaremote
        except ImportError as e:
            print("ImportError", "src.zeltaremote" in sys.modules)
    """)
    assert p.stdout == "ImportError False\n", p.stderr


def test_demo_drives_the_service_end_to_end(capsys):
    from tools.demo_remote import main
    assert main() == 0
    out = capsys.readouterr().out
    assert "adcwrite('forbidden') refused: global 'tools.device_service.forbidden_marker' is forbidden" in out
    assert "idelay('query'):  100% [" + "=" * 50 + ">]" in out
    assert "jump table (OrderedDict): [('sine', {'wave': 'sine', 'cycles': 2.5}), ('pause', {'idle': 100})," in out
