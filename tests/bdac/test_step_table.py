"""StepTable: the 3-byte step instructions, waits split at 0xFFFFF cycles,
the row listing and the printed table."""
import math

import pytest

from src.bdac import step_table
from src.bdac.step_table import StepTable

HEADER = "| Opt entry | Opt name | Opt value | Opt code(bit endian) |"


def test_module_constants_and_names():
    assert (step_table.NOP, step_table.OUTPUT, step_table.DELAY, step_table.FINAL) == (0, 12, 13, 15)
    assert list(StepTable.opt_key_dict.items()) == [(0, "NOP"), (12, "OUTPUT"), (13, "DELAY"), (15, "FINAL")]
    t = StepTable()
    assert [t.decode(k) for k in (0, 12, 13, 15, 3, 9)] == ["NOP", "OUTPUT", "DELAY", "FINAL", "通道3", "通道9"]


@pytest.mark.parametrize("insert, args, entries, wire", [
    ("insertFinal", (), [(15, 0)], "0000f0"),
    ("insertBias", (3, -1), [(3, -1)], "ffff3f"),
    ("insertBias", (8, 0x7FFFF), [(8, 0x7FFFF)], "ffff87"),
    ("insertEnable", (0xFF,), [(12, 0xFF)], "ff00c0"),
    ("insertOpt", (1, 0x123456), [(1, 0x123456)], "563412"),     # recorded unmasked, sent as its low 20 bits
    ("insertDelay", (40,), [(13, 1)], "0100d0"),
])
def test_instruction_words(insert, args, entries, wire):
    t = StepTable()
    getattr(t, insert)(*args)
    assert t.opt_table == entries
    assert t.getOptTableBytes() == bytes.fromhex(wire) and type(t.getOptTableBytes()) is bytes


@pytest.mark.parametrize("clock_frequency, delay, cycles", [
    (25e6, 0, [0]),
    (25e6, 20, [0]),                       # half a cycle: to the even neighbour
    (25e6, 60, [2]),
    (25e6, 100, [2]),
    (25e6, 140, [4]),
    (25e6, 50000000, [1048575, 201425]),
    (25e6, 41943000, [1048575, 0]),        # exactly one full instruction, then the rest 0
    (25e6, 41943020, [1048575, 1]),        # 1048575.5 cycles rounds to 1048576
    (30e6, 99, [3]),                       # 33 ns a cycle
])
def test_waits_split_into_delay_instructions(clock_frequency, delay, cycles):
    t = StepTable(clock_frequency=clock_frequency)
    t.insertDelay(delay)
    assert t.opt_table == [(13, c) for c in cycles]
    assert t.getOptTableBytes() == b"".join((0xD00000 | c).to_bytes(3, "little") for c in cycles)


def test_clock_is_the_truncated_period_and_survives_reset():
    t = StepTable(clock_frequency=30e6)
    assert t.clock == 33 and StepTable().clock == 40
    t.insertBias(1, 5)
    t.insertFinal()
    t.reset()
    assert (t.opt_table, t.getOptTableBytes(), t.clock) == ([], b"", 33)


def test_inserts_go_through_insert_opt():
    class Spy(StepTable):
        def __init__(self):
            StepTable.__init__(self)
            self.seen = []

        def insertOpt(self, op_code, op_value):
            self.seen.append((op_code, op_value))
            StepTable.insertOpt(self, op_code, op_value)

    t = Spy()
    t.insertBias(2, 7)
    t.insertEnable(3)
    t.insertDelay(50000000)
    t.insertFinal()
    assert t.seen == [(2, 7), (12, 3), (13, 1048575), (13, 201425), (15, 0)] == t.opt_table


@pytest.mark.parametrize("call, args, error", [
    ("insertBias", (1, 0.5), TypeError),            # a float level is no code
    ("insertDelay", (-40,), ValueError),            # would be masked into a near-maximal wait
    ("insertDelay", (-1e-9,), ValueError),
    ("insertDelay", (math.nan,), ValueError),
    ("insertDelay", ("40",), TypeError),
])
def test_bad_values_insert_nothing(call, args, error):
    t = StepTable()
    t.insertFinal()
    with pytest.raises(error):
        getattr(t, call)(*args)
    assert t.opt_table == [(15, 0)] and t.getOptTableBytes() == bytes.fromhex("0000f0")


def test_zero_clock_frequency():
    with pytest.raises(ZeroDivisionError):
        StepTable(clock_frequency=0)


def test_rows_and_printed_table(capsys):
    t = StepTable()
    t.printOptTable()
    empty = capsys.readouterr().out
    assert HEADER in empty and "0x" not in empty

    t.insertBias(3, -1)
    t.insertDelay(1600)
    t.insertFinal()
    rows = t.getOptTableDict()
    assert rows == [
        {"index": 0, "opt_key": "通道3", "opt_value": -1, "opt_code": "0x 3fffff"},
        {"index": 1, "opt_key": "DELAY", "opt_value": 40, "opt_code": "0x d00028"},
        {"index": 2, "opt_key": "FINAL", "opt_value": 0, "opt_code": "0x f00000"},
    ]
    assert [list(r) for r in rows] == [["index", "opt_key", "opt_value", "opt_code"]] * 3
    assert t.printOptTable() is None
    lines = capsys.readouterr().out.splitlines()
    assert HEADER in lines
    body = [[cell.strip() for cell in line.strip("|").split("|")] for line in lines if line.startswith("|")][1:]
    assert body == [["0", "通道3", "-1", "0x 3fffff"], ["1", "DELAY", "40", "0x d00028"], ["2", "FINAL", "0", "0x f00000"]]
