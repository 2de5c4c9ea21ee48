"""DatagramSocket on real UDP sockets: the board emulator on ip(2):10000
answers, stays silent, sends wrong lengths or has foreign senders."""
import logging
import os
import select
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

from src.infrastructure import datagramsocket
from src.infrastructure.datagramsocket import DatagramSocket
from tools.testnet import ip

BOARD = (ip(2), 10000)
READBACK = bytes([0, 0, 0, 1]) + bytes(54)


@pytest.fixture
def udp():
    s = DatagramSocket(ip(2), 0, ip(1))
    yield s
    s.close()


def address(s):
    return s._DatagramSocket__sendsock.getsockname()


def lines(logs, level=None):
    return [r.getMessage() for r in logs.records
            if r.name == "DatagramSocket" and (level is None or r.levelno == level)]


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def queued(s):
    """Back once a datagram waits on the socket of `s`."""
    assert select.select([s._DatagramSocket__sendsock], [], [], 5)[0]


def later(delay, fn, *args):
    t = threading.Timer(delay, fn, args)
    t.start()
    return t


class TestConstruction:
    def test_attributes_and_socket(self, udp):
        assert (udp.timeout, udp.ip, udp.port, udp.logger.name) == (3, ip(2), 10000, "DatagramSocket")
        s = udp._DatagramSocket__sendsock
        assert s.getsockname()[0] == ip(1) and s.type == socket.SOCK_DGRAM and s.gettimeout() is None
        assert s.getsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST) == 1
        assert s.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR) == 1
        assert list(vars(udp)) == ["logger", "timeout", "ip", "port", "_DatagramSocket__sendsock"]

    def test_logger_options_and_subclass_name(self):
        mine = logging.getLogger("mine")
        with DatagramSocket(ip(2), "0", ip(1), logger=mine, other=1) as a:
            assert a.logger is mine
        Sub = type("SubDatagram", (DatagramSocket,), {})
        b = Sub(ip(2), 0, ip(1), log_level="DEBUG")
        assert b.logger.name == "SubDatagram" and b.logger.level == logging.DEBUG
        b.close()

    @pytest.mark.parametrize("port, local, error", [
        ("x", ip(1), ValueError), (None, ip(1), TypeError), (0, "10.255.255.1", OSError)])
    def test_failures_leave_no_open_socket(self, port, local, error):
        before = open_fds()
        with pytest.raises(error):
            DatagramSocket(ip(2), port, local)
        assert open_fds() == before

    def test_two_transports_may_share_an_address(self, udp):
        other = DatagramSocket(ip(2), address(udp)[1], ip(1))
        other.close()


class TestSend:
    def test_one_datagram_to_the_boards_port(self, udp, emulator):
        udp.send(READBACK, 2, timeout=5)
        udp.transparency = True   # carried, never read
        udp.send(b"plain")
        got = emulator.wait_received(2)
        assert [(p, a) for p, a in got] == [(READBACK, address(udp)), (b"plain", address(udp))]

    def test_with_block_swallows_and_keeps_the_socket(self, udp, emulator):
        with udp as same:
            assert same is udp
            raise RuntimeError("swallowed")
        udp.send(b"still open")
        assert emulator.wait_received(1)[0][0] == b"still open"

    def test_board_address_with_a_lone_surrogate(self, udp):
        udp.ip = "127.0.0.\udc80"
        with pytest.raises(UnicodeError):  # as the name lookup of sendto raises it
            udp.recv_by_type(70, 0.1)

    def test_closed_transport_fails_and_closes_again_quietly(self, udp):
        udp.close()
        udp.close()
        with pytest.raises(OSError):
            udp.send(b"x")
        for call in (lambda: udp.recv_by_type(70, 0.1), lambda: udp.recv_batch_by_type(70, 1, 0.1)):
            with pytest.raises(OSError):
                call()


class TestReceiveOne:
    def test_recv_gives_any_datagram_and_its_length(self, udp, emulator):
        emulator.send_from(b"z" * 9, address(udp))
        assert udp.recv() == (b"z" * 9, 9)

    def test_wrong_lengths_are_skipped_with_a_debug_line(self, udp, emulator, logs):
        udp.logger.setLevel(logging.DEBUG)
        emulator.before_reply = [b"x" * 58, b"y" * 71]
        udp.send(READBACK)
        reply = udp.recv_by_type(70, 1)
        assert len(reply) == 70 and reply[34:38] == socket.inet_aton(ip(2))[::-1]
        assert lines(logs) == ["The received packet has a wrong packet type, continue"] * 2 + [
            "The given type packet is captured"]

    def test_debug_lines_follow_the_logger_from_call_to_call(self, udp, emulator, logs):
        def disabled(on):
            udp.logger.disabled = on

        steps = [(lambda: udp.logger.setLevel(logging.INFO), False), (lambda: udp.logger.setLevel(logging.DEBUG), True),
                 (lambda: disabled(True), False), (lambda: disabled(False), True),
                 (lambda: logging.disable(logging.DEBUG), False), (lambda: logging.disable(logging.NOTSET), True)]
        try:
            for step, shown in steps:
                step()
                logs.clear()
                emulator.send(b"x" * 70, address(udp))
                assert udp.recv_by_type(70, 1) == b"x" * 70
                assert lines(logs, logging.DEBUG) == (["The given type packet is captured"] if shown else [])
        finally:
            logging.disable(logging.NOTSET)
            disabled(False)

    def test_only_the_board_may_answer(self, udp, emulator, logs):
        udp.logger.setLevel(logging.DEBUG)
        emulator.foreign = [(ip(99), b"f" * 70)]
        udp.send(READBACK)
        assert udp.recv_by_type(70, 1)[34:38] == socket.inet_aton(ip(2))[::-1]
        assert lines(logs, logging.DEBUG)[0] == "The received packet is not from the board, continue"
        emulator.send_from(b"f" * 70, address(udp), ip(99))
        assert udp.recv_by_type(70, 0.2) is None

    def test_from_any_port_of_the_board(self, udp):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other_port:
            other_port.bind((ip(2), 0))
            other_port.sendto(b"p" * 70, address(udp))
            assert udp.recv_by_type(70, 1) == b"p" * 70

    def test_broadcast_board_address_accepts_any_sender(self, emulator):
        with DatagramSocket("255.255.255.255", 0, ip(1)) as s:
            emulator.send_from(b"b" * 70, address(s), ip(99))
            assert s.recv_by_type(70, 1) == b"b" * 70
            emulator.send_from(b"c" * 70, address(s), ip(98))
            assert s.recv_batch_by_type(70, 1, 1) == ([b"c" * 70], 1)
            s.close()

    def test_directed_broadcast_of_an_interface(self, veth):
        veth.ns.ip("addr", "add", "10.9.0.1/24", "brd", "+", "dev", veth.host_if)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.bind((ip(5), 0))
            for board, accepted in (("10.9.0.255", True), ("10.9.0.7", False)):
                s = DatagramSocket(board, 0, ip(1))
                sender.sendto(b"d" * 70, address(s))
                assert (s.recv_by_type(70, 0.3) is not None) is accepted
                s.close()

    @pytest.mark.parametrize("sent, type_len, got", [
        (b"q" * 5000, 4096, b"q" * 4096),   # read with a 4096-byte buffer
        (b"", 0, b""),
        (b"w" * 70, 70.0, b"w" * 70),
    ])
    def test_kinds(self, udp, emulator, sent, type_len, got):
        emulator.send(sent, address(udp))
        assert udp.recv_by_type(type_len, 1) == got

    @pytest.mark.parametrize("timeout, shown", [(-1, "-1"), (-2.0, "-2.0"), (0.2, "0.2")])
    def test_time_out_warning(self, udp, emulator, logs, timeout, shown):
        emulator.send(b"r" * 70, address(udp))   # waiting, but a negative time-out reads nothing
        queued(udp)
        start = time.monotonic()
        assert udp.recv_by_type(69, timeout) is None
        assert time.monotonic() - start < 0.9   # not the default 3 s, nor 1 s for -1
        assert lines(logs, logging.WARNING) == ["recvByType timeout: %ss" % shown]

    def test_none_uses_the_instance_time_out(self, udp, logs):
        udp.timeout = 0.2
        assert udp.recv_by_type(70) is None
        assert lines(logs) == ["recvByType timeout: 0.2s"]

    def test_default_time_out_is_three_seconds(self, udp, logs):
        start = time.monotonic()
        assert udp.recv_by_type(70) is None
        assert 2.9 < time.monotonic() - start < 5 and lines(logs) == ["recvByType timeout: 3s"]

    def test_a_stream_of_other_packets_cannot_prolong_the_wait(self, udp, emulator):
        stop = threading.Event()

        def chatter():   # for 3 s at least: a wait it prolonged would end after it
            for _ in range(300):
                if stop.is_set():
                    return
                emulator.send(b"n" * 10, address(udp))
                time.sleep(0.01)
        t = threading.Thread(target=chatter)
        t.start()
        try:
            start = time.monotonic()
            assert udp.recv_by_type(70, 0.2) is None
            assert time.monotonic() - start < 2
        finally:
            stop.set()
            t.join()

    def test_ctrl_c_ends_the_wait(self, udp, ctrl_c):
        ctrl_c()
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            udp.recv_batch_by_type(70, 2, 5)
        assert time.monotonic() - start < 4   # not at the time-out's end


class TestReceiveBatch:
    def test_full_batch_skips_other_lengths_silently(self, udp, emulator, logs):
        for i in range(5):
            emulator.send(bytes([i]) * 70, address(udp))
            emulator.send(b"x" * 58, address(udp))
        got, count = udp.recv_batch_by_type(70, 5, 1)
        assert (got, count) == ([bytes([i]) * 70 for i in range(5)], 5) and not lines(logs)

    def test_short_batch_warns_twice(self, udp, emulator, logs):
        for i in range(3):
            emulator.send(bytes([i]) * 70, address(udp))
        assert udp.recv_batch_by_type(70, 5, 0.2) == ([bytes([i]) * 70 for i in range(3)], 3)
        assert lines(logs) == ["recvByType timeout: 0.2s", "5 pkts should be captured, but only 3 captured"]

    def test_reads_no_packet_past_the_batch(self, udp, emulator):
        for i in range(5):
            emulator.send(bytes([i]) * 70, address(udp))
        time.sleep(0.05)
        assert udp.recv_batch_by_type(70, 3, 1)[1] == 3
        assert udp.recv_batch_by_type(70, 2, 1) == ([bytes([3]) * 70, bytes([4]) * 70], 2)

    def test_foreign_replies_do_not_count(self, udp, emulator):
        emulator.send_from(b"f" * 70, address(udp), ip(99))
        emulator.send(b"g" * 70, address(udp))
        assert udp.recv_batch_by_type(70, 1, 1) == ([b"g" * 70], 1)

    def test_deadline_restarts_after_each_reply(self, udp, emulator):
        # 0.6 s to spare between replies; a deadline kept from the start would take two
        timers = [later(0.4 * (i + 1), emulator.send, b"s" * 70, address(udp)) for i in range(4)]
        start = time.monotonic()
        assert udp.recv_batch_by_type(70, 4, 1.0)[1] == 4
        assert time.monotonic() - start > 1.5
        for t in timers:
            t.join()

    def test_negative_time_out_reads_nothing(self, udp, emulator, logs):
        emulator.send(b"h" * 70, address(udp))
        assert udp.recv_batch_by_type(70, 3, -1) == ([], 0)
        assert lines(logs) == ["recvByType timeout: -1s", "3 pkts should be captured, but only 0 captured"]
        assert udp.recv_by_type(70, 1) == b"h" * 70

    @pytest.mark.parametrize("type_len, batch_size, error, message", [
        (70, 0, ValueError, "batch_size must be at least 1, got 0"),
        (70, -2, ValueError, "batch_size must be at least 1, got -2"),
        (70, 2.0, TypeError, "can't multiply sequence by non-int of type 'float'"),
        (-1, 2, ValueError, "negative count"),
        (2.5, 2, TypeError, "cannot convert 'float' object to bytes"),
    ])
    def test_refused_before_waiting(self, udp, emulator, logs, type_len, batch_size, error, message):
        emulator.send(b"k" * 70, address(udp))
        start = time.monotonic()
        with pytest.raises(error) as e:
            udp.recv_batch_by_type(type_len, batch_size, 5)
        assert str(e.value) == message and time.monotonic() - start < 4 and not lines(logs)
        assert udp.recv_by_type(70, 1) == b"k" * 70   # nothing was read


class Raises:
    """A number whose conversion raises `error`."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    def __index__(self):
        raise self.error


class TestDeadline:
    """The time-out bounds the whole call (a batch: since its last accepted
    reply): packets that are not taken never extend it."""

    @pytest.mark.parametrize("late", [
        lambda em, to: em.send(b"w" * 58, to),
        lambda em, to: em.send_from(b"f" * 70, to, ip(99)),
    ], ids=["wrong length", "foreign sender"])
    @pytest.mark.parametrize("call", [
        lambda s: s.recv_by_type(70, 1.0),
        lambda s: s.recv_batch_by_type(70, 2, 1.0),
    ], ids=["single", "batch"])
    def test_a_packet_just_before_the_deadline(self, udp, emulator, call, late):
        t = later(0.8, late, emulator, address(udp))
        start = time.monotonic()
        call(udp)
        elapsed = time.monotonic() - start
        t.join()
        assert 0.95 < elapsed < 1.6  # a restarted wait would end at 1.8

    def test_batch_deadline_counts_from_the_last_reply(self, udp, emulator):
        timers = [later(0.4, emulator.send, b"a" * 70, address(udp)), later(1.2, emulator.send, b"w" * 58, address(udp))]
        start = time.monotonic()
        assert udp.recv_batch_by_type(70, 2, 1.0) == ([b"a" * 70], 1)
        assert 1.35 < time.monotonic() - start < 2.0  # a wait restarted at 1.2 would end at 2.2
        for t in timers:
            t.join()

    def test_nan_is_refused_before_reading(self, udp, emulator):
        emulator.send(b"h" * 70, address(udp))
        queued(udp)
        for call in (lambda: udp.recv_by_type(70, float("nan")), lambda: udp.recv_batch_by_type(70, 1, float("nan"))):
            with pytest.raises(ValueError, match=r"^Invalid value NaN \(not a number\)$"):
                call()
        assert udp.recv_by_type(70, 1) == b"h" * 70

    @pytest.mark.parametrize("call", [
        lambda s, e: s.recv_by_type(70, Raises(e)),
        lambda s, e: s.recv_batch_by_type(70, 1, Raises(e)),
        lambda s, e: s.recv_by_type(Raises(e), 0.1),
        lambda s, e: s.recv_batch_by_type(Raises(e), 1, 0.1),
        lambda s, e: s.recv_batch_by_type(70, Raises(e), 0.1),
    ], ids=["timeout", "batch timeout", "type_len", "batch type_len", "batch_size"])
    @pytest.mark.parametrize("error", [MemoryError, KeyboardInterrupt])
    def test_errors_of_conversions_pass_through(self, udp, call, error):
        """Only the TypeError of a value without the conversion is replaced."""
        with pytest.raises(error):
            call(udp, error)


class TestSocketLikeObjects:
    @pytest.mark.parametrize("fileno", [2 ** 40, -2 ** 40, "3", 3.0])
    def test_fileno_that_is_no_c_int_fails_as_select_fails(self, udp, fileno):
        real = udp._DatagramSocket__sendsock
        fake = types.SimpleNamespace(fileno=lambda: fileno, close=real.close)
        with pytest.raises((TypeError, OverflowError)) as expected:
            select.select([fake], [], [], 0)
        udp._DatagramSocket__sendsock = fake
        for call in (lambda: udp.recv_by_type(70, 0.1), lambda: udp.recv_batch_by_type(70, 1, 0.1)):
            with pytest.raises(type(expected.value)) as e:
                call()
            assert str(e.value) == str(expected.value)

    @pytest.mark.parametrize("board, error", [("\udc80", UnicodeError), ("127.0.0.2\0x", TypeError)])
    def test_board_address_that_is_no_host_fails_as_resolving_it_fails(self, board, error):
        with DatagramSocket(board, 0, ip(1)) as s:
            with pytest.raises(error):
                s.recv_by_type(70, 0.1)
            s.close()


def test_a_batch_reads_only_what_it_still_needs(udp, emulator):
    """One reply, then five at once, for a batch of three: the second read
    takes two and leaves three queued for the next call."""
    to = address(udp)

    class Hook:
        """Logs nothing; on the debug line of the foreign packet, five replies arrive."""
        def debug(self, text):
            for i in range(1, 6):
                emulator.send(bytes([i]) * 70, to)
            time.sleep(0.05)

        def warning(self, text):
            pass

    emulator.send(bytes([0]) * 70, to)
    emulator.send_from(b"f" * 70, to, ip(99))
    time.sleep(0.05)
    udp.logger = Hook()
    assert udp.recv_batch_by_type(70, 3, 1) == ([bytes([i]) * 70 for i in range(3)], 3)
    assert udp.recv_batch_by_type(70, 3, 0.2) == ([bytes([i]) * 70 for i in range(3, 6)], 3)


FLOODED = textwrap.dedent("""
    import os, signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)   # even where the runner ignores Ctrl-C
    from src.infrastructure import config
    from src.infrastructure.datagramsocket import DatagramSocket
    s = DatagramSocket(config.QueryHostIp("AWG1"), 0, config.GetNetifIP())
    os.nice(19)   # the flood outruns this reader: its socket never runs dry
    try:
        # within the try: the test sends Ctrl-C only once it has the port
        print(s._DatagramSocket__sendsock.getsockname()[1], flush=True)
        {call}
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")

FLOOD = textwrap.dedent("""
    import socket, sys
    from src.infrastructure import config
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((config.QueryHostIp("AWG1"), 0))
    to = (config.GetNetifIP(), int(sys.argv[1]))
    s.sendto(bytes(10), to)
    print("flooding", flush=True)
    while True:
        s.sendto(bytes(10), to)
""")


@pytest.mark.parametrize("call", ["s.recv_batch_by_type(70, 5, 30)", "s.recv_by_type(70, 30)"])
def test_ctrl_c_ends_a_receive_under_a_flood(call):
    reader = subprocess.Popen([sys.executable, "-c", FLOODED.format(call=call)], stdout=subprocess.PIPE, text=True)
    floods = []
    try:
        port = reader.stdout.readline().strip()
        floods = [subprocess.Popen([sys.executable, "-c", FLOOD, port], stdout=subprocess.PIPE, text=True)
                  for _ in range(2)]
        assert [f.stdout.readline() for f in floods] == ["flooding\n"] * 2
        start = time.monotonic()
        reader.send_signal(signal.SIGINT)
        out, _ = reader.communicate(timeout=60)
        assert out == "interrupted\n" and time.monotonic() - start < 20   # not at the receive's end (30 s)
    finally:
        for p in floods + [reader]:
            p.kill()
            p.wait()


def test_module_binds_its_names():
    assert datagramsocket.socket is socket and callable(datagramsocket.getLogger)
    assert DatagramSocket.__doc__ == "\n    基于udp协议的socket，用于网络收发包\n    "
    assert [k for k in vars(DatagramSocket) if not k.startswith("__") or k in ("__enter__", "__exit__", "__init__")] == [
        "__enter__", "__exit__", "__init__", "send", "recv", "recv_by_type", "recv_batch_by_type", "close"]
