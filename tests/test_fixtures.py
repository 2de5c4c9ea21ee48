"""The test fixtures themselves: the board emulator on a real socket, and the
namespace with its veth pair."""
import socket

from src.infrastructure import netif
from tools.emulator import awg_readback_reply
from tools.testnet import ip


def _host_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ip(1), 0))
    s.settimeout(3)
    return s


class TestEmulator:
    def test_readback_request_gets_a_70_byte_reply(self, emulator):
        request = bytearray(58)
        request[3] = 1
        with _host_socket() as s:
            s.sendto(bytes(request), (ip(2), 10000))
            reply, sender = s.recvfrom(4096)
        assert len(reply) == 70 and sender == (ip(2), 10000)
        assert reply[34:38][::-1] == socket.inet_aton(ip(2))
        assert emulator.received[0][0] == bytes(request)

    def test_silent_late_and_extra_packets(self, emulator):
        request = bytes([0, 0, 0, 1] + [0] * 54)
        with _host_socket() as s:
            emulator.silent = True
            s.sendto(request, (ip(2), 10000))
            emulator.wait_received(1)
            s.settimeout(0.3)
            try:
                s.recvfrom(4096)
                raise AssertionError("a silent board answered")
            except socket.timeout:
                pass
            emulator.silent = False
            emulator.before_reply = [b"x" * 58]
            emulator.foreign = [(ip(9), b"y" * 70)]
            s.settimeout(3)
            s.sendto(request, (ip(2), 10000))
            got = [s.recvfrom(4096) for _ in range(3)]
        assert [(len(d), a[0]) for d, a in got] == [(70, ip(9)), (58, ip(2)), (70, ip(2))]

    def test_reply_layout(self):
        reply = awg_readback_reply("10.1.2.3", trigger_cnt=0x0102, build=9, led_shin_cnt=0x01020304)
        assert reply[34:38] == bytes([3, 2, 1, 10]) and reply[48:50] == b"\x02\x01" and reply[51] == 9
        assert reply[66:70] == b"\x04\x03\x02\x01"


def test_veth_pair_in_a_private_namespace(veth):
    # the test's thread sees the namespace's interfaces, with their fixed MACs
    assert netif.QueryMAC(veth.host_if) == veth.host_mac
    assert netif.QueryMAC(veth.board_if) == veth.board_mac
    assert netif.QueryMAC("eth0") is None
