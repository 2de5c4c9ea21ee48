"""DeviceBase: configuration, generation defaults, logger, transport choice,
and sending and receiving through the transport, against the board emulator
on loopback (UDP) and a veth pair (raw frames)."""
import logging
import os
import socket
import subprocess
import sys
import uuid

import pytest

from src.infrastructure import devicebase, winsocket as winsocket_module
from src.infrastructure.datagramsocket import DatagramSocket
from src.infrastructure.devicebase import DeviceBase
from src.infrastructure.rpcsocket import RPCSocket
from src.infrastructure.winsocket import winsocket
from tools.testnet import ip

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
READBACK = bytes([0, 0, 0, 1]) + bytes(54)


def board_name():
    # a fresh name gives a fresh logger
    return "B-" + uuid.uuid4().hex[:8]


def table(name, version="v9", socket_type="datagramsocket", top=None, **board):
    entry = {"mac": "02:00:00:00:00:01", "ip": ip(2), "port": 0, "socket_type": socket_type}
    entry.update(board)
    t = {"version": version, "netif": "lo", "netif_ip": ip(1), "boards": {name: entry}}
    t.update(top or {})
    return t


class Recorder:
    """A transport that records what the handle asks of it."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs, self.calls = args, kwargs, []
        self.answer = None

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.answer
        return call


@pytest.fixture
def recorded(monkeypatch):
    """winsocket replaced by a Recorder class, so the call shape shows."""
    monkeypatch.setattr(winsocket_module, "winsocket", Recorder)
    return Recorder


class TestConstruction:
    def test_v9_builds_a_datagram_transport_whatever_the_kind(self, board_table):
        name = board_name()
        board_table(table(name, socket_type="rpcsocket", port=0))
        d = DeviceBase(name)
        assert type(d.get_sock()) is DatagramSocket and d.get_sock() is d._sock
        assert (d.host_mac, d.src_mac_v9, d.netif, d.netif_ip, d.dst, d.port) == (
            "02:00:00:00:00:01", b"\x02\x00\x00\x00\x00\x01", "lo", ip(1), ip(2), 0)
        assert d.get_sock().ip == ip(2) and d.socket_type == "rpcsocket"
        assert list(vars(d))[:8] == ["host", "version", "n_channels", "srate", "clock", "logger", "delay", "socket_type"]

    @pytest.mark.parametrize("kind, present, absent", [
        ("datagramsocket", ["netif_ip", "dst", "port"], ["host_mac", "src_mac_v9", "netif"]),
        ("rpcsocket", ["netif", "dst"], ["host_mac", "src_mac_v9", "netif_ip", "port"]),
    ])
    def test_attributes_exist_only_on_their_path(self, board_table, kind, present, absent):
        name = board_name()
        board_table(table(name, version="v8", socket_type=kind))
        d = DeviceBase(name)
        assert type(d.get_sock()) is (DatagramSocket if kind == "datagramsocket" else RPCSocket)
        for attr in present:
            getattr(d, attr)
        for attr in absent:
            with pytest.raises(AttributeError):
                getattr(d, attr)

    def test_rpcsocket_gets_mac_bytes_interface_and_every_option(self, board_table):
        name = board_name()
        board_table(table(name, version="v7", socket_type="rpcsocket"))
        d = DeviceBase(name, timeout=7, netif="ignored")
        s = d.get_sock()
        assert (s.dst, s.netif, s.timeout, s.logger) == (b"\x02\x00\x00\x00\x00\x01", "lo", 7, d.logger)

    def test_v7_datagram_path_binds_the_boards_own_address(self, board_table):
        name = board_name()
        board_table(table(name, version="v7", top={"netif_ip": "10.255.0.1"}, netif_ip=ip(1)))
        d = DeviceBase(name)
        assert d.netif_ip == ip(1)
        assert d.get_sock()._DatagramSocket__sendsock.getsockname()[0] == ip(1)

    @pytest.mark.parametrize("version, channels, srate, expected", [
        ("v5", 0, None, (8, 6.08e9, 32 / 6.08e9)),
        ("v7", 0, None, (4, 2e9, 4e-9)),
        ("v8", 2, 1e9, (2, 1e9, 8e-9)),
        ("v3", None, 0, (4, 2e9, 4e-9)),
    ])
    def test_generation_defaults(self, board_table, version, channels, srate, expected):
        name = board_name()
        board_table(table(name, version=version, channels=channels, samplerate=srate, netif_ip=ip(1)))
        d = DeviceBase(name)
        assert (d.n_channels, d.srate, d.clock) == expected and type(d.srate) is float

    @pytest.mark.parametrize("configured, stored", [(0, 0), (None, 0), (12, 12)])
    def test_delay(self, board_table, configured, stored):
        name = board_name()
        board_table(table(name, delay=configured))
        assert DeviceBase(name).delay == stored

    @pytest.mark.parametrize("version, kind, top, board, options, message", [
        ("v9", "datagramsocket", {}, {"mac": None}, {}, "无法识别的设备名：{name}"),
        ("v8", "rpcsocket", {}, {"mac": None}, {}, "无法识别的设备名：{name}"),
        ("v7", "framesocket", {}, {"mac": None}, {}, "无法识别的设备名：{name}"),
        ("v9", "datagramsocket", {"netif": None}, {}, {}, "需要配置网络接口mac地址"),
        ("v9", "datagramsocket", {"netif_ip": None}, {}, {}, "需要配置本地网络接口ip地址"),
        ("v8", "datagramsocket", {"netif_ip": None}, {}, {}, "需要配置本地网络接口ip地址"),
        ("v7", "datagramsocket", {}, {}, {}, "需要配置本地网络接口ip地址"),   # v7 asks the board entry only
        ("v8", "rpcsocket", {"netif": None}, {}, {}, "需要配置网络接口mac地址"),
        ("v7", "framesocket", {"netif": None}, {"netif": ""}, {}, "需要配置网络接口mac地址"),
    ])
    def test_configuration_errors(self, board_table, recorded, version, kind, top, board, options, message):
        name = board_name()
        board_table(table(name, version=version, socket_type=kind, top=top, **board))
        with pytest.raises(ValueError) as e:
            DeviceBase(name, **options)
        assert str(e.value) == message.format(name=name)

    @pytest.mark.parametrize("version, kind, top, options, attr, value", [
        ("v9", "datagramsocket", {"netif": None}, {"netif": "eth7"}, "netif", "eth7"),
        ("v9", "datagramsocket", {"netif": ""}, {"netif": "eth7"}, "netif", ""),   # only None falls back
        ("v8", "rpcsocket", {"netif": None}, {"netif": None}, "netif", None),
        ("v9", "datagramsocket", {"netif_ip": None}, {"netif_ip": ip(1)}, "netif_ip", ip(1)),
    ])
    def test_options_fill_what_the_configuration_lacks(self, board_table, version, kind, top, options, attr, value):
        name = board_name()
        board_table(table(name, version=version, socket_type=kind, top=top))
        assert getattr(DeviceBase(name, **options), attr) == value

    @pytest.mark.parametrize("version, board_if, default_if, expected", [
        ("v8", None, "eth1", None),          # v8: the board's entry alone, unchecked
        ("v5", "", None, None),              # v5: falls to the default, unchecked
        ("v7", "", "eth1", "eth1"),          # an empty answer falls to the default
        ("v7", "eth2", "eth1", "eth2"),
    ])
    def test_raw_path_interface(self, board_table, recorded, version, board_if, default_if, expected):
        name = board_name()
        board_table(table(name, version=version, socket_type=None, netif=board_if, top={"netif": default_if}))
        d = DeviceBase(name, timeout=1)
        s = d.get_sock()
        assert d.netif == expected and d.host_mac == "02:00:00:00:00:01"
        assert s.args == (b"\x02\x00\x00\x00\x00\x01", expected)
        assert s.kwargs == {"host_mac": "02:00:00:00:00:01", "timeout": 1, "logger": d.logger}
        assert s.calls == [("run", (), {})]

    def test_raw_path_option_host_mac_is_a_repeated_keyword(self, board_table):
        name = board_name()
        board_table(table(name, version="v7", socket_type="framesocket"))
        with pytest.raises(TypeError, match="got multiple values for keyword argument 'host_mac'"):
            DeviceBase(name, host_mac="02:00:00:00:00:09")

    def test_raw_path_end_to_end_over_veth(self, board_table, veth):
        name = board_name()
        board_table(table(name, version="v7", socket_type="framesocket", mac=veth.board_mac,
                          top={"netif": veth.host_if}))
        with socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3)) as board:
            board.bind((veth.board_if, 0))
            board.settimeout(1)
            d = DeviceBase(name, netif=veth.host_if)   # the interface arrives twice: positionally and as option
            assert type(d.get_sock()) is winsocket and d.get_sock().netif == veth.host_if
            d.send(READBACK)
            frame = board.recv(4096)
            host, brd = bytes.fromhex(veth.host_mac.replace(":", "")), bytes.fromhex(veth.board_mac.replace(":", ""))
            assert frame == brd + host + b"\x00\x3a" + READBACK
            board.send(host + brd + b"\x00\x46" + bytes(range(70)))
            assert d.recv(70, 1) == bytes(range(70))
            d.close()

    def test_configuration_is_looked_up_when_a_handle_is_built(self, board_table, monkeypatch):
        name = board_name()
        board_table(table(name))
        monkeypatch.setattr(devicebase, "QueryZeltaVersion", lambda: "v5")
        monkeypatch.setattr(devicebase, "QueryHostSamplerate", lambda host: 4e9)
        d = DeviceBase(name)
        assert (d.version, d.srate, d.clock) == ("v5", 4e9, 32 / 4e9)


class TestLogger:
    def test_own_logger_is_created_and_handed_to_the_transport_options(self, board_table, recorded):
        name = board_name()
        board_table(table(name, version="v7", socket_type=None))
        options = {"log_level": "INFO"}
        d = DeviceBase(name, **options)
        assert d.logger.name == name and d.logger.level == logging.INFO
        assert d.get_sock().kwargs["logger"] is d.logger and options == {"log_level": "INFO"}

    def test_second_handle_of_a_name_reuses_the_logger_and_warns(self, board_table, logs):
        name = board_name()
        board_table(table(name))
        first = DeviceBase(name)
        second = DeviceBase(name, log_level="WARNING")
        assert second.logger is first.logger
        assert [r.getMessage() for r in logs.records if r.name == name] == ["Logger for %s already exists" % name]

    def test_logger_option_is_used_unchanged(self, board_table, monkeypatch, logs):
        name = board_name()
        board_table(table(name))
        mine = logging.getLogger("mine-" + name)
        monkeypatch.setattr(devicebase, "getLogger", lambda **kw: pytest.fail("getLogger called"))
        assert DeviceBase(name, logger=mine).logger is mine
        assert not logs.records

    @pytest.mark.parametrize("answer, error, message", [
        (lambda name: (False, logging.getLogger("nohandlers-" + name)), ValueError, "Problem creating logger for {}"),
        (lambda name: (True, None, 1), ValueError, "too many values to unpack (expected 2)"),
        (lambda name: 5, TypeError, "cannot unpack non-iterable int object"),
    ])
    def test_bad_logger_answers(self, board_table, monkeypatch, answer, error, message):
        name = board_name()
        board_table(table(name))
        monkeypatch.setattr(devicebase, "getLogger", lambda name, log_level: answer(name))
        with pytest.raises(error) as e:
            DeviceBase(name)
        assert str(e.value) == message.format(name)

    @pytest.mark.parametrize("given, level, shown", [(None, 10, "DEBUG"), ("warn", 30, "WARN"), ("Critical", 50, "CRITICAL")])
    def test_set_log_level(self, board_table, logs, given, level, shown):
        name = board_name()
        board_table(table(name))
        d = DeviceBase(name, log_level="INFO")
        assert (d.setLogLevel() if given is None else d.setLogLevel(given)) is True
        assert d.logger.level == level
        lines = [r.getMessage() for r in logs.records if r.name == name]
        assert lines == (["Log level successfully updated to: " + shown] if level <= logging.INFO else [])

    def test_set_log_level_refuses_other_names(self, board_table):
        name = board_name()
        board_table(table(name))
        d = DeviceBase(name, log_level="ERROR")
        with pytest.raises(ValueError) as e:
            d.setLogLevel("Verbose")
        assert str(e.value) == "Invalid Log Level: Verbose" and d.logger.level == logging.ERROR
        with pytest.raises(ValueError):
            d.setLogLevel("raiseExceptions")   # an attribute of logging, but no level


def recording_transport(handle):
    handle.get_sock().close()
    handle._sock = Recorder()
    return handle._sock


@pytest.fixture
def awg1(board_table, emulator):
    """A handle for the emulated board, whose transport binds an ephemeral port."""
    name = board_name()
    board_table(table(name))
    d = DeviceBase(name)
    yield d
    d.close()


class TestSendAndReceive:
    def test_readback_round_trip(self, awg1, emulator):
        awg1.send(READBACK)
        reply = awg1.recv(70, 1)
        assert len(reply) == 70 and reply[34:38] == socket.inet_aton(ip(2))[::-1]
        assert emulator.received[0][0] == READBACK

    def test_test_sends_hello_world(self, awg1, emulator):
        awg1.test()
        assert emulator.wait_received(1)[0][0] == b"hello, world!"

    @pytest.mark.parametrize("method", ["send", "blindsend"])
    @pytest.mark.parametrize("payload", [bytearray(READBACK), type("B", (bytes,), {})(READBACK), "text", None])
    def test_payload_must_be_exactly_bytes(self, awg1, emulator, method, payload):
        with pytest.raises(AssertionError) as e:
            getattr(awg1, method)(payload)
        assert type(e.value.args[0]) is TypeError and str(e.value) == "payload需要为bytes类型"
        awg1.blindsend(b"after")
        assert emulator.wait_received(1)[0][0] == b"after"

    def test_send_failure_is_logged_and_swallowed_blindsend_raises(self, awg1, logs):
        awg1.close()
        awg1.open()     # reopens nothing
        assert awg1.send(READBACK, 5, timeout=1) is None
        errors = [r for r in logs.records if r.levelno == logging.ERROR]
        assert [r.getMessage() for r in errors] == [
            "Send packet to board-%s failed, because of [Errno 9] Bad file descriptor" % awg1.host]
        with pytest.raises(OSError):
            awg1.blindsend(READBACK)
        with pytest.raises(OSError):
            awg1.recv(70, 0.1)

    def test_forwarding_to_the_transport(self, awg1):
        t = recording_transport(awg1)
        t.answer = [["a"], 1]
        awg1.recv(70)
        assert awg1.recv_batch(70, 2) == (["a"], 1)
        assert awg1.recv_send_up(b"x", 70, 2, total=4) == (["a"], 1)
        awg1.send(b"p", 1, k=2)
        assert t.calls == [("recv_by_type", (70, 3), {}), ("recv_batch_by_type", (70, 2, 3), {}),
                           ("recv_send", (), {"payload": b"x", "type_len": 70, "batch_size": 2, "timeout": 3,
                                              "total": 4}),
                           ("send", (b"p", 1), {"k": 2})]
        t.answer = [1, 2, 3]
        with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
            awg1.recv_batch(70, 2)

    def test_recv_send_up_needs_an_rpc_transport(self, awg1):
        with pytest.raises(AttributeError):
            awg1.recv_send_up(b"x", 70, 1)

    def test_with_block_swallows_and_hands_the_exception_to_the_transport(self, awg1):
        t = recording_transport(awg1)
        with awg1 as same:
            assert same is awg1
            raise RuntimeError("inside")
        name, (exc_type, exc, tb), _ = t.calls[0]
        assert (name, exc_type, str(exc), tb is not None) == ("__exit__", RuntimeError, "inside", True)


class TestModule:
    def test_names_bound_at_load(self):
        from src.infrastructure import config, netif
        assert (devicebase.LEGECY_BASE, devicebase.RFSOC_BASE, devicebase.logging) == (8, 32, logging)
        for name in ("GetNetif", "QueryHostMac", "QueryHostDelay", "QueryHostIp", "GetNetifIP", "QueryHostPort",
                     "QueryHostSocketType", "QueryZeltaVersion", "QueryHostNetIfaceIP", "QueryHostNetIface",
                     "QueryHostChannels", "QueryHostSamplerate"):
            assert getattr(devicebase, name) is getattr(config, name)
        assert devicebase.Mac2Byte is netif.Mac2Byte

    def test_documentation(self):
        assert devicebase.__doc__ == "\n所有板卡的通信驱动的基类\n"
        assert DeviceBase.__doc__ == "\n    一块FPGA板卡设备，可在其上运行zelta通信控制\n    "
        assert DeviceBase.__init__.__doc__ == "\n        初始化driver对象\n\n        :param host: 板卡名\n        "
        assert DeviceBase.send.__doc__ == DeviceBase.blindsend.__doc__
        assert "Level      | Numeric Value" in DeviceBase.setLogLevel.__doc__
        assert DeviceBase.get_sock.__doc__ is None

    def test_assertion_vanishes_under_python_O(self):
        # under -O the payload check is gone and the bytearray reaches the board
        code = """
from src.infrastructure.devicebase import DeviceBase
from src.infrastructure import config
from tools.emulator import BoardEmulator
with BoardEmulator(config.QueryHostIp("AWG1")) as board:
    d = DeviceBase("AWG1")
    d.send(bytearray(b"no check"))
    print(board.wait_received(1)[0][0])
"""
        out = subprocess.run([sys.executable, "-O", "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "b'no check'"
