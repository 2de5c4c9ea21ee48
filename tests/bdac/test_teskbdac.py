"""teskbdac, the later-generation board connection, built by the real
DeviceBase: over UDP to the emulated board, and through the RPC transport to
a real RPyC frame service."""
import logging
import math

import pytest

from src.bdac.bdac_editor import BDACEditor
from src.bdac.teskbdac import teskbdac
from src.infrastructure.devicebase import DeviceBase
from tools.emulator import bdac_readback_reply
from tools.testnet import ip

MEMORY, REGISTRY, RESET = "memory", "registry", "reset"


@pytest.fixture
def conn(board):
    c = teskbdac(board.name, log_level="INFO")
    yield c
    c.close()


def info_lines(logs, name):
    return [r.getMessage() for r in logs.records if r.name == name and r.levelno == logging.INFO]


def test_construction(board):
    mine = logging.getLogger("bdac-conn-" + board.name)
    c = teskbdac(board.name, logger=mine, timeout=2)
    assert isinstance(c, DeviceBase) and type(c._bdac) is BDACEditor
    assert c.logger is mine and c._bdac.bdac_reset.logger is mine and c.socket_type == "datagramsocket"
    c.close()
    assert teskbdac.__init__.__qualname__ == "teskbdac.__init__"


def test_configuration_gap_fails_before_the_editor(board_table):
    board_table({"version": "v9", "netif": "lo", "netif_ip": ip(1), "boards": {"X": {"ip": ip(3)}}})
    with pytest.raises(ValueError, match="无法识别的设备名：X"):
        teskbdac("X")


def test_play_sends_memory_only_when_the_program_changed(conn, board, wire, logs):
    conn.play()
    assert wire.kinds(2) == [MEMORY, REGISTRY]
    conn.play()
    assert wire.kinds(1) == [REGISTRY]
    name = board.name
    assert info_lines(logs, name) == ["Send memory option to " + name, "Send registry option to " + name,
                                      "Send registry option to " + name]
    assert [(s.output, s.mode, s.level) for s in board.channels] == [(True, 2, 0.0)] * 8


@pytest.mark.parametrize("call, args, sent, check", [
    ("setOutput", (2, False), [MEMORY, REGISTRY], lambda b: [s.output for s in b.channels] == [True, False] + [True] * 6),
    ("setOutput", (2, True), [REGISTRY], lambda b: b.channel(2).output),                # same setting: plays anyway
    ("setBias", (1, 2.5), [MEMORY, REGISTRY], lambda b: abs(b.channel(1).level - 2.5) < 1e-5),
    ("setBias", (8,), [REGISTRY], lambda b: b.channel(8).level == 0 and b.channel(8).mode == 2),   # 0 V as before
    ("setDynamicBias", (3, [1, -5], [400, 80]), [MEMORY, REGISTRY],
     lambda b: [(round(v, 4), t) for v, t in b.channel(3).steps] == [(1.0, 400), (-5.0, 80)] and b.channel(3).mode == 1),
    ("setDynamicBias", (3, (0.5,), (40,), 7), [MEMORY, REGISTRY], lambda b: b.channel(3).trigger_times == 7),
    ("setRunMode", (4, 0), [REGISTRY], lambda b: b.channel(4).mode == 0),
])
def test_every_setter_plays(conn, board, wire, call, args, sent, check):
    conn.play()
    wire.new(2)
    getattr(conn, call)(*args)
    assert wire.kinds(len(sent)) == sent
    assert check(board)


def test_memory_contents_go_out_in_order(conn, board, wire, logs):
    conn.setDynamicBias(5, [0.1] * 150, [40] * 150)       # 2 + 8 + 2 * 150 instructions: two memory packets
    got = wire.new(3)
    assert [wire.kind(p) for p in got] == [MEMORY, MEMORY, REGISTRY]
    assert [int.from_bytes(p[0:2], "little") for p in got[:2]] == [0, 200]
    assert len(board.channel(5).steps) == 150
    assert info_lines(logs, board.name).count("Send memory option to " + board.name) == 2


def test_readback(conn, board, wire):
    conn.play()
    wire.new(2)
    assert conn.readback() == {"version": "2", "count": 1}
    assert wire.new(1) == [bytes([0, 0, 0, 1, 0, 0, 0])]
    assert conn.readback(2, 258, timeout=0.2) is None     # counted mode: the board waits for triggers
    assert wire.new(1) == [bytes([0, 2, 1, 2, 0, 0, 0])]


def test_a_reset_goes_out_once(conn, board, wire, logs):
    conn.setBias(1, 1.0)
    wire.new(2)
    conn.reset()
    assert wire.new(1) == [bytes([1, 0, 0, 0, 0, 0, 0])]
    assert board.count == 0 and info_lines(logs, board.name)[-1] == "Send reset option to " + board.name
    conn.play()
    assert conn.readback() == {"version": "2", "count": 1}              # the readback did not reset the board
    assert wire.new(2)[1] == bytes([0, 0, 0, 1, 0, 0, 0])
    conn.resetBDAC()                                                    # after a readback: no stale request
    assert wire.new(1) == [bytes([1, 0, 0, 0, 0, 0, 0])] and board.readback_requests == [bytes([0, 0, 0, 1, 0, 0, 0])]


@pytest.mark.parametrize("args, error", [((1, 1 << 16), OverflowError), ((2, -1.5), TypeError)])
def test_a_refused_readback_leaves_no_request_behind(conn, board, wire, args, error):
    with pytest.raises(error):
        conn.readback(*args)              # the mode fits, the trigger count does not: nothing is sent
    conn.reset()
    assert wire.new(1) == [bytes([1, 0, 0, 0, 0, 0, 0])]      # no stale readback request rides along
    assert board.readback_requests == [] and conn.recv(70, 0.2) is None


@pytest.mark.parametrize("replies, foreign, expected", [
    ([b"\x05\x01\x00\x00\x00" + bytes(65)], [], {"version": "5", "count": 1}),
    ([bdac_readback_reply(version=255, count=0xFFFFFFFF)], [], {"version": "255", "count": 4294967295}),
    ([bytes(69), bytes(71)], [], None),                                  # wrong lengths are no reply
    ([], [(ip(99), bdac_readback_reply(count=9))], None),                # nor is a foreign sender's
])
def test_replies(conn, board, replies, foreign, expected):
    board.responder = lambda payload, addr: replies
    board.foreign = foreign
    # a reply that counts ends the wait at once, so its time-out may be long; the others wait theirs out
    assert conn.readback(timeout=5 if expected else 0.3) == expected


@pytest.mark.parametrize("call, args, error", [
    ("setBias", (0, 1.0), ValueError),
    ("setBias", (9, 1.0), ValueError),
    ("setOutput", (True, False), TypeError),
    ("setBias", (1.0, 1.0), TypeError),
    ("setBias", (1, math.nan), ValueError),
    ("setBias", (1, math.inf), ValueError),
    ("setBias", (1, 5.01), ValueError),
    ("setBias", (1, "1"), TypeError),
    ("setDynamicBias", (1, [1.0, math.nan], [40, 40]), ValueError),
    ("setDynamicBias", (1, [1.0], [-40]), ValueError),
    ("setDynamicBias", (1, [1.0, 2.0], [40]), ValueError),
    ("setDynamicBias", (1, [], []), ValueError),
    ("setDynamicBias", (1, [1.0], [40], -1), ValueError),
    ("setDynamicBias", (1, [1.0], [4e12]), ValueError),                   # more waits than the board's memory holds
    ("setRunMode", (1, 3), ValueError),
])
def test_bad_settings_send_nothing(conn, board, wire, call, args, error):
    conn.play()
    wire.new(2)
    with pytest.raises(error):
        getattr(conn, call)(*args)
    assert conn.readback() is not None and wire.kinds(1) == [RESET]      # the readback request alone
    assert [(s.output, s.mode, s.level, s.steps) for s in board.channels] == [(True, 2, 0.0, [])] * 8


def test_rpc_readback_is_one_send_and_receive(rpc_board):
    c = teskbdac(rpc_board.name, **rpc_board.options)
    assert c.socket_type == "rpcsocket"
    c.setBias(2, -1.5)
    del rpc_board.calls[:]
    assert c.readback() == {"version": "2", "count": 1}
    assert rpc_board.calls == [("recv_send", bytes([0, 0, 0, 1, 0, 0, 0]), 70, 1, 3, 1)]
    assert abs(rpc_board.board.channel(2).level + 1.5) < 1e-5
    c.close()


class RecordingRPC:
    """An RPC transport whose send-and-receive answers `answer`."""

    def __init__(self, answer):
        self.answer, self.calls = answer, []

    def recv_send(self, **kwargs):
        self.calls.append(kwargs)
        return self.answer


@pytest.mark.parametrize("answer, expected", [
    (([bdac_readback_reply(count=3)], 0), None),             # a count of 0 whatever the list holds
    (([], 1), None),
    (([bytes(12)], 1), None),
    (([bdac_readback_reply(version=7, count=3)], 1), {"version": "7", "count": 3}),
])
def test_rpc_results(rpc_board, answer, expected):
    c = teskbdac(rpc_board.name, **rpc_board.options)
    c._sock = RecordingRPC(answer)
    assert c.readback(timeout=9) == expected
    assert c._sock.calls == [{"payload": bytes([0, 0, 0, 1, 0, 0, 0]), "type_len": 70, "batch_size": 1,
                              "timeout": 3, "total": 1}]


def test_rpcsocket_kind_without_an_rpc_transport(board_table, board):
    # "v9" builds the datagram transport whatever the kind says
    board_table({"version": "v9", "netif": "lo", "netif_ip": ip(1),
                 "boards": {board.name: {"mac": "02:00:00:00:0d:01", "ip": ip(3), "port": 0,
                                         "socket_type": "rpcsocket"}}})
    c = teskbdac(board.name)
    with pytest.raises(AttributeError):
        c.readback()
    c.close()
