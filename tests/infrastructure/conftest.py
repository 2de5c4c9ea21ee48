"""The raw link of the board-communication tests: the veth pair with the board
end moved into a namespace of its own, so that the host sees on its end
only what crosses the wire, as with a real board."""
import select
import socket

import pytest

from tools.netns import NetNS


def mac_bytes(text):
    return bytes.fromhex(text.replace(":", ""))


class Link:
    """The board side of the wire: a raw socket on the board end that reads what
    the host sends and injects frames; `inject_on_lo` sends a frame on the
    host's loopback, another interface of the host."""

    def __init__(self, veth, board_sock):
        self.host_if, self.ns = veth.host_if, veth.ns
        self.host, self.board = mac_bytes(veth.host_mac), mac_bytes(veth.board_mac)
        self._board = board_sock

    def inject(self, frame):
        self._board.send(frame)

    def reply(self, type_len, payload, dst=None, src=None):
        """A frame from the board to the host with the given type/length field."""
        frame = (dst or self.host) + (src or self.board) + type_len.to_bytes(2, "big") + payload
        self.inject(frame)
        return frame

    def sniff(self, timeout=0.5):
        """The next frame the host put on the wire, or None."""
        r, _, _ = select.select([self._board], [], [], timeout)
        return self._board.recv(65536) if r else None

    def inject_on_lo(self, frame):
        with socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3)) as lo:
            lo.bind(("lo", 0))
            lo.send(frame)


@pytest.fixture
def link(veth):
    board_ns = NetNS()
    try:
        for key in ("default", "all"):
            board_ns.exec("sysctl", "-q", "-w", "net.ipv6.conf.%s.disable_ipv6=1" % key, check=False)
        veth.ns.ip("link", "set", veth.board_if, "netns", board_ns.name)
        board_ns.ip("link", "set", veth.board_if, "up")
        with board_ns.entered():
            board = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
        with board:
            board.bind((veth.board_if, 0))
            yield Link(veth, board)
    finally:
        board_ns.delete()
