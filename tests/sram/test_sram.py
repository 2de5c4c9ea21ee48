"""The SRAM image and jump-table stand-ins agree: an image, its address list
and a compiled table point at the same samples."""
import struct

import pytest

import src.jumptable
import src.sram
from src.jumptable import Compiler, common
from src.jumptable.jumptable import OP_WAVE, Jumptable
from src.sram import Sram


class Wave:
    """Test-local waveform: distinct int16 samples, `samples` per period."""

    def __init__(self, name, samples, first=1):
        self.name = name
        self.samples = [first + i for i in range(samples)]

    def getContent(self, cycle=1):
        n = int(len(self.samples) * cycle)
        return struct.pack("<%dh" % n, *(self.samples * (int(cycle) + 1))[:n])


class Formula:
    """A symbolic sum as the sample-array waveform builds it."""

    def __init__(self, *waves):
        self._formular = [waves[0]]
        for w in waves[1:]:
            self._formular += ["+", w]
        self.cnt = 2


def word_content(sram, start, stop):
    size = 2 * sram.word
    base = (start - sram.BaseAddress) * size
    return sram.getSramContent()[base:(stop - sram.BaseAddress + 1) * size]


@pytest.mark.parametrize("samplerate, clock, word", [(2e9, 4e-9, 8), (6.08e9, 32 / 6.08e9, 32), (1e9, 4e-9, 4)])
def test_waves_lie_at_the_addresses_reported(samplerate, clock, word):
    sram = Sram(samplerate=samplerate, clock=clock, logger=None)
    waves = [Wave("a", 20), Wave("b", 2 * word, 100), Wave("c", 1, 7)]
    for w in waves:
        sram.addWave(w, 1)
    assert sram.word == word
    layout = sram.getSramAddressList()
    assert list(layout) == ["a", "b", "c"]
    assert layout["a"][0] == sram.BaseAddress
    for w in waves:
        start, stop, samples = layout[w.name]
        assert samples == len(w.samples)
        got = word_content(sram, start, stop)
        assert got[:2 * samples] == w.getContent() and not any(got[2 * samples:])
    assert layout["b"][0] == layout["a"][1] + 1 and layout["c"][0] == layout["b"][1] + 1
    assert len(sram.getSramContent()) == 2 * word * (layout["c"][1] + 1 - sram.BaseAddress)


def test_cycles_and_formula():
    sram = Sram()
    a, b = Wave("a", 3), Wave("b", 5, 50)
    sram.addWave(a, 2.5)
    sram.addWave(Formula(a, b), 1)
    layout = sram.getSramAddressList()
    assert layout["a"][2] == 7
    start, stop, samples = layout["a+b"]
    assert samples == 16 and word_content(sram, start, stop)[:32] == (a.getContent() + b.getContent()) * 2


@pytest.mark.parametrize("waves", [[Wave("a", 4), Wave("a", 4)], [Wave("z", 0)]], ids=["duplicate", "empty"])
def test_image_refuses(waves):
    sram = Sram()
    with pytest.raises(ValueError):
        for w in waves:
            sram.addWave(w, 1)


def test_compiled_table_points_at_the_image(capsys):
    sram = Sram()
    for w in [Wave("wave1", 20), Wave("wave3", 9)]:
        sram.addWave(w, 1)
    layout = sram.getSramAddressList()
    table = Compiler(sram).compile({
        "blank0": {"type": "idle", "count": 5},
        "wave1": {"type": "wave", "waveType": "wave1", "count": 2},
        "blank2": {"type": "idle", "count": 162, "note": "kept"},
        "counters": 0,
        "wave3": {"type": "wave", "waveType": "wave3"},
    })
    B, s1, s3 = sram.BaseAddress, layout["wave1"], layout["wave3"]
    assert list(table) == [table.idle(5, B, B), table.wave(2, s1[0], s1[1]), table.idle(162, s1[1], s1[1]),
                           table.wave(1, s3[0], s3[1]), table.end(s3[1], s3[1])]
    assert table._firstwave_index == 1
    content = table.getJumptableContent()
    assert [struct.unpack_from("<HHIii", content, 16 * i) for i in range(len(table))] == [tuple(e) for e in table]
    sram.printSramTable()
    table.print()
    out = capsys.readouterr().out
    assert "wave3" in out and "first wave entry: 1" in out


@pytest.mark.parametrize("settings, error", [
    ({"w": {"type": "wave", "waveType": "nope"}}, ValueError),
    ({"w": {"type": "loop"}}, ValueError),
    ({"w": {"type": "idle", "count": -1}}, ValueError),
    ({"w": {"type": "idle", "count": 2.5}}, TypeError),
])
def test_compiler_refuses(settings, error):
    sram = Sram()
    sram.addWave(Wave("w", 8), 1)
    with pytest.raises(error):
        Compiler(sram).compile(settings)


def test_compiler_keeps_dds_requests_and_compiles_again():
    sram = Sram()
    sram.addWave(Wave("w", 8), 1)
    compiler = Compiler(sram)
    loader = object()
    assert compiler.set_dds(loader, channel=2) is None
    assert compiler.dds_requests == [(loader, 2)]
    assert compiler.compile({"w": {"type": "wave", "waveType": "w"}}).length() == 2
    assert compiler.compile({}).length() == 1


def test_package_names():
    assert src.sram.Sram is Sram and src.jumptable.Compiler is Compiler
    assert OP_WAVE not in {common.OP_IDLE, common.OP_END, common.OP_FIBER, common.OP_NOP, common.OP_TRIG,
                           common.OP_JUMP}
    with pytest.raises(ValueError):
        Jumptable().fiber(1, 2**32, 0, 0)
