"""Packet editor of the BDAC boards.

Stand-in for the lab's packet editor; not part of the deliverables. It keeps
each channel's settings and builds the contents that the board connection
`teskbdac` sends: the memory contents (the step program), the registry
content and the reset content.

Channels are numbered 1 to 8, as the launcher numbers them; the step
program's level opcode is the channel number itself.

Levels are volts within [-5, 5]. The board takes a signed 20-bit code:
code = round(volts * 0x7FFFF / 5), halves to the even neighbour, so +5 V is
524287, -5 V is -524287 and 0 V is 0 (negative codes are two's complement in
the instruction's 20-bit value). A NaN or infinite level, a level outside
[-5, 5], a channel outside 1 to 8 or a value of the wrong type is refused
(ValueError, TypeError) before anything changes.

Memory content: the step program (`StepTable`, 25 MHz step clock): the
output-enable instruction (bit ch-1 set when channel ch is on), then per
channel 1 to 8 its level, or for a dynamic bias each level followed by its
wait, then the end instruction. It goes out in packets of a 3-byte header
(start address in instructions, 2 bytes little-endian; instruction count,
1 byte) and up to MEMORY_CHUNK instructions, so a memory packet's length is
a multiple of 3.

Registry content, REGISTRY_LEN (40) bytes: the mode of channels 1 to 8 at
0-7 (0 not enabled, 1 trigger, 2 continuous), the program length in
instructions at 8-9, the trigger count of channels 1 to 8 at 10-25 (2 bytes
each, 0 = without limit); little-endian.

Reset content: the 7-byte `BDACReset` packet held as `bdac_reset`.
"""
import copy
import math
import numbers
import operator

from ..infrastructure.generator import Generator
from .bdac_reset import BDACReset
from .step_table import StepTable

CHANNELS = 8
MAX_VOLT = 5
FULL_SCALE_CODE = 0x7FFFF
MODE_OFF, MODE_TRIGGER, MODE_CONTINUOUS = 0, 1, 2
STEP_CLOCK = 25e6
MAX_TRIGGER_TIMES = 0xFFFF

MEMORY_HEADER = 3
MEMORY_CHUNK = 200
MAX_PROGRAM = 0xFFFF              # instructions the 2-byte address reaches

REGISTRY_LEN = 40
REG_MODE = 0
REG_PROGRAM_LEN = 8
REG_TRIGGER_TIMES = 10


def volts_to_code(volts):
    """The board code of a level in volts (see the module text)."""
    return int(round(volts * FULL_SCALE_CODE / MAX_VOLT))


def code_to_volts(code):
    return code * MAX_VOLT / FULL_SCALE_CODE


def channel_index(channel):
    """0-based index of a channel numbered 1 to 8."""
    if isinstance(channel, bool) or not hasattr(type(channel), "__index__"):
        raise TypeError("channel must be an int from 1 to %d, got %s" % (CHANNELS, type(channel).__name__))
    ch = operator.index(channel)
    if not 1 <= ch <= CHANNELS:
        raise ValueError("channel %d is outside 1 to %d" % (ch, CHANNELS))
    return ch - 1


def _real(value, what):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("%s must be a number, got %s" % (what, type(value).__name__))
    v = float(value)
    if not math.isfinite(v):
        raise ValueError("%s %r is not a finite number" % (what, value))
    return v


def level_code(volts):
    v = _real(volts, "level")
    if not -MAX_VOLT <= v <= MAX_VOLT:
        raise ValueError("level %r V is outside -%d to %d V" % (volts, MAX_VOLT, MAX_VOLT))
    return volts_to_code(v)


def bounded_int(value, what, low, high):
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError("%s must be an int, got %s" % (what, type(value).__name__))
    n = operator.index(value)
    if not low <= n <= high:
        raise ValueError("%s %d is outside %d to %d" % (what, n, low, high))
    return n


class Channel:
    """One channel's settings: output switch, mode, levels (codes) with their
    waits in ns (None for a static level) and trigger count."""

    def __init__(self):
        self.output = True
        self.mode = MODE_CONTINUOUS
        self.steps = [(0, None)]
        self.trigger_times = 0


class BDACRegistry(Generator):
    """The registry content (layout in the module text)."""

    def __init__(self, **kwargs):
        Generator.__init__(self, REGISTRY_LEN, **kwargs)


def _packet_options(kwargs):
    return {"logger": kwargs["logger"]} if kwargs.get("logger") is not None else {}


class EditorBase:
    """Channel settings and the step program, shared by both generations."""

    def __init__(self, **kwargs):
        self.channels = [Channel() for _ in range(CHANNELS)]
        self._delivered = None           # the program last handed out as memory contents
        self._program = self._build_program(self.channels)

    # -- settings (each checked whole before anything changes) ----------------
    def setOutput(self, channel, output):
        i = channel_index(channel)
        self.channels[i].output = bool(output)

    def setBias(self, channel, bias):
        i = channel_index(channel)
        code = level_code(bias)
        self._replace(i, steps=[(code, None)], mode=MODE_CONTINUOUS, trigger_times=0)

    def setDynamicBias(self, channel, biases, timeLens, trigger_times=0):
        i = channel_index(channel)
        biases, timeLens = list(biases), list(timeLens)
        if not biases:
            raise ValueError("a dynamic bias needs at least one level")
        if len(biases) != len(timeLens):
            raise ValueError("%d levels but %d durations" % (len(biases), len(timeLens)))
        codes = [level_code(b) for b in biases]
        waits = []
        for t in timeLens:
            if _real(t, "duration") < 0:
                raise ValueError("duration %r ns is negative" % (t,))
            waits.append(t)
        times = bounded_int(trigger_times, "trigger_times", 0, MAX_TRIGGER_TIMES)
        self._replace(i, steps=list(zip(codes, waits)), mode=MODE_TRIGGER, trigger_times=times)

    def setMode(self, channel, mode):
        i = channel_index(channel)
        self.channels[i].mode = bounded_int(mode, "mode", MODE_OFF, MODE_CONTINUOUS)

    def _replace(self, index, **fields):
        channels = copy.deepcopy(self.channels)
        for k, v in fields.items():
            setattr(channels[index], k, v)
        self._check_program_length(channels)
        self.channels = channels

    # -- the step program --------------------------------------------------------
    @staticmethod
    def _program_length(channels):
        clock = int(1e9 / STEP_CLOCK)
        n = 2                                         # output enable, end
        for ch in channels:
            for _, wait in ch.steps:
                n += 1
                if wait is not None:
                    n += int(round(wait / clock)) // 0xFFFFF + 1
        return n

    def _check_program_length(self, channels):
        n = self._program_length(channels)
        if n > MAX_PROGRAM:
            raise ValueError("the step program would take %d instructions; the board holds %d" % (n, MAX_PROGRAM))

    @staticmethod
    def _build_program(channels):
        table = StepTable(clock_frequency=STEP_CLOCK)
        table.insertEnable(sum(1 << i for i, ch in enumerate(channels) if ch.output))
        for i, ch in enumerate(channels):
            for code, wait in ch.steps:
                table.insertBias(i + 1, code)
                if wait is not None:
                    table.insertDelay(wait)
        table.insertFinal()
        return table

    def compile(self):
        """Brings the contents up to date; True when the memory contents differ
        from the ones last handed out (or none were)."""
        self._program = self._build_program(self.channels)
        self._build_registry()
        return self._program.getOptTableBytes() != self._delivered

    def memroyContentIter(self):
        program = self._program.getOptTableBytes()
        self._delivered = program
        step = 3
        chunks = []
        for start in range(0, len(program) // step, MEMORY_CHUNK):
            body = program[start * step:(start + MEMORY_CHUNK) * step]
            chunks.append(start.to_bytes(2, "little") + bytes([len(body) // step]) + body)
        return chunks

    def reset(self):
        """Clears all current settings."""
        self.channels = [Channel() for _ in range(CHANNELS)]

    def _build_registry(self):
        raise NotImplementedError


class BDACEditor(EditorBase):
    """Packet editor of the later board generation.

    Channels 1 to 8; levels in volts within [-5, 5], sent as the code
    round(volts * 0x7FFFF / 5); layouts in the module text.
    """

    def __init__(self, **kwargs):
        self.bdac_reset = BDACReset(**_packet_options(kwargs))
        self._registry = BDACRegistry(**_packet_options(kwargs))
        EditorBase.__init__(self, **kwargs)
        self._build_registry()

    def _build_registry(self):
        r = self._registry
        for i, ch in enumerate(self.channels):
            r.setField(REG_MODE + i, ch.mode)
            r.setDoubleBytes(REG_TRIGGER_TIMES + 2 * i, ch.trigger_times)
        r.setDoubleBytes(REG_PROGRAM_LEN, len(self._program.opt_table))

    def getRegistryContent(self):
        return self._registry.getPayload()

    def getResetContent(self):
        return self.bdac_reset.getPayload()
