"""Method calls of the C++ classes against the same classes written in Python,
in one run.

Each Python twin below does what the C++ method does, the way a lab's Python
module would write it: same base classes (the packet base is the Python
`Generator` for both), same module constants looked up at call time, same
calls of sibling methods through `self`. Prints per case the best time per
call of each and their ratio (C++ / Python; below 1 the C++ method is
faster). Run from the repository root:

    .venv/bin/python bench/calls.py
"""
import os
import sys
import timeit

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no BLAS threads spinning beside the timed calls
from abc import ABCMeta, abstractmethod

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from src.awg.iirblock import Iirblock  # noqa: E402
from src.awg.registry import Registry  # noqa: E402
from src.infrastructure.generator import Generator  # noqa: E402
from src.wave.samplewaver import SampleWaver  # noqa: E402

REPEATS = 9
TARGET_SECONDS = 0.05  # per timing run

# ---- Python twins ------------------------------------------------------------------

CHANNEL = 0
READBACK = 3
RESET = 4
B0_QUAN, B1_QUAN, A1_QUAN = 2, 6, 10
UDP_IP_READBACK, TRIGGER_CNT, READBACK_OFFSET = 34, 48, 51
BUILD, SYNC_FAIL, FAIL_TIME, CNT_VALUE_OUT = 0, 1, 2, 4
MEM_OUT_CNTA, MEM_OUT_CNTB, MEM_OUT_CNTC, MEM_OUT_CNTD, LED_SHIN_CNT = 7, 9, 11, 13, 15


class PyRegistry(Generator):
    def __init__(self, **kwargs):
        super().__init__(pkt_len=58, **kwargs)

    def clear(self):
        self.payload = bytearray(58)

    def readback(self, channel=0):
        self.payload[CHANNEL] = channel
        self.payload[READBACK] = 1
        payload = bytes(self.payload)
        self.clear()
        return payload

    def parseReadBack(self, payload):
        le = int.from_bytes
        return {
            "UDP_IP": list(payload[UDP_IP_READBACK:UDP_IP_READBACK + 4])[::-1],
            "TRIGGER_CNT": le(payload[TRIGGER_CNT:TRIGGER_CNT + 2], "little"),
            "BUILD": payload[READBACK_OFFSET + BUILD],
            "SYNC_FAIL": payload[READBACK_OFFSET + SYNC_FAIL],
            "FAIL_TIME": le(payload[READBACK_OFFSET + FAIL_TIME:READBACK_OFFSET + FAIL_TIME + 2], "little"),
            "CNT_VALUE_OUT": le(payload[READBACK_OFFSET + CNT_VALUE_OUT:READBACK_OFFSET + CNT_VALUE_OUT + 2], "little"),
            "MEM_OUT_CNTA": le(payload[READBACK_OFFSET + MEM_OUT_CNTA:READBACK_OFFSET + MEM_OUT_CNTA + 2], "little"),
            "MEM_OUT_CNTB": le(payload[READBACK_OFFSET + MEM_OUT_CNTB:READBACK_OFFSET + MEM_OUT_CNTB + 2], "little"),
            "MEM_OUT_CNTC": le(payload[READBACK_OFFSET + MEM_OUT_CNTC:READBACK_OFFSET + MEM_OUT_CNTC + 2], "little"),
            "MEM_OUT_CNTD": le(payload[READBACK_OFFSET + MEM_OUT_CNTD:READBACK_OFFSET + MEM_OUT_CNTD + 2], "little"),
            "LED_SHIN_CNT": le(payload[READBACK_OFFSET + LED_SHIN_CNT:READBACK_OFFSET + LED_SHIN_CNT + 4], "little"),
        }


class PyIirblock(Generator):
    def __init__(self, **kwargs):
        super().__init__(14, **kwargs)

    def set_coe(self, coe_b0_real, coe_b1_real, coe_a1_real):
        self.setWord(B0_QUAN, coe_b0_real)
        self.setWord(B1_QUAN, coe_b1_real)
        self.setWord(A1_QUAN, coe_a1_real)


class PyWaver(metaclass=ABCMeta):
    def __init__(self, name):
        self.cls = self.__class__.__name__
        self.name = name

    @abstractmethod
    def getContent(self, cycle=1):
        pass

    @abstractmethod
    def getArray(self, cycle=1):
        pass

    @abstractmethod
    def getTicks(self, cycle) -> int:
        pass


class PySampleWaver(PyWaver):
    def __init__(self, wave, name="sample_waver", amplitude=32767, offset=0, phase=0, marker=None, rfsoc_flag=0):
        super().__init__(name)
        self.wave = wave
        self.amplitude = amplitude
        self.offset = offset
        self.phase = phase
        self.len = len(wave)
        self.rfsoc_flag = rfsoc_flag
        self.cnt = 1
        self.marker = marker

    def getName(self):
        return self.name

    def getTicks(self, cycle):
        return int(cycle * self.len)

    def getArray(self, cycle=1):
        if cycle == 1:
            s = self.wave * self.amplitude + self.offset
        else:
            fraction = cycle % 1
            repeats = int(cycle // 1 + 1 if fraction != 0 else cycle // 1)
            s = np.tile(self.wave, repeats)[:self.getTicks(cycle)] * self.amplitude + self.offset
        a = np.clip(s, -32768, 32767).astype(np.int16)
        if self.rfsoc_flag == 0:
            return a
        return a >> 2

    def getContent(self, cycle=1):
        a = self.getArray(cycle)
        if self.marker is None:
            return a.astype("<i2").tobytes()
        n, m = len(a), len(self.marker)
        marks = self.marker if m == n else (self.marker[:n] if m > n else np.pad(self.marker, (0, n - m)))
        return ((a.astype(np.int64) & 0xFFFE) | marks).astype("<i2").tobytes()


# ---- timing ------------------------------------------------------------------------


def per_call(stmt, envs):
    """Best seconds per call of `stmt` in each environment, the runs interleaved
    so that a busy machine slows both sides alike."""
    timers = [timeit.Timer(stmt, globals=env) for env in envs]
    numbers = []
    for timer in timers:
        number, _ = timer.autorange()
        numbers.append(max(1, int(number * TARGET_SECONDS / 0.2)))
    best = [float("inf")] * len(timers)
    for _ in range(REPEATS):
        for i, (timer, number) in enumerate(zip(timers, numbers)):
            best[i] = min(best[i], timer.timeit(number) / number)
    return best


def main():
    wave16 = np.linspace(-1, 1, 16)
    reply = bytes(range(70))
    cpp = {"r": Registry(), "i": Iirblock(), "w": SampleWaver(wave16), "Registry": Registry, "reply": reply}
    py = {"r": PyRegistry(), "i": PyIirblock(), "w": PySampleWaver(wave16), "Registry": PyRegistry, "reply": reply}
    assert cpp["r"].readback(channel=0) == py["r"].readback(channel=0)
    assert cpp["r"].parseReadBack(reply) == py["r"].parseReadBack(reply)
    assert cpp["w"].getContent() == py["w"].getContent()
    cpp["i"].set_coe(1, 2, 3)
    py["i"].set_coe(1, 2, 3)
    assert cpp["i"].getPayload() == py["i"].getPayload()

    cases = [
        ("Registry.readback(channel=0)", "r.readback(channel=0)"),
        ("Registry.readback()", "r.readback()"),
        ("Registry.parseReadBack(70 B)", "r.parseReadBack(reply)"),
        ("Iirblock.set_coe(1, 2, 3)", "i.set_coe(1, 2, 3)"),
        ("SampleWaver.getName()", "w.getName()"),
        ("SampleWaver.getContent(), 16", "w.getContent()"),
        ("Registry()", "Registry()"),
    ]
    print("best of {} runs; ratio = C++ / Python".format(REPEATS))
    print("{:<32} {:>10} {:>10} {:>7}".format("method", "C++ ns", "Python ns", "ratio"))
    for label, stmt in cases:
        c, p = per_call(stmt, (cpp, py))
        print("{:<32} {:>10.0f} {:>10.0f} {:>7.2f}".format(label, c * 1e9, p * 1e9, c / p))


if __name__ == "__main__":
    main()
