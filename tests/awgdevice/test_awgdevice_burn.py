"""Burning, playing, triggering, envelopes, program texts, filters and the
help text, as the emulated AWG board receives them."""
import logging

import numpy as np
import pytest

from src.jumptable import Compiler
from src.wave import SampleWaver


def warnings_of(logs):
    return [r.getMessage() for r in logs.records if r.levelno == logging.WARNING and r.name == "AWGT"]


class TestBurn:
    @pytest.mark.parametrize("mode, numcycles", [(1, 1), (2, 0), (2.0, 0)])
    def test_burn_sends_the_waves_own_content_then_plays(self, awg, board, mode, numcycles):
        w = SampleWaver(np.linspace(-1, 1, 20), name="W")
        awg.waves[0] = w
        awg.set_keep_mode(2, 0)
        awg.flash_wave(1, mode=mode)
        board.settle()
        assert board.events == [("sram", 0), ("firstwave", 0), ("jumptable", 0), ("reg", 0, 3)]
        ch = board.channels[0]
        assert ch.sram == w.getContent()  # the wave's own 40 bytes, not the image's whole words
        assert [e[2] for e in ch.entries()] == [1, 0] and (ch.numcycles, ch.keep_mode, ch.numdelay) == (numcycles, 2, 0)

    def test_unknown_mode_burns_without_playing(self, make_awg, board, logs):
        awg = make_awg(log_level="WARNING")
        awg.waves[1] = SampleWaver(np.ones(8))
        awg.flash_wave(2, mode=5)
        board.settle()
        assert [e[0] for e in board.events] == ["sram", "firstwave", "jumptable"]
        assert warnings_of(logs)[-1] == "无法识别的波形发送模式，跳过设置reg指令过程"

    def test_flash_all_burns_what_is_mirrored_and_warns_for_the_rest(self, make_awg, board, logs):
        awg = make_awg(log_level="WARNING")
        awg.waves[0] = SampleWaver(np.ones(8), name="a")
        awg.waves[2] = SampleWaver(np.full(8, 0.5), name="c")
        logs.clear()
        awg.flash_all()
        board.settle()
        assert [e for e in board.events if e[0] == "reg"] == [("reg", 0, 3), ("reg", 2, 3)]
        assert warnings_of(logs) == ["[AWGT]-通道[2]：尚未设置波形，无法烧写", "[AWGT]-通道[4]：尚未设置波形，无法烧写"]

    def test_compiler_receives_one_entry_without_count(self, awg, board, namespace):
        seen = []

        class Recording(Compiler):
            def compile(self, jt_settings):
                seen.append(jt_settings)
                return Compiler.compile(self, jt_settings)

        namespace["Compiler"] = Recording
        awg.waves[3] = SampleWaver(np.ones(8), name="W")
        awg.flash_wave(4)
        assert seen == [{"wave1": {"type": "wave", "waveType": "W"}}] and awg.compiler is None

    def test_channel_beyond_the_board_sends_nothing(self, awg, board):
        with pytest.raises(IndexError):
            awg.flash_wave(5)
        board.settle()
        assert board.events == []


class TestPlayTrig:
    def test_play_and_trig(self, awg, board):
        assert awg.play(2) is None
        awg.trig()
        awg.play(3, trig_adr="f2e1d0", start_delay=9, cycles=4, cycle_delay=6, keep_mode=1)
        awg.trig(ch=4, trig_adr=b"\xf2\xe1\xd0")
        awg.trig(ch=1, trig_adr=0x123456)
        board.settle()
        assert board.events == [("reg", 1, 3), ("reg", 0, 1), ("reg", 2, 3), ("reg", 3, 1), ("reg", 0, 1)]
        c = board.channels
        assert (c[1].numcycles, c[1].numdelay, c[1].startdelay, c[1].keep_mode, c[1].trig_address) == (1, 0, 0, 0, "00003f")
        assert (c[2].numcycles, c[2].numdelay, c[2].startdelay, c[2].keep_mode, c[2].trig_address) == (4, 6, 9, 1, "f2e1d0")
        assert c[3].trig_address == "f2e1d0" and c[0].trig_address == "123456"
        assert awg.outputs == [True] * 4 and awg.keep_mode == [0] * 4

    @pytest.mark.parametrize("kw, error", [
        ({"ch": 0}, ValueError), ({"ch": 1, "trig_adr": "zz"}, ValueError), ({"ch": 1, "trig_adr": 2**24}, ValueError),
        ({"ch": 1, "trig_adr": b"\x01\x02\x03\x04"}, ValueError), ({"ch": 1, "cycles": 1.5}, TypeError),
        ({"ch": 1, "keep_mode": 3}, ValueError),
    ])
    def test_the_handle_refuses_what_the_board_cannot_take(self, awg, board, kw, error):
        with pytest.raises(error):
            awg.play(**kw)
        board.settle()
        assert board.events == []


class TestEnvelope:
    def test_envelope_on_the_carrier(self, awg, board):
        env = np.linspace(0, 1, 100)
        awg.set_envelope(env, 50e-9, 0.5, 1.5e8, channel=1, amplitude=0.5)
        t = np.linspace(0, 50e-9, 100, endpoint=False)
        expected = env * np.sin(2 * np.pi * 1.5e8 * t + 0.5)
        board.settle()
        assert board.channels[1].sram[:200] == SampleWaver(expected).getContent()
        assert board.channels[1].amplitude_code == 16384 and board.channels[0].sram == b""

    def test_default_carrier_at_2_gs_lies_on_zero_crossings(self, awg, board):
        awg.set_envelope(1.0, 1e-6, channel=0)
        assert awg.compiler.sram.getSramAddressList()["wave1"][2] == 2000
        board.settle()
        assert not np.any(board.channels[0].played())

    def test_empty_and_negative_durations(self, awg, board):
        handed = []
        awg.run = lambda *args, **kwargs: handed.append((args, kwargs))
        awg.set_envelope(2.0, 0, 0, 1e9, 7, channel=1)
        assert len(handed) == 1 and handed[0][0] == (7,) and list(handed[0][1]) == ["wave", "channel"]
        assert handed[0][1]["wave"].shape == (0,)
        with pytest.raises(ValueError):
            awg.set_envelope(1.0, -1e-9)
        assert len(handed) == 1

    @pytest.mark.parametrize("args, kwargs", [((), {"wave": 1}), ((np.ones(4),), {})])
    def test_wave_given_twice(self, awg, board, args, kwargs):
        with pytest.raises(TypeError, match="multiple values"):
            awg.set_envelope(1.0, 1e-8, 0, 1e9, *args, **kwargs)
        board.settle()
        assert board.events == []


class TestProgramText:
    def test_program_binds_the_wave(self, awg, board, namespace):
        awg.waveform("wave = np.full(64, 0.5)", channel=2)
        board.settle()
        assert board.channels[2].sram == SampleWaver(np.full(64, 0.5)).getContent()
        assert "wave" in namespace

    def test_names_stay_for_later_programs_and_drivers(self, make_awg, board, namespace):
        first, second = make_awg(), make_awg()
        first.waveform("level = 0.25\npulse = np.ones(16) * level", key="pulse", channel=0)
        second.waveform("level = 0.75", key="pulse", channel=1)  # the key bound by the earlier program
        board.settle()
        assert board.channels[1].sram == board.channels[0].sram == SampleWaver(np.full(16, 0.25)).getContent()

    def test_a_program_can_rebind_what_the_driver_uses(self, awg, board, namespace):
        awg.waveform("class Sram(Sram):\n"
                     "    def getSramContent(self):\n"
                     "        return b'\\x01\\x00' * 8\n"
                     "wave = np.zeros(8)", channel=0)
        board.settle()
        assert board.channels[0].sram == b"\x01\x00" * 8

    def test_key_not_bound_runs_the_default_wave(self, awg, board, namespace):
        namespace.pop("wave", None)
        awg.waveform("other = 1", channel=3)
        board.settle()
        assert board.channels[3].sram == bytes(64)

    def test_errors(self, awg, board, namespace):
        for args in ((123,), ("wave = 1", b"wave"), (type("S", (str,), {})("wave = 1"),)):
            with pytest.raises(TypeError):
                awg.waveform(*args)
        assert "wave" not in namespace or namespace["wave"] != 1
        with pytest.raises(ZeroDivisionError):
            awg.waveform("kept = 1\n1 / 0")
        assert namespace["kept"] == 1
        board.settle()
        assert board.events == []


class TestFilters:
    def test_iir_sections_in_order(self, awg, board):
        awg.set_iir([((1.0, 0.5), (1.0, -0.25)), ((0.9, 0.1), (1.0, 0.3))], 2)
        awg.set_iir([], 1)
        board.settle()
        assert board.events == [("iir", 2, 1), ("iir", 2, 2)]
        got = board.channels[2].iir
        assert got[1] == (1.0, 0.5, 0.25) and got[2] == pytest.approx((0.9, 0.1, -0.3), abs=1e-7)

    def test_a_bad_section_stops_after_the_ones_before(self, awg, board):
        with pytest.raises((IndexError, TypeError)):
            awg.set_iir([((1.0, 0.0), (1.0, 0.0)), ((1.0,), (1.0, 0.0))], 0)
        board.settle()
        assert board.events == [("iir", 0, 1)]

    def test_fir_taps(self, awg, board):
        taps = np.array([0.25, 0.5, 0.25, -0.125])
        awg.set_fir(taps, 3)
        board.settle()
        assert board.events == [("fir", 3)] and board.channels[3].fir.tolist() == taps.tolist()


def test_help_text(awg):
    text = awg.help()
    assert text is awg.help() and text.startswith("\n        :param mode: int\n            reg模式,\n")
    lines = text.split("\n")
    assert len(lines) == 32 and lines[0] == "" and lines[-1] == " " * 8
    assert lines[13] == " " * 16 + "bytes: 大端表示的地址存储在bytes中, 如b'\u00f2\u00e1\u00d0'表示地址0xf2e1d0"
    assert lines[23] == " " * 8 + ":param marker_enable: int, value in [0,1], "
    assert lines[27] == " " * 8 + ":param ping_pong: int, value in [0,1], "
    assert lines[30] == " " * 16 + "1: 输出pong;"
