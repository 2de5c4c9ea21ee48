"""Fixtures of the ADC tests: result packets of random counts, a plain numpy
reference of the reassembly, and the emulated ADC board."""
import struct

import numpy as np
import pytest

from tools.emulator_adc import AdcBoard
from tools.testnet import ip


def reference(packets, start=0, size=None):
    """The packets' bytes [start, start + size) end to end, as float64 counts: the plain numpy reassembly."""
    taken = [bytes(p[start:None if size is None else start + size]) for p in packets]
    return np.frombuffer(b"".join(taken), ">i2").astype(np.float64)


class Packets:
    """Random result packets with a seeded generator."""

    def __init__(self, seed=7):
        self.rng = np.random.default_rng(seed)

    def bytes(self, n):
        return self.rng.integers(0, 256, n, dtype=np.uint8).tobytes()

    def bodies(self, count, size):
        return [self.bytes(size) for _ in range(count)]

    def numbered(self, counters, size):
        """Packets of `size` body bytes behind the given 2-byte big-endian counters."""
        return [struct.pack(">H", c) + self.bytes(size) for c in counters]


@pytest.fixture
def packets():
    return Packets()


@pytest.fixture
def ref():
    return reference


@pytest.fixture
def adc_board():
    """The emulated ADC board on ip(4):10000, the address of board ADC1 in the session's configuration."""
    board = AdcBoard(ip(4))
    yield board
    board.close()
