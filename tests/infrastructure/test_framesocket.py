"""framesocket over a veth pair: the host end veth.host_if, the board end in a
namespace of its own, read and written with a raw socket."""
import os
import socket
import struct
import sys
import subprocess
import time
import types

import pytest

from src.infrastructure import framesocket as framesocket_module
from src.infrastructure.framesocket import framesocket
from src.infrastructure.transparent import Transparent

PORT = "02:00:00:00:00:99"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def fs(link, board_table):
    board_table({"transparent": {"02:00:00:00:0B:01": PORT}})
    f = framesocket(link.board, link.host_if, log_level="DEBUG")
    yield f
    f.close()


def lines(logs):
    return [r.getMessage() for r in logs.records if r.name == "framesocket"]


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def envelope(link, inner, timeout=0, outer_src=b"\x02\x00\x00\x00\x00\x99"):
    """An envelope as the relay terminal sends it to the host."""
    return (link.host + outer_src + struct.pack("!H", len(inner)) + Transparent.ORTA_FLAG[:8] + bytes(2)
            + struct.pack("!H", timeout) + bytes(8) + inner)


class TestConstruction:
    def test_attributes_and_sockets(self, fs, link):
        assert (fs.dst, fs.src, fs.netif, fs.transparency, fs.timeout) == (link.board, link.host, link.host_if, False, 3)
        send, recv = fs._framesocket__sock, fs._framesocket__recvsock
        htons3 = socket.htons(3)
        assert send.getsockname()[:2] == (link.host_if, htons3) and recv.proto == htons3 and send.gettimeout() is None
        assert framesocket.__doc__ == "\n    原始套接字\n    " and isinstance(fs, framesocket_module.BaseSocket)

    def test_unknown_interface(self, link):
        before = open_fds()
        with pytest.raises(OSError):
            framesocket(link.board, "nope0", src=link.host)
        assert open_fds() == before

    def test_only_on_linux(self, link, monkeypatch):
        monkeypatch.setattr(framesocket_module.platform, "system", lambda: "Windows")
        before = open_fds()
        with pytest.raises(SystemError) as e:
            framesocket(link.board, link.host_if)
        assert e.value.args == ("未适配的操作系统:", "windows") and open_fds() == before

    def test_with_block_closes_both_sockets(self, fs):
        with fs as same:
            assert same is fs
            raise RuntimeError("swallowed")
        assert fs._framesocket__sock.fileno() == -1 and fs._framesocket__recvsock.fileno() == -1


class TestSend:
    def test_frame_on_the_wire(self, fs, link):
        payload = bytes(range(70))
        assert fs.send(payload, 2, timeout=9) is None
        frame = link.sniff()
        assert len(frame) == 84 and frame == link.board + link.host + b"\x00\x46" + payload

    @pytest.mark.parametrize("transparency", [False, True])
    def test_empty_payload_sends_nothing(self, fs, link, transparency):
        fs.transparency = transparency
        assert fs.send(b"") is None and link.sniff(0.2) is None

    @pytest.mark.parametrize("args, kwargs, field", [((), {}, 0), ((2,), {}, 2), ((), {"timeout": 2}, 2),
                                                     ((2.5,), {}, 3)])
    def test_envelope_on_the_wire(self, fs, link, args, kwargs, field):
        fs.transparency = True
        payload = bytes(range(70))
        fs.send(payload, *args, **kwargs)
        inner = link.board + link.host + b"\x00\x46" + payload
        assert link.sniff() == (b"\x02\x00\x00\x00\x00\x99" + link.host + struct.pack("!H", 84) + b"ORTA" + bytes(6)
                                + struct.pack("!H", field) + bytes(8) + inner)

    def test_board_without_a_pass_through_port(self, fs, link, board_table):
        board_table({"transparent": {}})
        fs.transparency = True
        with pytest.raises(TypeError):
            fs.send(b"x")
        assert link.sniff(0.2) is None

    def test_payload_too_long_for_the_header(self, fs):
        with pytest.raises(struct.error):
            fs.send(bytes(65536))


class TestRecv:
    def test_reply_from_the_board(self, fs, link):
        link.reply(70, bytes(range(70)))
        assert fs.recv() == (bytes(range(70)), b"\x00\x46")

    def test_padded_short_frame_keeps_every_byte(self, fs, link):
        link.reply(10, b"p" * 10 + bytes(36))
        assert fs.recv() == (b"p" * 10 + bytes(36), b"\x00\x0a")
        link.reply(0, b"")   # a bare header
        assert fs.recv() == (b"", b"\x00\x00")

    @pytest.mark.parametrize("kind", [bytes, bytearray, memoryview, list, str])
    def test_packet_of_a_socket_like_object(self, fs, link, kind):
        """Any bytes-like packet is read as a frame; anything else is refused."""
        frame = link.host + link.board + b"\x00\x04" + b"rrrr"
        packet = kind(frame) if kind is not str else frame.decode("latin-1")
        real = fs._framesocket__recvsock
        fs._framesocket__recvsock = types.SimpleNamespace(recvfrom=lambda n: (packet, (link.host_if, 3)), close=real.close)
        if kind in (list, str):
            with pytest.raises(TypeError):
                fs.recv()
        else:
            assert fs.recv() == (b"rrrr", b"\x00\x04")

    @pytest.mark.parametrize("send, line", [
        (lambda fs, link: fs.send(b"mine"), "Received a packet not for this connection"),
        (lambda fs, link: link.reply(4, b"abcd", dst=b"\x02" * 6), "Received a packet not for this connection"),
        (lambda fs, link: link.reply(4, b"abcd", src=b"\x02" * 6), "Received a packet not for this connection"),
        (lambda fs, link: link.inject_on_lo(link.host + link.board + b"\x00\x04abcd"),
         "Received a packet not for the specific interface"),
    ])
    def test_filters(self, fs, link, logs, send, line):
        send(fs, link)
        assert fs.recv() == (None, None) and lines(logs) == [line]

    @pytest.mark.parametrize("frame, line", [
        (lambda link: link.host + link.board + b"\x00\x04abcd", "Received a bad ORTA packet"),
        (lambda link: link.host + link.board + b"\x00\x04", "Received a bad ORTA packet"),
        (lambda link: envelope(link, link.host + link.board + b"\x00\x04abcd")[:40],
         "Received a packet not for this connection"),
    ])
    def test_envelope_filter(self, fs, link, logs, frame, line):
        fs.transparency = True
        link.inject(frame(link))
        assert fs.recv() == (None, None) and lines(logs) == [line]

    def test_envelope_test_comes_before_the_interface_test(self, fs, link, logs):
        fs.transparency = True
        link.inject_on_lo(link.host + link.board + b"\x00\x04abcd")
        assert fs.recv() == (None, None) and lines(logs) == ["Received a bad ORTA packet"]

    def test_envelope_is_unwrapped_whatever_its_outer_source(self, fs, link):
        fs.transparency = True
        link.inject(envelope(link, link.host + link.board + b"\x00\x46" + bytes(range(70)), outer_src=b"\x0e" * 6))
        assert fs.recv() == (bytes(range(70)), b"\x00\x46")


class TestLoops:
    def test_single_skips_other_kinds(self, fs, link, logs):
        link.inject_on_lo(link.host + link.board + b"\x00\x46" + bytes(70))
        link.reply(58, b"s" * 58)
        link.reply(70, b"r" * 70)
        assert fs.recv_by_type(70, 1) == b"r" * 70
        assert lines(logs) == ["Received a packet not for the specific interface"] * 2 + [
            "The received packet has a wrong packet type, continue", "The given type packet is captured"]

    def test_none_uses_the_base_time_out(self, fs, logs):
        fs.timeout = 0.2
        start = time.monotonic()
        assert fs.recv_by_type(70) is None and time.monotonic() - start < 2   # not the default 3 s
        assert lines(logs) == ["recvByType timeout: 0.2s"]

    def test_expected_kind_out_of_range_fails_before_waiting(self, fs):
        with pytest.raises(OverflowError):
            fs.recv_by_type(65536, 5)

    def test_interface_name_no_system_could_have(self, fs, link):
        fs.netif = "tsk-\udc80"
        link.reply(70, b"r" * 70)
        assert fs.recv_by_type(70, 0.2) is None  # no frame came in on that interface

    def test_full_batch(self, fs, link, logs):
        for i in range(5):
            link.reply(70, bytes([i]) * 70)
            link.reply(58, bytes(58))
        assert fs.recv_batch_by_type(70, 5, 1) == ([bytes([i]) * 70 for i in range(5)], 5) and not lines(logs)

    def test_short_batch(self, fs, link, logs):
        for i in range(3):
            link.reply(70, bytes([i]) * 70)
        assert fs.recv_batch_by_type(70, 5, 0.2) == ([bytes([i]) * 70 for i in range(3)], 3)
        assert lines(logs) == ["recvByType timeout: 0.2s", "5 pkts should be captured, but only 3 captured"]

    def test_batch_in_pass_through_mode(self, fs, link, logs):
        fs.transparency = True
        link.reply(70, bytes(70))   # plain: dropped
        for i in range(2):
            link.inject(envelope(link, link.host + link.board + b"\x00\x46" + bytes([i]) * 70))
        assert fs.recv_batch_by_type(70, 2, 1) == ([bytes(70), bytes([1]) * 70], 2)
        assert lines(logs) == ["Received a bad ORTA packet"]

    def test_batch_size_below_one(self, fs):
        with pytest.raises(ValueError, match="batch_size must be at least 1, got 0"):
            fs.recv_batch_by_type(70, 0, 5)


def test_loading_pulls_in_the_pass_through_module_and_the_awg_driver():
    code = ("import sys; from src.infrastructure import framesocket, transparent, config; "
            "print(all(m in sys.modules for m in ('src.infrastructure.transparent', 'src.awgdevice', "
            "'src.infrastructure.devicebase', 'src.infrastructure.basesocket', 'src.infrastructure.transcoding')), "
            "transparent.QueryTransparent is config.QueryTransparent is framesocket.QueryTransparent, "
            "'infrastructure.config' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=30)
    assert out.stdout.split() == ["True", "True", "False"], out.stderr
    for name in ("getLogger", "QueryMAC", "Mac2Byte", "MacFromBytes", "MacToBytes", "uto2bBE", "Transparent"):
        assert hasattr(framesocket_module, name)
