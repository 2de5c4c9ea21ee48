"""Packet editor of the first BDAC board generation.

Stand-in for the lab's packet editor; not part of the deliverables. It keeps
the channel settings and builds what `teskbdac_old` sends: the same memory
contents (step program) as the later generation's editor, and the 86-byte
registry content of `BDACRegistry_OLD`, which also carries the reset and
readback requests.

Channels are numbered 1 to 8 here too (the registry packet counts them from
0: channel ch goes to its channel ch-1). Levels follow the same volt-to-code
rule, code = round(volts * 0x7FFFF / 5); the registry's 3-byte bias field
holds the code of the channel's static level (the first level of a dynamic
bias), two's complement little-endian. The packet base takes no floats, so
volts never reach the packet.

Registry content: the mode of each channel, its bias code, the delay (DELAY,
clock cycles the board waits after each trigger, 0 to 255) and the readback
trigger count (CYCLES, 2 bytes little-endian). A reset or readback request
is one-shot: the content that carries it is the only one that does.
"""
from .bdac_editor import MAX_TRIGGER_TIMES, EditorBase, _packet_options, bounded_int
from .bdac_registry_old import CYCLES, DELAY, READBACK, BDACRegistry_OLD

MAX_DELAY = 0xFF
MAX_READBACK_MODE = 0xFF


class BDACEditor_OLD(EditorBase):
    """Packet editor of the first board generation.

    Channels 1 to 8 (registry channel ch-1); levels in volts within [-5, 5],
    sent as the code round(volts * 0x7FFFF / 5); layouts in the module text.
    """

    def __init__(self, **kwargs):
        self.registry = BDACRegistry_OLD(**_packet_options(kwargs))
        EditorBase.__init__(self, **kwargs)
        self._build_registry()
        self._content = self.registry.getPayload()

    def _build_registry(self):
        for i, ch in enumerate(self.channels):
            self.registry.setMode(i, ch.mode)
            self.registry.setBias(i, ch.steps[0][0])

    @staticmethod
    def _readback_request(readback_mode, readback_cycles):
        return (bounded_int(readback_mode, "readback_mode", 0, MAX_READBACK_MODE),
                bounded_int(readback_cycles, "readback_cycles", 0, MAX_TRIGGER_TIMES))

    def _request(self, mode, cycles):
        self.registry.setDoubleBytes(CYCLES, cycles)
        if mode == 1:
            return self.registry.Readback()
        self.registry.setField(READBACK, mode)
        try:
            return self.registry.getPayload()
        finally:
            self.registry.setField(READBACK, 0)

    def reg(self, delay, readback_mode, readback_cycles):
        """Compiles the channel settings, then sets the registry instruction."""
        delay = bounded_int(delay, "delay", 0, MAX_DELAY)
        request = self._readback_request(readback_mode, readback_cycles)
        self.compile()
        self.registry.setField(DELAY, delay)
        self._content = self._request(*request)

    def reg_without_compile(self, reset=None, readback_mode=None, readback_cycles=None):
        """The registry content of a reset or readback request, without compiling."""
        if reset:
            self._content = self.registry.reset()
        elif readback_mode is not None:
            self._content = self._request(*self._readback_request(readback_mode, readback_cycles or 0))
        else:
            self._content = self.registry.getPayload()

    def getRegistryContent(self):
        return self._content

