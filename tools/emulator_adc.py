"""An ADC board for the board emulator: it streams the result packets of an
acquisition of a known test signal over UDP, in shuffled order.

The board listens like any emulated board (tools/emulator.py). It keeps the
last demodulation-window table (800 bytes) and mixing table (1026 bytes) it
was sent, and answers an acquisition request, a datagram of the emulator's
own made by `acquire_request(mode)`, with a burst of result packets:

- "avg": 1026-byte averaged packets: 2-byte counter, 512 samples;
- "raw": 1282-byte raw packets: 2-byte counter, 80 points of 8 channels;
- "demod": demodulation packets of the current layout: 2-byte counter, then
  the value pairs of every window, frequency and channel of one repetition;
- "demod_old": 88-byte packets: the 20 value pairs of one window, the window
  index at byte 81 and the counter at bytes 82-83.

Every value is a big-endian signed 16-bit count; counters are big-endian and
count from `first_counter`, wrapping at 65536. `Acquisition.expected` is the
signal sent, in the layout the result records give it back.
"""
import random
import struct
import time

import numpy as np

from tools.emulator import BOARD_PORT, BoardEmulator

WINDOW_TABLE_LEN = 800
MIX_TABLE_LEN = 1026
REQUEST = b"ADC-ACQUIRE:"
MODES = ("avg", "raw", "demod", "demod_old")


def acquire_request(mode):
    """The datagram that makes the emulated board stream one burst of `mode`."""
    if mode not in MODES:
        raise ValueError("unknown acquisition mode %r" % (mode,))
    return REQUEST + mode.encode()


def counter(i, first=0):
    return struct.pack(">H", (first + i) % 65536)


def counts(values):
    """Round to board counts, as int16; the extremes stay in range."""
    return np.clip(np.rint(values), -32768, 32767).astype(np.int16)


def avg_packets(samples, first=0):
    """Averaged packets of a run of 512 * k samples, in counter order."""
    body = counts(samples).astype(">i2").reshape(-1, 512)
    return [counter(i, first) + b.tobytes() for i, b in enumerate(body)]


def raw_packets(samples, first=0):
    """Raw packets of samples of shape (8, 80 * k): point by point, channels 0 to 7."""
    points = counts(samples).T.astype(">i2").reshape(-1, 80 * 8)
    return [counter(i, first) + b.tobytes() for i, b in enumerate(points)]


def demod_packets(values, first=0):
    """Current-layout packets of values of shape (M, windows, frequencies, channels, 2), one per repetition."""
    reps = counts(values).astype(">i2")
    return [counter(m, first) + r.tobytes() for m, r in enumerate(reps)]


def demod_old_packets(values, first=0):
    """88-byte packets of values of shape (M, windows, 20, 2): repetition by repetition, window by window."""
    reps = counts(values).astype(">i2")
    out = []
    for m, rep in enumerate(reps):
        for w, window in enumerate(rep):
            i = m * len(rep) + w
            out.append(window.tobytes() + bytes([0, w % 256]) + counter(i, first) + bytes(4))
    return out


class Acquisition:
    """One burst of a mode: the signal (`expected`, as the records return it) and its packets in counter order."""

    def __init__(self, mode, packets_or_reps=24, windows=3, frequencies=4, channels=8, first_counter=0):
        k = packets_or_reps
        if mode == "avg":
            s = np.arange(512 * k)
            signal = counts(20000 * np.sin(2 * np.pi * s / 200) + 9000 * np.cos(2 * np.pi * s / 37))
            signal[:2] = (-32768, 32767)
            self.packets = avg_packets(signal, first_counter)
            self.expected = signal.astype(np.float64)
        elif mode == "raw":
            p = np.arange(80 * k)
            signal = counts([3000 * (j + 1) * np.sin(2 * np.pi * p / (50 + j) + j) for j in range(8)])
            self.packets = raw_packets(signal, first_counter)
            self.expected = signal.astype(np.float64)
        elif mode == "demod":
            shape = (k, windows, frequencies, channels)
            self.packets, self.expected = self._pairs(shape, demod_packets, first_counter, (1, 2, 3, 4, 0))
        elif mode == "demod_old":
            self.packets, self.expected = self._pairs((k, windows, 20), demod_old_packets, first_counter, (1, 2, 3, 0))
        else:
            raise ValueError("unknown acquisition mode %r" % (mode,))
        self.mode = mode
        self.packet_len = len(self.packets[0]) if self.packets else 0

    @staticmethod
    def _pairs(shape, build, first, axes):
        # a phasor per (repetition, window, ...), its amplitude growing along the last axis
        index = np.indices(shape)
        amplitude = 1000.0 * (index[-1] + 1) + 50.0 * index[-2]
        phase = 2 * np.pi * (0.01 * index[0] + 0.3 * index[1] + 0.05 * index[-2])
        values = counts(np.stack([amplitude * np.cos(phase), amplitude * np.sin(phase)], axis=-1))
        return build(values, first), values.astype(np.float64).transpose(axes)


class AdcBoard(BoardEmulator):
    """An emulated ADC board on (ip, port): answers acquisition requests with shuffled bursts.

    `acquisitions` maps each mode to its Acquisition; `drop` and `duplicate`
    list positions (in counter order) of packets to leave out or send twice.
    """

    GROUP = 32        # packets sent back to back before a short pause,
    PAUSE = 0.0005    # so the receiver's socket buffer keeps up

    def __init__(self, ip="127.0.0.4", port=BOARD_PORT, seed=2024, **shape):
        self.acquisitions = {mode: Acquisition(mode, **shape) for mode in MODES}
        self.window_table = None
        self.mix_table = None
        self.drop = ()
        self.duplicate = ()
        self.sent_order = []      # counter-order positions of the last burst, as sent
        self._random = random.Random(seed)
        super().__init__(ip, port)

    def burst(self, mode):
        """The positions of the packets of one burst, shuffled, with drops and duplicates applied."""
        count = len(self.acquisitions[mode].packets)
        order = [i for i in range(count) if i not in self.drop] + [i for i in self.duplicate if i < count]
        self._random.shuffle(order)
        return order

    def answers(self, payload, addr):
        if payload.startswith(REQUEST):
            mode = payload[len(REQUEST):].decode(errors="replace")
            if mode in self.acquisitions:
                self.stream(mode, addr)
            return []
        if len(payload) == WINDOW_TABLE_LEN:
            self.window_table = payload
            return []
        if len(payload) == MIX_TABLE_LEN:
            self.mix_table = payload
            return []
        return super().answers(payload, addr)

    def stream(self, mode, to):
        packets = self.acquisitions[mode].packets
        self.sent_order = self.burst(mode)
        for n, i in enumerate(self.sent_order, 1):
            self.send(packets[i], to)
            if n % self.GROUP == 0:
                time.sleep(self.PAUSE)

