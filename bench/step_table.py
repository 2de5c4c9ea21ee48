"""StepTable against the same class written in plain Python, in one run:
building a step program of levels and waits (long waits split into several
instructions), listing it as rows, and splitting one very long wait.

Prints, per case, the best time of each and their ratio (plain Python time
divided by the extension's: above 1 means the extension is faster). Run from
the repository root:

    .venv/bin/python bench/step_table.py [steps]
"""
import os
import sys
import timeit

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from src.bdac.step_table import StepTable  # noqa: E402
from src.infrastructure.transcoding import ito3bLE  # noqa: E402

REPEATS = 5


class PlainStepTable(object):
    """The step program as a lab would write it in Python."""
    opt_key_dict = {0: "NOP", 12: "OUTPUT", 13: "DELAY", 15: "FINAL"}

    def __init__(self, clock_frequency=25e6):
        self.opt_table = []
        self.opt_table_bytes = b""
        self.clock = int(1e9 / clock_frequency)

    def insertOpt(self, op_code, op_value):
        op_bytes = ito3bLE((op_code << 20) | (op_value & 0xFFFFF))
        self.opt_table.append((op_code, op_value))
        self.opt_table_bytes = self.opt_table_bytes + op_bytes

    def insertBias(self, ch, bias):
        self.insertOpt(ch, bias)

    def insertEnable(self, enable):
        self.insertOpt(12, enable)

    def insertDelay(self, delay):
        if delay < 0:
            raise ValueError("delay must not be negative")
        cycles = round(delay / self.clock)
        full, rest = divmod(cycles, 1048575)
        for _ in range(full):
            self.insertOpt(13, 1048575)
        self.insertOpt(13, rest)

    def insertFinal(self):
        self.insertOpt(15, 0)

    def decode(self, opt_key):
        return self.opt_key_dict[opt_key] if opt_key in self.opt_key_dict else "通道{}".format(opt_key)

    def getOptTableDict(self):
        rows = []
        for i, (op_code, op_value) in enumerate(self.opt_table):
            code = self.opt_table_bytes[3 * i:3 * i + 3][::-1].hex()
            rows.append({"index": i, "opt_key": self.decode(op_code), "opt_value": op_value, "opt_code": "0x " + code})
        return rows


def program(cls, steps):
    t = cls()
    t.insertEnable(0xFF)
    for i in range(steps):
        t.insertBias(i % 8 + 1, (i * 977) % 0xFFFFF - 0x80000)
        t.insertDelay(40 * (i % 100) if i % 50 else 50000000)
    t.insertFinal()
    return t


def long_wait(cls):
    t = cls()
    t.insertDelay(41943000 * 3000)
    return t


def best_time(call):
    return min(timeit.repeat(call, number=1, repeat=REPEATS))


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    built = program(StepTable, steps), program(PlainStepTable, steps)
    assert built[0].getOptTableBytes() == built[1].opt_table_bytes
    assert built[0].getOptTableDict() == built[1].getOptTableDict()
    cases = [
        ("build %d levels and waits" % steps, lambda cls: program(cls, steps)),
        ("list %d instructions as rows" % len(built[1].opt_table),
         lambda cls: built[0 if cls is StepTable else 1].getOptTableDict()),
        ("split one wait into 3001 instructions", long_wait),
    ]
    print("%-42s %12s %12s %8s" % ("case", "extension", "plain Python", "ratio"))
    for name, run in cases:
        ext = best_time(lambda: run(StepTable))
        plain = best_time(lambda: run(PlainStepTable))
        print("%-42s %10.2f ms %10.2f ms %7.2fx" % (name, ext * 1e3, plain * 1e3, plain / ext))


if __name__ == "__main__":
    main()
