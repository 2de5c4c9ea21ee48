"""The pass-through switch over real board handles, the envelope byte for
byte, the MAC conversions, and the raw link Transit on the veth pair."""
import gc
import os
import socket
import struct
import types
import warnings

import pytest

from src.awgdevice import AWGDevice
from src.infrastructure import config, transparent
from src.infrastructure.devicebase import DeviceBase
from src.infrastructure.transparent import MacFromBytes, MacToBytes, Transit, Transparent
from tools.testnet import ip

DST, SRC = b"\x02\x00\x00\x00\x00\x01", b"\x02\x00\x00\x00\x0a\x01"
PORT = "02:00:00:00:00:99"


def board(mac, kind="datagramsocket"):
    return {"mac": mac, "ip": ip(2), "port": 0, "socket_type": kind}


@pytest.fixture
def boards(board_table):
    board_table({"version": "v9", "netif": "lo", "netif_ip": ip(1),
                 "boards": {"P1": board("02:00:00:00:00:01"), "P2": board("02:00:00:00:00:02")},
                 "transparent": {"02:00:00:00:00:01": PORT}})
    handles = [DeviceBase("P1"), DeviceBase("P2")]
    yield handles
    for h in handles:
        h.close()


def open_fds():
    return len(os.listdir("/proc/self/fd"))


class TestSwitch:
    def test_what_counts_as_a_handle(self, boards):
        d1, d2 = boards
        a = AWGDevice("P1")
        assert Transparent(d1).handles == [d1]
        assert Transparent(a).handles == [a.handle]
        assert Transparent([d1, "s", a, [d2]]).handles == [d1, a.handle]
        for nothing in ([], (d1, d2), None, a.handle.get_sock()):
            assert Transparent(nothing).handles == []
        a.handle.close()

    def test_enable_switches_only_boards_with_a_port(self, boards):
        d1, d2 = boards
        t = Transparent(boards)
        assert t.enable() is None
        assert d1.get_sock().transparency is True and not hasattr(d2.get_sock(), "transparency")
        assert t.disable() is None
        assert d1.get_sock().transparency is False and d2.get_sock().transparency is False
        assert t(1, k=2) is None

    def test_with_binds_none_and_lets_exceptions_through_after_clearing(self, boards):
        d1, _ = boards
        with pytest.raises(RuntimeError):
            with Transparent(d1) as t:
                assert t is None and d1.get_sock().transparency is True
                raise RuntimeError("passes")
        assert d1.get_sock().transparency is False

    def test_handle_without_host_mac(self, board_table):
        board_table({"version": "v8", "netif_ip": ip(1), "boards": {"P3": board("02:00:00:00:00:03")}})
        d = DeviceBase("P3")
        with pytest.raises(AttributeError):
            Transparent(d).enable()
        d.close()

    def test_awgdevice_without_handle(self):
        bare = AWGDevice.__new__(AWGDevice)
        with pytest.raises(AttributeError):
            Transparent(bare)


def test_pass_through_on_the_wire(link, board_table):
    board_table({"version": "v7", "netif": link.host_if, "transparent": {"02:00:00:00:0b:01": PORT},
                 "boards": {"R1": {"mac": "02:00:00:00:0B:01", "socket_type": "framesocket"}}})
    d = DeviceBase("R1")
    inner = link.board + link.host + b"\x00\x04" + b"ping"
    with Transparent([d]):
        d.send(b"ping", 7)
        assert link.sniff() == (bytes.fromhex("020000000099") + link.host + b"\x00\x12" + b"ORTA" + bytes(6)
                                + b"\x00\x07" + bytes(8) + inner)
        reply = link.host + link.board + b"\x00\x46" + bytes(range(70))
        link.inject(link.host + b"\x02" * 6 + b"\x00\x54" + b"ORTA" + bytes(16) + reply)
        assert d.recv(70, 1) == bytes(range(70))
    d.send(b"ping", 7)
    assert link.sniff() == inner
    d.close()


class TestPack:
    def test_envelope_layout(self, board_table):
        board_table({"transparent": {"02:00:00:00:00:01": PORT}})
        env = Transparent.pack(DST, SRC, b"0123456789")
        assert env == (bytes.fromhex("020000000099") + SRC + b"\x00\x0a" + b"ORTA\x00\x00\x00\x00" + bytes(4)
                       + bytes(8) + b"0123456789")
        assert Transparent(None).pack(DST, SRC, b"0123456789") == env
        assert Transparent.unpack([env]) == [b"0123456789"]

    @pytest.mark.parametrize("timeout, field", [(0.1, "0001"), (2.5, "0003"), (65535, "ffff"), (-0.5, "0000")])
    def test_time_out_field(self, board_table, timeout, field):
        board_table({"transparent": {"02:00:00:00:00:01": PORT}})
        assert Transparent.pack(DST, SRC, b"x", timeout)[24:26] == bytes.fromhex(field)
        assert Transparent.pack(dst=DST, src=SRC, payload=b"x", timeout=timeout, extra=1)[24:26] == bytes.fromhex(field)

    @pytest.mark.parametrize("port, dest", [("1:2:3:4:5", "010203040500"), ("1:2:3:4:5:6:7", "010203040506")])
    def test_port_is_padded_or_cut_to_six_bytes(self, board_table, port, dest):
        board_table({"transparent": {"02:00:00:00:00:01": port}})
        assert Transparent.pack(DST, SRC, b"x")[:6] == bytes.fromhex(dest)

    @pytest.mark.parametrize("kw, ports, error", [
        ({"dst": bytearray(DST)}, {}, TypeError),
        ({}, {}, TypeError),                                   # no pass-through port
        ({}, {"02:00:00:00:00:01": 7}, TypeError),             # a port that is no text
        ({}, {"02:00:00:00:00:01": "02:zz:00:00:00:99"}, ValueError),
        ({}, {"02:00:00:00:00:01": "02:100:00:00:00:99"}, OverflowError),
        ({"src": "text"}, None, struct.error),
        ({"payload": bytes(65536)}, None, struct.error),
        ({"timeout": 65535.5}, None, OverflowError),
        ({"timeout": "1"}, None, TypeError),
        ({"payload": 5}, None, TypeError),
        ({"payload": "text"}, None, TypeError),
    ])
    def test_errors(self, board_table, kw, ports, error):
        board_table({"transparent": {"02:00:00:00:00:01": PORT} if ports is None else ports})
        args = {"dst": DST, "src": SRC, "payload": b"x", **kw}
        with pytest.raises(error):
            Transparent.pack(**args)

    def test_callbacks_run_before_the_bytes_are_read(self, board_table):
        """A time-out whose rounding changes `src` (and moves its memory) packs
        the changed `src`, as Python would."""
        board_table({"transparent": {"02:00:00:00:00:01": PORT}})
        src = bytearray(SRC)

        class Grows:
            def __ceil__(self):
                src[:6] = b"\xaa" * 6
                src.extend(bytes(1 << 20))
                return 3

        assert Transparent.pack(DST, src, b"x", Grows()) == Transparent.pack(DST, bytes(src), b"x", 3)

    @pytest.mark.parametrize("field, error", [(b"a", ValueError), (b"abc", ValueError), ("ab", TypeError)])
    def test_time_out_field_must_be_two_bytes(self, board_table, field, error):
        board_table({"transparent": {"02:00:00:00:00:01": PORT}})

        class Rounds:
            def __ceil__(self):
                return types.SimpleNamespace(to_bytes=lambda n, order: field)

        with pytest.raises(error):
            Transparent.pack(DST, SRC, b"x", Rounds())

    def test_unpack(self):
        assert Transparent.unpack([bytes(range(40)), bytes(10)]) == [bytes(range(34, 40)), b""]
        with pytest.raises(TypeError):
            Transparent.unpack([5])


class TestMacText:
    @pytest.mark.parametrize("raw, text", [(b"\x00\x0a\xff", "00:0a:ff"), (b"", ""), (DST, "02:00:00:00:00:01")])
    def test_from_bytes(self, raw, text):
        assert MacFromBytes(raw) == text

    @pytest.mark.parametrize("text, raw", [("00:0A:ff", b"\x00\x0a\xff"), ("a:b", b"\x0a\x0b"), (" 1f :0x2", b"\x1f\x02")])
    def test_to_bytes(self, text, raw):
        assert MacToBytes(text) == raw

    @pytest.mark.parametrize("fn, arg, error", [
        (MacFromBytes, bytearray(b"\x00"), TypeError), (MacFromBytes, "00", TypeError),
        (MacToBytes, b"00", TypeError), (MacToBytes, None, TypeError),
        (MacToBytes, "", ValueError), (MacToBytes, "00::01", ValueError), (MacToBytes, "00:", ValueError),
        (MacToBytes, "100:00", OverflowError), (MacToBytes, "-1:00", OverflowError),
    ])
    def test_refusals(self, fn, arg, error):
        with pytest.raises(error):
            fn(arg)


class TestTransit:
    def test_send_and_receive(self, link):
        t = Transit(link.host_if)
        assert t.net_interface == link.host_if
        assert t.send(link.board, link.host, b"") is None and link.sniff(0.2) is None
        t.send(link.board, link.host, b"q" * 46)
        assert link.sniff() == link.board + link.host + b"\x00\x2e" + b"q" * 46
        # its receive socket saw its own frame go out on the host end
        header, pkt_len, payload, addr = t.receive()
        assert (header, pkt_len, payload, addr[0]) == (link.board + link.host, b"\x00\x2e", b"q" * 46, link.host_if)
        frame = link.reply(46, bytes(range(46)))
        assert t.receive()[:3] == (frame[:12], frame[12:14], frame[14:])

    @pytest.mark.parametrize("kind", [bytearray, memoryview, list])
    def test_packet_of_a_socket_like_object(self, link, kind):
        t = Transit(link.host_if)
        frame = link.board + link.host + b"\x00\x02" + b"ok"
        t._Transit__recvsock.close()
        t._Transit__recvsock = types.SimpleNamespace(recvfrom=lambda n: (kind(frame), ("x", 0)), close=lambda: None)
        if kind is list:
            with pytest.raises(TypeError):
                t.receive()
        else:
            assert t.receive() == (frame[:12], b"\x00\x02", b"ok", ("x", 0))

    def test_sockets_are_closed_when_it_goes(self, link):
        gc.collect()
        before = open_fds()
        t = Transit(link.host_if)
        assert open_fds() == before + 2
        with warnings.catch_warnings():
            warnings.simplefilter("error", ResourceWarning)
            del t
            gc.collect()
        assert open_fds() == before

    def test_failed_construction_leaves_no_socket(self, link):
        gc.collect()
        before = open_fds()
        with pytest.raises(OSError):
            Transit("nope0")
        gc.collect()
        assert open_fds() == before


def test_module_names():
    assert transparent.ETH_P_ALL == 3 and transparent.socket is socket
    assert transparent.QueryTransparent is config.QueryTransparent and transparent.AWGDevice is AWGDevice
    assert Transparent.ORTA_FLAG == b"ORTA" + bytes(16) and Transparent.__doc__ is None
    assert [k for k in vars(Transparent) if k not in ("__module__", "__qualname__", "__dict__", "__weakref__", "__doc__")] == [
        "ORTA_FLAG", "__init__", "__call__", "__enter__", "__exit__", "pack", "unpack", "enable", "disable"]
