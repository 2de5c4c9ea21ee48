"""teskbdac_old, the first-generation board connection, built by the real
DeviceBase over UDP to the emulated first-generation board: setters that do
not play, resets and readbacks carried in the 86-byte registry content."""
import logging
import time

import pytest

from src.bdac.bdac_editor_old import BDACEditor_OLD
from src.bdac.teskbdac_old import teskbdac_old
from src.infrastructure.devicebase import DeviceBase

DOC = "\n    一块FPGA板卡设备，可在其上运行zelta通信控制\n    用于低速DAC设备\n    旧版本，适配硬件1.0，通道不独立版本\n    "


@pytest.fixture
def conn(old_board):
    c = teskbdac_old(old_board.name, log_level="DEBUG")
    yield c
    c.close()


def new(board, seen, count):
    board.wait_handled(seen + count)
    return [p for p, _ in board.received[seen:]]


def flags(registry):
    """(readback flag, reset flag, DELAY, CYCLES) of a registry content."""
    return registry[8], registry[37], registry[10], int.from_bytes(registry[35:37], "little")


def test_class(conn):
    assert teskbdac_old.__doc__ == DOC
    assert isinstance(conn, DeviceBase) and type(conn._bdac) is BDACEditor_OLD


def test_setters_wait_for_play(conn, old_board, logs):
    conn.setOutput(2, False)
    conn.setBias(1, 2.5)
    conn.setDynamicBias(3, [1.0, -1.0], [400, 800])
    conn.setRunMode(4, 0)
    conn.play(7, 0, 0)
    got = new(old_board, 0, 2)
    assert len(got[0]) % 3 == 0 and len(got[1]) == 86 and flags(got[1]) == (0, 0, 7, 0)
    assert old_board.registry_delay == 7
    s = old_board.channels
    assert [c.output for c in s] == [True, False] + [True] * 6 and [c.mode for c in s[:4]] == [2, 2, 1, 0]
    assert abs(s[0].level - 2.5) < 1e-5 and [(round(v, 4), t) for v, t in s[2].steps] == [(1.0, 400), (-1.0, 800)]
    conn.play()                                               # nothing changed: the registry alone
    assert [len(p) for p in new(old_board, 2, 1)] == [86]
    assert not [r for r in logs.records if r.name == old_board.name]   # it writes no log line of its own


def test_readback_and_reset_travel_in_the_registry(conn, old_board):
    conn.play()
    new(old_board, 0, 2)
    reply = conn.readback()
    assert reply == {"version": 1, "count": (1).to_bytes(4, "little")} and type(reply["count"]) is bytes
    conn.reset()
    conn.resetBDAC()                                          # clears the editor's settings, sends nothing
    conn.readback()
    got = new(old_board, 2, 3)
    assert [flags(p)[:2] for p in got] == [(1, 0), (0, 1), (1, 0)]     # each request goes out once
    assert old_board.count == 0
    assert conn._bdac.channels[0].mode == 2 and conn._bdac.channels[0].steps == [(0, None)]


def test_play_passes_the_readback_request(conn, old_board):
    conn.play(0, 1, 0)
    got = new(old_board, 0, 2)
    assert flags(got[1]) == (1, 0, 0, 0) and conn.recv(70, 1)[0] == 1
    conn.reg(3, 2, 300)
    assert flags(new(old_board, 2, 1)[0]) == (2, 0, 3, 300)


def test_silent_board_readback_waits_three_seconds(conn, old_board, logs):
    old_board.silent = True
    start = time.monotonic()
    assert conn.readback(0) is None                           # mode 0 still waits for a reply
    assert 2.9 < time.monotonic() - start < 4
    assert [flags(p)[:2] for p, _ in old_board.wait_received(1)] == [(0, 0)]
    assert "recvByType timeout: 3s" in [r.getMessage() for r in logs.records if r.levelno == logging.WARNING]


def test_readback_takes_the_same_path_over_rpc(old_rpc_board):
    c = teskbdac_old(old_rpc_board.name, **old_rpc_board.options)
    assert c.socket_type == "rpcsocket"
    assert c.readback() == {"version": 1, "count": bytes(4)}
    # a plain send, then a receive with the default 3 s: no send-and-receive call
    assert [call[0] for call in old_rpc_board.calls] == ["send", "recv_by_type"]
    assert flags(old_rpc_board.calls[0][1])[:2] == (1, 0) and old_rpc_board.calls[1][2:] == (70, 3)
    c.close()


@pytest.mark.parametrize("call, kwargs", [("readback", {"timeout": 1}), ("setDynamicBias", {"channel": 1, "trigger_times": 1}),
                                          ("reg", {"delay": 0, "readback_mode": 0})])
def test_parameters_it_does_not_have(conn, call, kwargs):
    with pytest.raises(TypeError):
        getattr(conn, call)(**kwargs)


@pytest.mark.parametrize("call, args, error", [
    ("setBias", (0, 1.0), ValueError),
    ("setBias", (1, float("nan")), ValueError),
    ("reg", (-1, 0, 0), ValueError),
    ("reg", (0, 1, 1 << 16), ValueError),
    ("play", (256,), ValueError),                   # DELAY is one byte
    ("play", (0, 1.0, 0), TypeError),
])
def test_bad_input_sends_no_registry(conn, old_board, call, args, error):
    # play's memory contents may go out before its registry values are refused
    with pytest.raises(error):
        getattr(conn, call)(*args)
    assert conn.readback() is not None        # answered once every packet before it was decoded
    assert [flags(p)[:2] for p in old_board.registry_packets] == [(1, 0)] and old_board.count == 0
