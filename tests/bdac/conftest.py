"""Fixtures of the BDAC tests: emulated boards of both generations behind
their own board names, and the remote frame service for the RPC transport."""
import uuid

import pytest

from tools.emulator_bdac import BDACBoard, BDACBoardOld, FrameServer
from tools.testnet import ip

NEW_IP, OLD_IP, RPC_IP = ip(3), ip(4), ip(5)
MAC = "02:00:00:00:0d:01"


def board_entry(ip, socket_type="datagramsocket"):
    # port 0: each handle binds a free local port
    return {"mac": MAC, "ip": ip, "port": 0, "socket_type": socket_type, "channels": 8}


def install(board_table, cls, board_ip, version="v9", socket_type="datagramsocket"):
    name = "BDAC-" + uuid.uuid4().hex[:8]          # a fresh name gives a fresh logger
    board_table({"version": version, "netif": "lo", "netif_ip": ip(1),
                 "boards": {name: board_entry(board_ip, socket_type)}})
    board = cls(board_ip)
    board.name = name
    return board


class Wire:
    """What a board received since the last look, by kind."""

    def __init__(self, board):
        self.board, self.seen = board, 0

    @staticmethod
    def kind(payload):
        if len(payload) % 3 == 0:
            return "memory"
        return {40: "registry", 7: "reset"}.get(len(payload), len(payload))

    def new(self, count):
        """The next `count` packets, once the board decoded them."""
        self.board.wait_handled(self.seen + count)
        got = [p for p, _ in self.board.received[self.seen:]]
        self.seen += len(got)
        return got

    def kinds(self, count):
        return [self.kind(p) for p in self.new(count)]


@pytest.fixture
def board(board_table):
    """A later-generation board on UDP; its configured name is `board.name`."""
    b = install(board_table, BDACBoard, NEW_IP)
    yield b
    b.close()


@pytest.fixture
def wire(board):
    return Wire(board)


@pytest.fixture
def old_board(board_table):
    """A first-generation board on UDP; its configured name is `old_board.name`."""
    b = install(board_table, BDACBoardOld, OLD_IP)
    yield b
    b.close()


class RPCBoard:
    def __init__(self, board, server):
        self.board, self.server = board, server
        self.name = board.name
        self.options = {"rpc_port": server.port}
        self.calls = server.service.calls


def serve_rpc(board_table, cls):
    """A `cls` board reached through the RPC transport: generation "v8", kind
    "rpcsocket", a real RPyC frame service on loopback; closed afterwards."""
    b = install(board_table, cls, RPC_IP, version="v8", socket_type="rpcsocket")
    server = FrameServer({bytes.fromhex(MAC.replace(":", "")): RPC_IP}, port=0)
    yield RPCBoard(b, server)
    server.close()
    b.close()


@pytest.fixture
def rpc_board(board_table):
    """A later-generation board reached through the RPC transport."""
    yield from serve_rpc(board_table, BDACBoard)


@pytest.fixture
def old_rpc_board(board_table):
    """A first-generation board reached through the RPC transport."""
    yield from serve_rpc(board_table, BDACBoardOld)

