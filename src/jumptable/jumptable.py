"""Jump-table object: entries laid over SRAM addresses, and their bytes.

Stand-in for the lab's jump-table component; not part of the deliverables.

An entry is (op, index, param, from_address, to_address). `op` is one of the
opcodes of `common`, or OP_WAVE for a wave played `param` times over the
SRAM addresses from_address..to_address (the compiler's entries). `index` is
the fibre channel of a fibre send, `param` the idle length, fibre value,
jump entry number or play count; both are 0 where an operation has none.

Content: 16 bytes per entry, in table order, little-endian:
op (u16), index (u16), param (u32), from_address (i32), to_address (i32).
Values that do not fit are refused when the entry is made.
"""
import operator
import struct
from collections import namedtuple

from prettytable import PrettyTable

from . import common

OP_WAVE = 0
ENTRY = struct.Struct("<HHIii")

OP_NAMES = {OP_WAVE: "wave", common.OP_IDLE: "idle", common.OP_END: "end", common.OP_FIBER: "fiber",
            common.OP_NOP: "nop", common.OP_TRIG: "trig", common.OP_JUMP: "jump"}

Entry = namedtuple("Entry", "op index param from_address to_address")


def _field(what, value, low, high):
    value = operator.index(value)  # TypeError for anything but an integer
    if not low <= value <= high:
        raise ValueError("{} {} out of range [{}, {}]".format(what, value, low, high))
    return value


def _entry(op, index, param, from_address, to_address):
    return Entry(op, _field("fibre channel", index, 0, 0xFFFF), _field("parameter", param, 0, 0xFFFFFFFF),
                 _field("from-address", from_address, -2**31, 2**31 - 1),
                 _field("to-address", to_address, -2**31, 2**31 - 1))


class Jumptable(object):
    """An ordered list of jump-table entries."""

    def __init__(self):
        self.entries = []
        self._firstwave_index = 0

    # factories: each returns an entry without adding it
    def nop(self, fromAddress, toAddress):
        return _entry(common.OP_NOP, 0, 0, fromAddress, toAddress)

    def trig(self, fromAddress, toAddress):
        return _entry(common.OP_TRIG, 0, 0, fromAddress, toAddress)

    def idle(self, n, fromAddress, toAddress):
        return _entry(common.OP_IDLE, 0, n, fromAddress, toAddress)

    def fiber(self, index, value, fromAddress, toAddress):
        return _entry(common.OP_FIBER, index, value, fromAddress, toAddress)

    def jump(self, entry, from_address, to_address):
        return _entry(common.OP_JUMP, 0, entry, from_address, to_address)

    def end(self, fromAddress, toAddress):
        return _entry(common.OP_END, 0, 0, fromAddress, toAddress)

    def wave(self, count, fromAddress, toAddress):
        return _entry(OP_WAVE, 0, count, fromAddress, toAddress)

    def append(self, entry):
        if not isinstance(entry, Entry):
            raise TypeError("a jump-table entry is made by the table's factories, got {!r}".format(entry))
        self.entries.append(entry)

    def length(self):
        return len(self.entries)

    def __len__(self):
        return len(self.entries)

    def __iter__(self):
        return iter(self.entries)

    def __getitem__(self, i):
        return self.entries[i]

    def getJumptableContent(self):
        return b"".join(ENTRY.pack(*e) for e in self.entries)

    def print(self):
        table = PrettyTable(["entry", "op", "index", "param", "from", "to"])
        for i, e in enumerate(self.entries):
            table.add_row([i, OP_NAMES.get(e.op, e.op), e.index, e.param, e.from_address, e.to_address])
        print("first wave entry: {}".format(self._firstwave_index))
        print(table)
