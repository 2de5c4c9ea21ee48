"""The AWG driver's module, construction, open/close handshake, readback,
codes and the name-based channel interface, against the emulated AWG board
over UDP on loopback."""
import logging
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import src.awg.parameter
from src import awgdevice
from src.awg.teskfpga import teskfpga
from src.awgdevice import AWGDevice
from src.infrastructure import config, transparent
from src.infrastructure.TeskLogHandlers import getLogger
from src.jumptable import Compiler
from src.sram import Sram
from src.wave import SampleWaver
from tools.testnet import ip

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

def test_module_namespace_and_class():
    ns = vars(awgdevice)
    assert ns["np"] is np and ns["SampleWaver"] is SampleWaver and ns["Sram"] is Sram
    assert ns["Compiler"] is Compiler and ns["teskfpga"] is teskfpga and ns["parameter"] is src.awg.parameter
    assert ns["getLogger"] is getLogger and (ns["INFO"], ns["WARNING"], ns["ERROR"]) == (20, 30, 40)
    assert "__builtins__" in ns and "Transparent" not in ns
    assert AWGDevice.__bases__ == (object,) and AWGDevice.MAX_AMP == 690 and AWGDevice.SRATE == 2e9
    assert type(AWGDevice.SRATE) is float


class TestConstruction:
    def test_members_from_the_handle(self, awg):
        assert isinstance(awg.handle, teskfpga) and awg.handle.logger is awg.logger is logging.getLogger("AWGT")
        assert (awg.host, awg.log_level, awg.version) == ("AWGT", 40, "v9")
        assert (awg.srate, awg.clock, awg.n_channels, awg.TOTAL_CHANNEL) == (2e9, 4e-9, 4, 4)
        assert awg.waves == [None] * 4 and awg.amplitudes == [0.816] * 4 and awg.offsets == [0] * 4
        assert awg.outputs == [True] * 4 and awg.keep_mode == [0] * 4 and awg.compiler is None
        assert (awg.max_v, awg.continuous_zeros_thrd, awg.continuous_zeros_pts) == (0.408, 1e-6, 2000)
        assert list(vars(awg)) == ["host", "log_level", "logger", "handle", "version", "srate", "clock", "n_channels",
                                   "max_v", "waves", "amplitudes", "offsets", "outputs", "keep_mode", "compiler",
                                   "TOTAL_CHANNEL", "continuous_zeros_thrd", "continuous_zeros_pts"]

    @pytest.mark.parametrize("version, srate, clock, n, expected", [
        ("v5", None, None, None, (6.08e9, 32 / 6.08e9, 8, 6080)),
        ("v9", None, None, None, (2e9, 4e-9, 4, 2000)),
        ("v9", 0, 0, 0, (2e9, 4e-9, 4, 2000)),
        ("v8", 1e9, None, 2, (1e9, 4e-9, 2, 1000)),
        ("v5", 3e9, 1e-8, 6, (3e9, 1e-8, 6, 3000)),
    ])
    def test_defaults_where_the_handle_gives_none(self, make_awg, namespace, version, srate, clock, n, expected):
        class Handle(teskfpga):
            def __init__(self, host, **kwargs):
                teskfpga.__init__(self, host, **kwargs)
                self.version, self.srate, self.clock, self.n_channels = version, srate, clock, n

        namespace["teskfpga"] = Handle
        dev = make_awg()
        assert (dev.srate, dev.clock, dev.n_channels, dev.continuous_zeros_pts) == expected
        assert len(dev.waves) == len(dev.keep_mode) == expected[2]

    def test_options_reach_the_handle_with_the_drivers_logger(self, make_awg):
        other = logging.getLogger("someone-else")
        dev = make_awg(logger=other, log_level="DEBUG", timeout=0.25)
        assert dev.handle.logger is dev.logger is not other and dev.log_level == "DEBUG"
        assert dev.handle.timeout == 0.25 and dev.logger.level == logging.DEBUG

    def test_logger_that_exists_warns_and_one_without_handlers_stops_construction(self, make_awg, namespace, logs):
        make_awg()
        logs.clear()
        make_awg(log_level="WARNING")
        assert [r.getMessage() for r in logs.records if r.levelno == logging.WARNING] == ["Logger for AWGT already exists"]
        built = []
        namespace["getLogger"] = lambda name, log_level: (False, logging.getLogger("no-handlers-" + name))
        namespace["teskfpga"] = lambda *a, **k: built.append(a)
        with pytest.raises(ValueError, match="^Problem creating logger for AWGT$"):
            make_awg()
        assert built == []


class TestOpenClose:
    @pytest.mark.parametrize("deaf, retry, opens", [(0, 3, True), (2, 3, True), (3, 3, False), (0, 0, False)])
    def test_readback_handshake(self, make_awg, board, logs, deaf, retry, opens):
        awg = make_awg(log_level="INFO")
        board.ignore_readbacks = deaf
        if opens:
            assert awg.open(retry=retry) is None
            assert "设备初始化成功，可以连接至设备" in [r.getMessage() for r in logs.records]
        else:
            with pytest.raises(ConnectionError, match="^无法连接至设备, 驱动程序关闭$"):
                awg.open(retry=retry)
        board.settle()
        readbacks = [e for e in board.events if e == ("readback",)]
        assert len(readbacks) == (deaf + 1 if opens else retry)
        if not opens:  # closed: every channel reset, the transport closed
            assert [e for e in board.events if e[0] == "reset"] == [("reset", i) for i in range(4)]
            assert awg.handle.get_sock()._DatagramSocket__sendsock.fileno() == -1

    def test_silent_board(self, awg, board):
        board.silent = True
        with pytest.raises(ConnectionError):
            awg.open(retry=2)
        resets = [p for p, _ in board.wait_received(2 + 4) if len(p) == 58 and p[4] == 1]
        assert [p[0] for p in resets] == [0, 1, 2, 3]

    def test_without_readback_and_open_again_after_close(self, awg, board):
        board.silent = True
        assert awg.open(try_readback=False) is None
        awg.close()
        board.silent = False
        awg.open()  # the handle builds its transport anew
        assert awg.readback()["UDP_IP"] == [int(b) for b in ip(2).split(".")]

    def test_readback(self, awg, board):
        status = awg.readback()
        assert list(status) == ["UDP_IP", "TRIGGER_CNT", "BUILD", "SYNC_FAIL", "FAIL_TIME", "CNT_VALUE_OUT",
                                "MEM_OUT_CNTA", "MEM_OUT_CNTB", "MEM_OUT_CNTC", "MEM_OUT_CNTD", "LED_SHIN_CNT"]
        assert status["MEM_OUT_CNTD"] == 4
        board.silent = True
        assert awg.readback() is None


class TestCodes:
    @pytest.mark.parametrize("method, value, code", [
        ("amplitudePercent2DoubleBytes", 1.0, 32768), ("amplitudePercent2DoubleBytes", 0.5, 16384),
        ("amplitudePercent2DoubleBytes", 1.2, 32768), ("amplitudePercent2DoubleBytes", -0.1, 0),
        ("amplitudePercent2DoubleBytes", 0.99999, 32767), ("amplitudePercent2DoubleBytes", np.float32(0.5), 16384),
        ("offsetPercent2DoubleBytes", 1.0, 32767), ("offsetPercent2DoubleBytes", -1.0, -32768),
        ("offsetPercent2DoubleBytes", 0.5, 16384), ("offsetPercent2DoubleBytes", -0.5, -16384),
        ("offsetPercent2DoubleBytes", -0.00001, 0), ("offsetPercent2DoubleBytes", 1e300, 32767),
        ("amplitudeVppToInt", 0.816, 32768), ("amplitudeVppToInt", 0.408, 16384), ("amplitudeVppToInt", -1, 0),
        ("amplitudeVppToInt", 2, 32768),
        ("offsetVToInt", 0.408, 32767), ("offsetVToInt", -0.408, -32768), ("offsetVToInt", 0, 0), ("offsetVToInt", 1, 32767),
    ])
    def test_conversions(self, awg, method, value, code):
        got = getattr(awg, method)(value)
        assert got == code and type(got) is int

    @pytest.mark.parametrize("value, error", [(None, TypeError), ([0.5], TypeError), (math.nan, ValueError),
                                              (math.inf, OverflowError), (-math.inf, OverflowError)])
    def test_setters_refuse_what_is_no_finite_number_and_send_nothing(self, awg, board, value, error):
        for setter in (awg.set_amplitude, awg.set_offset):
            with pytest.raises(error):
                setter(value, 1)
        board.settle()
        assert board.events == [] and awg.amplitudes[1] == 0.816 and awg.offsets[1] == 0

    def test_full_scale_codes_reach_the_board_as_their_16_bit_pattern(self, awg, board):
        awg.set_amplitude(1.0, 0)
        awg.set_offset(-1.0, 0)
        awg.set_amplitude(0.5, 1)
        awg.set_offset(-0.5, 1)
        awg.set_keep_mode(2, 3)
        board.settle()
        assert board.events == [("amplitude", 0, 32768), ("offset", 0, -32768),
                                ("amplitude", 1, 16384), ("offset", 1, -16384)]
        assert awg.amplitudes[:2] == [1.0, 0.5] and awg.offsets[:2] == [-1.0, -0.5] and awg.keep_mode == [0, 0, 0, 2]


class TestChannelInterface:
    def test_fresh_mirrors(self, awg):
        assert (awg.read("Amplitude"), awg.read("Offset"), awg.read("Output")) == (0.816, 0, True)
        assert awg.read("IIR") is None and awg.read("Marker1", ch=2) is None
        with pytest.raises(AttributeError):
            awg.read("Waveform")

    def test_write_and_read_by_name(self, awg, board):
        assert awg.write("Amplitude", 0.5, ch=2, extra="ignored") is None
        awg.write("Offset", 0.25, ch=3)
        awg.write("Marker1", 1, ch=1)
        awg.write("amplitude", 1, ch=1)  # names are case-sensitive
        awg.write("IIR", [((1.0, 0.5), (1.0, -0.25))], ch=4)
        board.settle()
        assert board.events == [("amplitude", 1, 16384), ("offset", 2, 8192), ("iir", 3, 1)]
        assert (awg.read("Amplitude", ch=2), awg.read("Offset", ch=3)) == (0.5, 0.25)

    def test_waveform_is_burned_and_updated_in_place(self, awg, board):
        first, second = np.linspace(-1, 1, 16), np.full(24, 0.5)
        awg.write("Waveform", first, ch=2)
        kept = awg.waves[1]
        awg.write("Waveform", second, ch=2)
        board.settle()
        assert awg.waves[1] is kept and kept.name == "sample_waver" and kept.rfsoc_flag == 0
        assert awg.read("Waveform", ch=2) is second
        assert board.channels[1].sram == SampleWaver(second).getContent() and board.channels[1].running
        assert [e for e in board.events if e[0] in ("sram", "reg")] == [("sram", 1), ("reg", 1, 3)] * 2

    def test_set_waver_takes_an_int_channel_only(self, awg, board):
        for c_index in (True, 1.0, np.int64(1)):
            with pytest.raises(TypeError, match="c_index"):
                awg.set_waver(np.ones(8), c_index)
        board.settle()
        assert board.events == []

    def test_output_switches_only_on_change(self, awg, board):
        awg.set_output(True, 0)
        awg.set_output(1, 0)
        awg.set_output(False, 0)
        assert awg.read("Output", ch=1) is False
        awg.set_output(0, 0)
        awg.set_output(True, 0)
        board.settle()
        assert board.events == [("reg", 0, 0), ("reg", 0, 3)]
        ch = board.channels[0]
        assert (ch.running, ch.numcycles, ch.keep_mode, ch.trig_address) == (True, 0, 0, "00003f")
        assert awg.read("Output", ch=1) is True


def test_transparent_is_not_loaded_with_the_driver():
    script = "import sys, src.awgdevice; print('src.infrastructure.transparent' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert out.stdout == "False\n", out.stderr


def test_run_takes_the_pass_through_switch_of_the_moment(awg, board, monkeypatch):
    made = []
    base = transparent.Transparent

    class Recording(base):
        def __init__(self, device):
            made.append(device)
            base.__init__(self, device)

    monkeypatch.setattr(transparent, "Transparent", Recording)
    awg.run(execute=False)
    assert made == [awg.handle]


def test_readme_main_command(board_table, capsys):
    from tools import demo_awg

    config.load()   # the session's copy of config/emulator.json
    assert demo_awg.main() == 0
    out = capsys.readouterr().out
    assert "it answered its readback" in out and "closed: every channel reset" in out
    rows = [line for line in out.splitlines() if line.startswith("|   CH")]
    assert len(rows) == 4 and all("slave, running" in row for row in rows)
