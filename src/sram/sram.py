"""SRAM image builder: lays waves out in an AWG board's SRAM.

Stand-in for the lab's SRAM image builder; not part of the deliverables.

Addresses count FPGA clock words of samplerate x clock samples (8 at
2 GS/s and 4 ns, 32 on "v5"), from BaseAddress up. Each wave takes whole
words: its sample content, then zero samples up to the end of its last word.
Waves lie one after the other in the order they were added, so the content
of an image holding one wave starts with that wave's own content, and the
address list tells where each wave's samples lie in the image:
    name -> (start, stop, samples)
start and stop are the first and the last word of the wave (stop inclusive).

It takes every waveform the AWG driver hands it: sample-array waves, and a
symbolic sum of waves (SampleWaverFormular), which it lays out as one wave
named after its terms ("a+b"); a jump-table description plays it by that
name.
"""
from prettytable import PrettyTable

SAMPLE_BYTES = 2


class Sram(object):
    BaseAddress = 0

    def __init__(self, samplerate=2e9, clock=4e-9, logger=None, **kwargs):
        self.samplerate = samplerate
        self.clock = clock
        self.logger = logger
        self.word = max(1, int(round(samplerate * clock)))  # samples per address
        self._layout = {}  # name -> (start, stop, samples), in insertion order
        self._content = bytearray()

    def addWave(self, waver, cycle=1):
        """Lay `cycle` periods of the wave at the next free address.

        A symbolic sum of waves (an object with a `_formular` term list and a
        repeat count `cnt`) is laid out as one wave: its terms' contents in
        order, `cnt` times, under the name of its terms joined with "+".
        """
        name, content = self._name_and_content(waver, cycle)
        if name in self._layout:
            raise ValueError("wave {!r} is already in the SRAM image".format(name))
        if len(content) == 0 or len(content) % SAMPLE_BYTES:
            raise ValueError("wave {!r} has no whole samples to lay out ({} bytes)".format(name, len(content)))
        samples = len(content) // SAMPLE_BYTES
        words = -(-samples // self.word)
        start = self.BaseAddress + len(self._content) // (SAMPLE_BYTES * self.word)
        self._content += content
        self._content += bytes(words * self.word * SAMPLE_BYTES - len(content))
        self._layout[name] = (start, start + words - 1, samples)
        if self.logger is not None:
            self.logger.debug("SRAM: {} at {}..{} ({} samples)".format(name, start, start + words - 1, samples))

    @staticmethod
    def _name_and_content(waver, cycle):
        terms = getattr(waver, "_formular", None)
        if terms is None:
            return waver.name, bytes(waver.getContent(cycle))
        waves = [t for t in terms if not isinstance(t, str)]
        content = b"".join(bytes(w.getContent(cycle)) for w in waves) * waver.cnt
        return "+".join(w.name for w in waves), content

    def getSramAddressList(self):
        return dict(self._layout)

    def getSramContent(self):
        return bytes(self._content)

    def printSramTable(self):
        table = PrettyTable(["wave", "start", "stop", "samples"])
        for name, (start, stop, samples) in self._layout.items():
            table.add_row([name, start, stop, samples])
        print(table)
