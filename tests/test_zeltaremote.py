"""The remote client against a real RPyC ThreadedServer on loopback (the device
service of tools/device_service.py), and its connection settings and
argument passing with a recorder in place of rpyc_connect."""
import pickle
import subprocess
import sys
import textwrap
import threading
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
        np.dtype([("i", "<i2"), ("q", "<i2")]),
        np.array([("a", 1.0)], dtype=[("name", "U4"), ("v", "f8")]),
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

    def test_the_services_forbidden_answer_is_refused_without_running(self, remote):
        with pytest.raises(pickle.UnpicklingError, match="forbidden_marker"):
            remote.adcwrite("forbidden")
        assert not LOADED_FORBIDDEN.is_set()

    @pytest.mark.parametrize("answer, error", [(5, TypeError), ("text", TypeError), (b"", EOFError)])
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


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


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


# Answers that name only allowed numpy globals but would have numpy read raw
# bytes as object pointers, or that crash numpy outright.
DTYPE_V8 = b"\x80\x04cnumpy\ndtype\n(X\x02\x00\x00\x00V8\x89\x88tR"
FORGED_NUMPY = [
    # a state tuple numpy's dtype.__setstate__ misreads
    (b"\x80\x04cnumpy\ndtype\n(X\x02\x00\x00\x00i2\x89\x88tR(K\x03X\x01\x00\x00\x00<NJ\xff\xff\xff\xff"
     b"J\xff\xff\xff\xffK\x00tb.", "UnpicklingError"),
    # an object field whose flags say the array holds raw bytes, then such an array
    (DTYPE_V8 + b"(K\x03X\x01\x00\x00\x00|NX\x01\x00\x00\x00o\x85}X\x01\x00\x00\x00o(cnumpy\ndtype\n"
     b"(X\x02\x00\x00\x00O8\x89\x88tR(K\x03X\x01\x00\x00\x00|NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK?tbK\x00t"
     b"sK\x08K\x01K\x10tbp0\n0cnumpy.core.multiarray\n_reconstruct\n(cnumpy\nndarray\nK\x00\x85C\x01btR"
     b"(K\x01K\x01\x85g0\n\x89C\x08AAAAAAAAtb.", "UnpicklingError"),
    # a dtype an array of raw bytes uses, given an object field afterwards
    (DTYPE_V8 + b"(K\x03X\x01\x00\x00\x00|NNNK\x08K\x01K\x00tbp0\n0cnumpy.core.multiarray\n_reconstruct\n"
     b"(cnumpy\nndarray\nK\x00\x85C\x01btR(K\x01K\x01\x85g0\n\x89C\x08AAAAAAAAtbp1\n0g0\n"
     b"(K\x03X\x01\x00\x00\x00|NX\x01\x00\x00\x00o\x85}X\x01\x00\x00\x00o(cnumpy\ndtype\n"
     b"(X\x02\x00\x00\x00O8\x89\x88tR(K\x03X\x01\x00\x00\x00|NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK?tbK\x00t"
     b"sK\x08K\x01K\x1btb0g1\n.", "UnpicklingError"),
    # ndarray called on a buffer with an object dtype
    (b"cnumpy\nndarray\n((I1\ntS'O'\nC\x08AAAAAAAAtR.", "TypeError"),
    (b"\x80\x04cnumpy\nndarray\n(K\x01\x85X\x01\x00\x00\x00OC\x08AAAAAAAAt\x81.", "TypeError"),
]


@pytest.mark.parametrize("answer, error", FORGED_NUMPY)
def test_forged_numpy_answers_are_refused_without_crashing(answer, error):
    p = run_python("""
        import sys
        from src.zeltaremote import RemoteDriver
        from src.infrastructure import config
        from tools.device_service import DeviceService, serve
        service = DeviceService()
        service.answers["forged"] = %r
        server = serve(service, config.GetNetifIP())
        try:
            print(repr(RemoteDriver(server.host, server.port).adcwrite("forged")))
        except Exception as e:
            print(type(e).__name__)
        server.close()
    """ % answer)
    assert (p.returncode, p.stdout) == (0, error + "\n"), p.stderr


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
