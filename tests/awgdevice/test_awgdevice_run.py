"""run and set_jumptable: the SRAM image, the jump table, the codes and the
register instruction per channel, pass-through mode, the readback branch,
as the emulated AWG board receives them."""
import collections
import os
import subprocess
import sys

import numpy as np
import pytest

from src.awg.teskfpga import teskfpga
from src.jumptable import Compiler
from src.jumptable.compiler import UnknownWaveError
from src.sram import Sram
from src.wave import SampleWaver
from tools.testnet import ip

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PER_CHANNEL = ["amplitude", "offset", "sram", "jumptable", "reg"]


def kinds(events):
    return [e[0] for e in events]


def padded(content, word=8):
    """A wave's content as the SRAM image holds it: whole words of `word` samples."""
    return content + bytes(-len(content) % (2 * word))


def test_default_run_on_every_channel(awg, board):
    assert awg.run() is None
    board.settle()
    assert board.events[0] == ("firstwave", 0)
    assert kinds(board.events[1:]) == PER_CHANNEL * 4
    assert [e[1] for e in board.events[1:]] == [c for c in range(4) for _ in PER_CHANNEL]
    for ch in board.channels:
        assert ch.sram == bytes(64) and ch.firstwave == 0 and ch.entries()[0][2] == 1
        assert (ch.amplitude_code, ch.offset_code, ch.mode, ch.numcycles, ch.keep_mode, ch.startdelay) == (32768, 0, 3, 0, 0, 0)
        assert ch.running and ch.trig_address == "00003f" and ch.sram_ping_pong == ch.jumptable_ping_pong == 0
    assert awg.amplitudes == [1] * 4 and awg.offsets == [0] * 4 and isinstance(awg.compiler, Compiler)


def test_one_channel_with_its_settings(awg, board):
    w = 0.5 * np.sin(np.linspace(0, 2 * np.pi, 40, endpoint=False))
    awg.run(wave=w, channel=2, amplitude=0.25, offset=-0.5, jt_cycles=5, run_mode=1, wave_cycles=3, ping_pong=1,
            keep_mode=2, startdelay=7, misspelt_keyword=1)
    board.settle()
    ch = board.channels[2]
    assert kinds(board.events) == ["firstwave"] + PER_CHANNEL
    assert ch.sram == padded(SampleWaver(w).getContent()) and ch.sram_ping_pong == ch.jumptable_ping_pong == 1
    assert ch.played().tolist() == np.frombuffer(ch.sram, "<i2").tolist() * 3
    assert (ch.amplitude_code, ch.offset_code, ch.mode, ch.numcycles, ch.keep_mode, ch.startdelay) == (8192, -16384, 1, 5, 2, 7)
    assert awg.keep_mode == [0, 0, 2, 0] and awg.amplitudes[2] == 0.25 and awg.offsets[2] == -0.5


def test_without_execute_only_the_first_wave_and_the_codes_go_out(awg, board):
    awg.compiler = before = object()
    awg.run(wave=np.ones(16), channel=2, execute=False, keep_mode=1)
    board.settle()
    assert board.events == [("firstwave", 0), ("amplitude", 2, 32768), ("offset", 2, 0)]
    assert awg.keep_mode[2] == 1 and awg.compiler is not before


def test_the_compiler_is_replaced_before_it_compiles(awg, board):
    awg.compiler = before = object()
    with pytest.raises(UnknownWaveError):
        awg.run(wave=np.ones(16), jt_settings={"w": {"type": "wave", "waveType": "no such wave"}})
    assert isinstance(awg.compiler, Compiler) and awg.compiler is not before
    awg.set_jumptable({"w": {"type": "wave", "waveType": "wave1", "count": 2}}, channel=1)
    board.settle()
    assert board.events == [("jumptable", 1)] and board.channels[1].entries()[0][2] == 2


def test_readback_branch_touches_nothing_else(awg, board):
    awg.compiler = before = object()
    status = awg.run(readback=True, channel=9, wave="not a wave")
    assert status["UDP_IP"] == [int(b) for b in ip(2).split(".")] and awg.compiler is before and awg.amplitudes == [0.816] * 4
    board.silent = True
    assert awg.run(readback=True) is None


@pytest.mark.parametrize("kw, name", [
    ({"jt_cycles": 1.0}, "jt_cycles"), ({"run_mode": True}, "run_mode"), ({"run_mode": 3.0}, "run_mode"),
    ({"wave_cycles": np.int64(1)}, "wave_cycles"), ({"ping_pong": False}, "ping_pong"),
    ({"keep_mode": True}, "keep_mode"), ({"startdelay": "0"}, "startdelay"),
])
def test_typed_arguments(awg, board, kw, name):
    with pytest.raises(TypeError, match="'%s'" % name):
        awg.run(**kw)
    board.settle()
    assert board.events == []


@pytest.mark.parametrize("kw", [{"run_mode": 4}, {"run_mode": -1}, {"keep_mode": 3}, {"keep_mode": 2**70}])
def test_mode_assertions(awg, board, kw):
    with pytest.raises(AssertionError) as caught:
        awg.run(**kw)
    assert caught.value.args == ()
    board.settle()
    assert board.events == []


def test_assertions_vanish_under_optimisation():
    script = (
        "from src.awgdevice import AWGDevice\n"
        "dev = AWGDevice('AWG1', timeout=0.1)\n"
        "for kw in ({'run_mode': 4}, {'keep_mode': 3}):\n"
        "    try:\n"
        "        dev.run(channel=0, **kw)\n"
        "    except AssertionError:\n"
        "        print('assertion')\n"
        "    except ValueError as e:\n"  # the handle refuses what the driver let through
        "        print('handle:', str(e).split()[0])\n"
        "print(dev.keep_mode[0])\n"
    )
    plain = subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True, text=True, timeout=60)
    optimised = subprocess.run([sys.executable, "-O", "-c", script], cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert plain.stdout.split("\n") == ["assertion", "assertion", "0", ""], plain.stderr
    assert optimised.stdout.split("\n") == ["handle: mode", "handle: keep_mode", "3", ""], optimised.stderr


def test_counters_entry(awg, board):
    """A truthy "counters" entry leaves run's own copy; set_jumptable compiles the description as given."""
    counters = {"type": "idle", "count": 3}  # truthy, and a table entry if it reached the compiler
    settings = {"wave1": {"type": "wave", "waveType": "wave1", "count": 2, "note": "extra keys pass"},
                "counters": counters}
    awg.run(wave=np.ones(8), jt_settings=settings, channel=0)
    assert settings["counters"] is counters
    awg.set_jumptable(settings, channel=1, ping_pong=1)
    board.settle()
    assert [e[0] for e in board.channels[0].entries()] == [0, 2]
    assert [e[0] for e in board.channels[1].entries()] == [0, 1, 2] and board.channels[1].jumptable_ping_pong == 1
    assert kinds(board.events) == ["firstwave"] + PER_CHANNEL + ["jumptable"]


def test_falsy_counters_reach_the_compiler(awg, namespace):
    seen = []

    class Recording(Compiler):
        def compile(self, jt_settings):
            seen.append(dict(jt_settings))
            return Compiler.compile(self, jt_settings)

    namespace["Compiler"] = Recording
    awg.run(wave=np.ones(8), jt_settings={"counters": 0, "wave1": {"type": "wave", "waveType": "wave1"}}, execute=False)
    assert seen == [{"counters": 0, "wave1": {"type": "wave", "waveType": "wave1"}}]


def test_list_of_waves(awg, board, capsys):
    a1, a2 = np.full(8, 0.25), np.full(16, -0.5)
    s = SampleWaver(np.full(8, 0.75), name="mine")
    settings = {"x": {"type": "wave", "waveType": "wave4"}, "y": {"type": "wave", "waveType": "mine"},
                "z": {"type": "wave", "waveType": "wave1"}}
    awg.run(wave=[a1, s, 5, a2], jt_settings=settings, channel=0)
    assert capsys.readouterr().out == "AWGDevice.run: 不支持的波形类型<class 'int'>\n"
    assert list(awg.compiler.sram.getSramAddressList()) == ["wave1", "mine", "wave4"]
    board.settle()
    played = board.channels[0].played()
    codes = lambda w: np.frombuffer(SampleWaver(w).getContent(), "<i2").tolist()
    assert played.tolist() == codes(a2) + codes(np.full(8, 0.75)) + codes(a1)


def test_a_symbolic_sum_is_laid_out_as_one_wave(awg, board):
    a, b = SampleWaver(np.full(8, 0.5), name="a"), SampleWaver(np.full(16, -0.5), name="b")
    awg.run(wave=[a + b], jt_settings={"f": {"type": "wave", "waveType": "a+b", "count": 2}}, channel=1)
    board.settle()
    assert board.channels[1].played().tolist() == np.frombuffer((a.getContent() + b.getContent()) * 2, "<i2").tolist()


@pytest.mark.parametrize("wave, error", [
    ([0.1, 0.2], UnknownWaveError),                  # a list of numbers: no wave reaches the image
    ((np.ones(4), np.ones(4)), TypeError),           # a tuple is one wave, which no sample pass takes
])
def test_waves_that_do_not_run(awg, board, capsys, wave, error):
    with pytest.raises(error):
        awg.run(wave=wave)
    board.settle()
    assert board.events == []


def test_same_content_object_for_every_channel(awg, board):
    seen = []
    flush = awg.handle.flushSramContent

    def spy(content, channel, ping_pong=0):
        seen.append(content)
        flush(content, channel, ping_pong)

    awg.handle.flushSramContent = spy
    awg.run(wave=np.ones(64))
    assert len(seen) == 4 and all(c is seen[0] for c in seen) and type(seen[0]) is bytes


def test_listings_below_warning(make_awg, board, capsys):
    make_awg(log_level=30).run(channel=[0, 1])
    assert capsys.readouterr().out == ""
    for level in (20, "info"):
        make_awg(log_level=level).run(channel=[0, 1])
        out = capsys.readouterr().out
        assert out.count("first wave entry") == 1 and out.count("samples") == 1


class TestPassThrough:
    @pytest.fixture
    def relayed(self, awg_config, make_awg, board):
        """A driver of a board with a pass-through port, recording the switch's state at every send."""
        awg_config(transparent={"02:00:00:00:00:01": "02:00:00:00:00:99"})
        dev = make_awg()
        sock = dev.handle.get_sock()
        dev.flags = []
        send = sock.send

        def recording(payload, *args, **kwargs):
            dev.flags.append(getattr(sock, "transparency", None))
            return send(payload, *args, **kwargs)

        sock.send = recording
        return dev

    def test_the_run_is_bracketed(self, relayed, board):
        relayed.run(transparent=True, channel=[0, 1])
        assert relayed.flags and set(relayed.flags) == {True}
        assert relayed.handle.get_sock().transparency is False
        assert relayed.run(transparent=True, readback=True)["BUILD"] == 0x21
        relayed.run(channel=0)
        assert relayed.flags[-1] is False

    def test_switched_off_after_an_error(self, relayed, board):
        with pytest.raises(IndexError):
            relayed.run(transparent=True, channel=[0, 7])
        assert relayed.handle.get_sock().transparency is False
        board.settle()
        assert kinds(board.events) == ["firstwave"] + PER_CHANNEL
        relayed.handle.reset(0)
        assert relayed.flags[-1] is False

    def test_the_error_of_the_run_passes_unchanged(self, relayed, namespace):
        failure = RuntimeError("image builder failed")

        class Failing(Sram):
            def addWave(self, waver, cycle=1):
                raise failure

        namespace["Sram"] = Failing
        with pytest.raises(RuntimeError) as caught:
            relayed.run(transparent=True)
        assert caught.value is failure and relayed.handle.get_sock().transparency is False


class TestSetJumptable:
    def test_before_any_run(self, awg, board):
        with pytest.raises(AttributeError):
            awg.set_jumptable({"w": {"type": "wave", "waveType": "wave1"}})
        board.settle()
        assert board.events == []

    @pytest.mark.parametrize("settings, ping_pong", [(collections.OrderedDict(), None), ([], None), ({}, 1.0)])
    def test_types(self, awg, settings, ping_pong):
        with pytest.raises(TypeError):
            awg.set_jumptable(settings, ping_pong=ping_pong)

    def test_every_channel_gets_a_table_of_its_own_compile(self, awg, board, namespace):
        awg.run(wave=np.ones(8), execute=False)
        compiled = []
        compile_ = awg.compiler.compile
        awg.compiler.compile = lambda d: compiled.append(d) or compile_(d)
        settings = {"w": {"type": "wave", "waveType": "wave1", "count": 4}}
        board.settle()
        board.events.clear()
        awg.set_jumptable(settings)
        board.settle()
        assert len(compiled) == 4 and all(d is settings for d in compiled)
        assert board.events == [("jumptable", c) for c in range(4)]
        assert all(ch.entries()[0][2] == 4 and ch.sram == b"" and ch.jumptable_ping_pong == 0 for ch in board.channels)


def test_handle_class_is_looked_up_when_a_driver_is_built(make_awg, board, namespace):
    class Marked(teskfpga):
        pass

    namespace["teskfpga"] = Marked
    assert type(make_awg().handle) is Marked
