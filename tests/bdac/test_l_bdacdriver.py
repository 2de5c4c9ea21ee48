"""LBDACDriver end to end: the launcher over its real connection to the
emulated board on UDP, and through the RPC transport."""
import logging
import math
import time

import pytest

from src import l_bdacdriver
from src.bdac.teskbdac import teskbdac
from src.l_bdacdriver import LBDACDriver
from tools.emulator_bdac import decode_program
from tools.testnet import ip

MEMORY, REGISTRY, RESET = "memory", "registry", "reset"
READBACK_REQUEST = bytes([0, 0, 0, 1, 0, 0, 0])
RESET_REQUEST = bytes([1, 0, 0, 0, 0, 0, 0])


@pytest.fixture
def driver(board):
    d = LBDACDriver(board.name)
    yield d
    d.handle.close()


def messages(logs, level):
    return [r.getMessage() for r in logs.records if r.levelno == level]


def test_construction(board):
    options = {"timeout": 2, "logger": logging.getLogger("replaced")}
    d = LBDACDriver(board.name, **options)
    assert (LBDACDriver.TOTAL_CHANNEL, LBDACDriver.MAX_AMP, LBDACDriver.SRATE) == (8, 690, 2e9)
    assert list(vars(d)) == ["host", "logger", "handle", "srate", "max_v", "waves", "amplitudes", "offsets", "outputs"]
    assert (d.host, d.srate, d.max_v) == (board.name, 2e9, 5) and type(d.handle) is teskbdac
    assert d.logger.name == board.name and d.logger.level == logging.INFO and d.handle.logger is d.logger
    assert (d.waves, d.amplitudes, d.offsets, d.outputs) == ([None] * 8, [5] * 8, [0] * 8, [True] * 8)
    assert options["logger"].name == "replaced"
    d.handle.close()


@pytest.mark.parametrize("handlers, outcome", [(True, "warning"), (False, ValueError)])
def test_logger_not_created(board, monkeypatch, logs, handlers, outcome):
    logger = logging.getLogger("bdac-pair-" + board.name)
    if handlers:
        logger.addHandler(logging.NullHandler())
    monkeypatch.setattr(l_bdacdriver, "getLogger", lambda name, log_level: (False, logger))
    if outcome is ValueError:
        with pytest.raises(ValueError, match="^Problem creating logger for %s$" % board.name):
            LBDACDriver(board.name)
        return
    d = LBDACDriver(board.name, log_level="DEBUG")
    assert d.logger is logger and messages(logs, logging.WARNING) == ["Logger for %s already exists" % board.name]
    d.handle.close()


def test_open_switches_every_output_off_then_resets(driver, board, wire, logs):
    driver.open()
    assert messages(logs, logging.INFO).count("设备初始化成功，可以连接至设备") == 1
    got = wire.new(1 + 8 * 2 + 1 + 1)
    assert got[0] == READBACK_REQUEST and got[-1] == RESET_REQUEST
    assert [wire.kind(p) for p in got[1:-1]] == [MEMORY, REGISTRY] * 8 + [REGISTRY]
    # the last program went out with every output off: channels 1 to 8, as set_output numbers them
    assert [s.output for s in driver.handle._bdac.channels] == [False] * 8
    mask, _ = decode_program([board.memory[a] for a in sorted(board.memory)])
    assert mask == 0
    assert [driver.read("Output", ch=ch) for ch in range(1, 9)] == [False] * 8   # the mirror follows the board


def test_open_without_readback(driver, board, wire, logs):
    driver.open(try_readback=False)
    assert wire.kinds(18) == [MEMORY, REGISTRY] * 8 + [REGISTRY, RESET]
    assert board.readback_requests == [] and "设备初始化成功，可以连接至设备" not in messages(logs, logging.INFO)


def test_silent_board(driver, board, logs):
    board.silent = True
    start = time.monotonic()
    with pytest.raises(ConnectionError, match="^无法连接至设备, 驱动程序关闭$"):
        driver.open()
    assert 0.9 < time.monotonic() - start < 2
    assert [p for p, _ in board.wait_received(3)] == [READBACK_REQUEST, RESET_REQUEST, RESET_REQUEST]
    assert "recvByType timeout: 1s" in messages(logs, logging.WARNING)
    assert driver.handle.get_sock()._DatagramSocket__sendsock.fileno() == -1      # closed for good
    assert driver.outputs == [True] * 8                       # nothing was switched off
    time.sleep(0.1)
    assert len(board.received) == 3


@pytest.mark.parametrize("value, ch, stored", [(7.5, None, 5), (-9, 3, -5), (3.3, 8, 3.3), (-5, 2, -5), (5.0, 1, 5.0)])
def test_offsets_are_clamped_and_played_twice(driver, board, wire, value, ch, stored):
    if ch is None:
        driver.write("Offset", value)
        ch = 1
    else:
        driver.set_offset(value, ch)
    assert driver.offsets[ch - 1] == stored and type(driver.offsets[ch - 1]) is type(stored)
    assert wire.kinds(3) == [MEMORY, REGISTRY, REGISTRY]
    assert board.channel(ch).level == pytest.approx(stored, abs=1e-5) and board.channel(ch).mode == 2


def test_nan_offset_is_refused_before_anything_is_sent(driver, board, wire):
    assert math.isnan(driver.offset_check(math.nan))         # the clamp lets it through
    with pytest.raises(ValueError):
        driver.set_offset(math.nan, 2)
    assert driver.handle.readback() is not None and wire.new(1) == [READBACK_REQUEST]


def test_output_plays_twice(driver, board, wire):
    driver.set_output(False, 2)
    assert driver.outputs == [True, False] + [True] * 6
    assert wire.kinds(3) == [MEMORY, REGISTRY, REGISTRY]
    assert [s.output for s in board.channels] == [True, False] + [True] * 6


def test_mirrors(driver, board, wire):
    assert [driver.read(n, ch=4) for n in ("Waveform", "Amplitude", "Offset", "Output")] == [None, 5, 0, True]
    wave = [0.0, 0.5, -0.5]
    driver.write("Waveform", wave, ch=2)
    driver.set_amplitude(2.5, 2)
    assert driver.write("Marker", 1, ch=2) is None and driver.read("Marker", ch=2) is None
    assert driver.read("Waveform", ch=2) is wave and driver.read("Amplitude", ch=2) == 2.5
    assert driver.read("Amplitude") == 5 and driver.read("Offset") == 0
    assert driver.handle.readback() is not None and wire.new(1) == [READBACK_REQUEST]   # nothing went out before


@pytest.mark.parametrize("ch, error", [(0, ValueError), (9, ValueError), (-1, ValueError), (2.0, TypeError),
                                       (True, TypeError), ("1", TypeError), (None, TypeError)])
def test_channels_outside_the_board(driver, board, wire, ch, error):
    for call in (lambda: driver.write("Offset", 1.0, ch=ch), lambda: driver.set_output(False, ch),
                 lambda: driver.set_waver([0.0], ch), lambda: driver.read("Offset", ch=ch),
                 lambda: driver.read("Marker", ch=ch)):
        with pytest.raises(error):
            call()
    assert (driver.waves, driver.offsets, driver.outputs) == ([None] * 8, [0] * 8, [True] * 8)
    assert driver.handle.readback() is not None and wire.new(1) == [READBACK_REQUEST]


def test_close_resets_twice_and_closes_the_transport(driver, board, wire, logs):
    driver.close()
    assert wire.new(2) == [RESET_REQUEST, RESET_REQUEST]
    assert messages(logs, logging.INFO).count("Send reset option to " + board.name) == 2
    driver.set_output(False, 1)                               # goes to a closed transport: logged, swallowed
    assert any(m.startswith("Send packet to board-%s failed" % board.name) for m in messages(logs, logging.ERROR))


def test_end_to_end_through_the_rpc_transport(rpc_board):
    d = LBDACDriver(rpc_board.name, **rpc_board.options)
    d.open()
    d.set_offset(-2.5, 8)
    d.set_output(True, 8)
    assert d.handle.readback() == {"version": "2", "count": 4}      # two plays a setter since the reset
    s = rpc_board.board.channel(8)
    assert (s.output, round(s.level, 4)) == (True, -2.5)
    d.close()
    assert [c[0] for c in rpc_board.calls].count("recv_send") == 2


def test_demo(board_table, capsys):      # board_table: restores the configuration the demo loads
    from tools import demo_bdac
    assert demo_bdac.main() == 0
    out = capsys.readouterr().out
    assert "BDAC board BDAC1 at %s: version 2" % ip(3) in out
    assert "channel 1: output on , mode 2, +1.2500 V" in out and "channel 2: output off, mode 2, -2.5000 V" in out
