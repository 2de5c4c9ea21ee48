"""AWG board handle: builds an AWG board's packets and sends them.

Stand-in for the lab's board handle; not part of the deliverables. It is a
DeviceBase, so it has the board's transport, `host_mac` and `get_sock()`,
and pass-through mode switches its socket. Channels count from 0 and must
fit one byte.

What goes on the wire (every multi-byte field little-endian unless said):

- reset, readback: the register packet's own requests (58 bytes, `Registry`);
  a readback waits `timeout` seconds (option, default 3) for the 70-byte reply.
- reg: a 58-byte register packet with START = 1 (register instruction),
  CHANNEL, SYNC = mode, NUM_CYCLES (2 bytes), NUM_DELAY (4 bytes),
  SRAM_ADR_TRIG0..2 = the trigger address, big-endian (None: 00003f),
  STARTDELAY_LOW/HIGH = startdelay (2 bytes), KEEP_MODE (byte 14) and MARKER.
- set_firstwave: a 58-byte register packet with START = 2 and the first-wave
  index in NUM_CYCLES (2 bytes); the board applies it to the jump tables
  that follow.
- updateParameter: an 80-byte `Parameter` packet with the code's 16-bit
  pattern (amplitude codes reach 32768, offset codes -32768).
- iir_filter_coe_load: a 14-byte `Iirblock` packet; coefficients as signed
  32-bit fixed point with COE_FRAC_BITS fractional bits.
- flushSramContent, flushJumpTableContent, fir_filter_coe_load: the content
  in chunks, one datagram (or frame) each, always CHUNK_LEN bytes:

      0      kind (KIND_SRAM, KIND_JUMPTABLE, KIND_FIR)
      1      channel
      2      ping_pong
      3      0
      4..7   offset of this chunk's data in the content (4 bytes)
      8..11  length of the whole content (4 bytes)
      12..13 length of this chunk's data (2 bytes), at most CHUNK_DATA
      14..15 0
      16..   the data, then zeros up to CHUNK_LEN

  Chunks go in content order; an empty content is one chunk with no data.
  FIR taps are signed 32-bit fixed point like the IIR coefficients.
- dds_load: an opaque value for the jump-table compiler's set_dds.
"""
import operator
import struct

import numpy as np

from src.awg import registry as reg_fields
from src.awg.iirblock import Iirblock
from src.awg.parameter import Parameter
from src.awg.registry import Registry
from src.infrastructure.config import QueryHostMac
from src.infrastructure.devicebase import DeviceBase

READBACK_LEN = 70

START_REG = 1
START_FIRSTWAVE = 2
KEEP_MODE = 14
DEFAULT_TRIG_ADDRESS = 0x00003F

KIND_SRAM = 1
KIND_JUMPTABLE = 2
KIND_FIR = 3
CHUNK_HEADER = struct.Struct("<BBBxIIHxx")
CHUNK_DATA = 1024
CHUNK_LEN = CHUNK_HEADER.size + CHUNK_DATA

COE_FRAC_BITS = 24


def _int_in(name, value, low, high):
    value = operator.index(value)
    if not low <= value <= high:
        raise ValueError("%s must lie in %d..%d, got %d" % (name, low, high, value))
    return value


def _channel(channel):
    return _int_in("channel", channel, 0, 255)


def trigger_address(address):
    """The 24-bit trigger address of an int, big-endian bytes or hex text; None gives 00003f."""
    if address is None:
        value = DEFAULT_TRIG_ADDRESS
    elif isinstance(address, (bytes, bytearray)):
        if len(address) > 3:
            raise ValueError("a trigger address takes at most 3 bytes, got %d" % len(address))
        value = int.from_bytes(address, "big")
    elif isinstance(address, str):
        try:
            value = int(address, 16)
        except ValueError:
            raise ValueError("a trigger address text is hex digits, got %r" % address) from None
    elif isinstance(address, bool):
        raise TypeError("a trigger address is an int, bytes or hex text, got bool")
    else:
        try:
            value = operator.index(address)
        except TypeError:
            raise TypeError("a trigger address is an int, bytes or hex text, got %s" % type(address).__name__) from None
    return _int_in("trigger address", value, 0, 0xFFFFFF)


def fixed_point(values, what):
    """Signed 32-bit fixed point of real coefficients, COE_FRAC_BITS fractional bits."""
    scaled = np.round(np.asarray(values, dtype=np.float64) * (1 << COE_FRAC_BITS))
    limit = 1 << 31
    if not np.all(np.isfinite(scaled)) or np.any(scaled < -limit) or np.any(scaled >= limit):
        raise ValueError("%s must be finite and lie in [-%d, %d)" % (what, 1 << (31 - COE_FRAC_BITS),
                                                                     1 << (31 - COE_FRAC_BITS)))
    return scaled.astype("<i4")


class teskfpga(DeviceBase):
    def __init__(self, host, **kwargs):
        DeviceBase.__init__(self, host, **kwargs)
        self._options = kwargs
        self._closed = False
        if not hasattr(self, "host_mac"):  # the UDP path of DeviceBase leaves it unset
            self.host_mac = QueryHostMac(host)
        self.timeout = kwargs.get("timeout", 3)
        self.registry = Registry(logger=self.logger)
        self.dds_load = None

    # -- session ----------------------------------------------------------------
    def open(self):
        """Open the board; after close() this builds the transport anew."""
        if self._closed:
            DeviceBase.__init__(self, self.host, **self._options)
            self._closed = False
        DeviceBase.open(self)

    def close(self):
        DeviceBase.close(self)
        self._closed = True

    # -- register packets ---------------------------------------------------------
    def reset(self, channel):
        self.blindsend(self.registry.reset(_channel(channel)))

    def readback(self):
        """The 70-byte readback reply, or None when the board did not answer in time."""
        self.blindsend(self.registry.readback(0))
        return self.recv(READBACK_LEN, self.timeout)

    def reg(self, *, mode, numcycles=0, numdelay=0, sramAdrTrig=None, startdelay=0, channel=0, keep_mode=0,
            marker_enable=0):
        packet = Registry(logger=self.logger)
        packet.setField(reg_fields.CHANNEL, _channel(channel))
        packet.setField(reg_fields.START, START_REG)
        packet.setField(reg_fields.SYNC, _int_in("mode", mode, 0, 3))
        packet.setField(KEEP_MODE, _int_in("keep_mode", keep_mode, 0, 2))
        packet.setField(reg_fields.MARKER, _int_in("marker_enable", marker_enable, 0, 1))
        packet.setDoubleBytes(reg_fields.NUM_CYCLES, _int_in("numcycles", numcycles, 0, 0xFFFF))
        packet.setWord(reg_fields.NUM_DELAY, _int_in("numdelay", numdelay, 0, 0xFFFFFFFF))
        packet.setThreeBytes(reg_fields.SRAM_ADR_TRIG0, trigger_address(sramAdrTrig), byteorder="big")
        packet.setDoubleBytes(reg_fields.STARTDELAY_LOW, _int_in("startdelay", startdelay, 0, 0xFFFF))
        self.blindsend(packet.getPayload())

    def set_firstwave(self, index):
        packet = Registry(logger=self.logger)
        packet.setField(reg_fields.START, START_FIRSTWAVE)
        packet.setDoubleBytes(reg_fields.NUM_CYCLES, _int_in("first-wave index", index, 0, 0xFFFF))
        self.blindsend(packet.getPayload())

    # -- parameters and filters -------------------------------------------------------
    def updateParameter(self, kind, code, channel):
        code = _int_in("parameter code", code, -0x8000, 0xFFFF)
        packet = Parameter(logger=self.logger)
        packet.setValue(kind, code & 0xFFFF, _channel(channel))
        self.blindsend(packet.getPayload())

    def iir_filter_coe_load(self, channel, filter_num, coe_b0, coe_b1, coe_a1):
        words = fixed_point([coe_b0, coe_b1, coe_a1], "IIR coefficients")
        packet = Iirblock(logger=self.logger)
        packet.set_param(_channel(channel), _int_in("filter_num", filter_num, 0, 63))
        packet.set_coe(*(int(w) for w in words))
        self.blindsend(packet.getPayload())

    def fir_filter_coe_load(self, channel, coe_array):
        taps = fixed_point(coe_array, "FIR taps")
        if taps.ndim != 1:
            raise ValueError("FIR taps are one-dimensional, got shape %s" % (taps.shape,))
        self._flush(KIND_FIR, taps.tobytes(), channel, 0)

    # -- contents ---------------------------------------------------------------------
    def flushSramContent(self, content, channel, ping_pong=0):
        self._flush(KIND_SRAM, content, channel, ping_pong)

    def flushJumpTableContent(self, content, channel, ping_pong=0):
        self._flush(KIND_JUMPTABLE, content, channel, ping_pong)

    def _flush(self, kind, content, channel, ping_pong):
        channel = _channel(channel)
        ping_pong = _int_in("ping_pong", ping_pong, 0, 1)
        data = memoryview(content).cast("B")  # chunks are cut from the caller's bytes, not from a copy
        total = len(data)
        if total > 0xFFFFFFFF:
            raise ValueError("a content of %d bytes does not fit the chunk header" % total)
        offset = 0
        while True:
            part = data[offset:offset + CHUNK_DATA]
            header = CHUNK_HEADER.pack(kind, channel, ping_pong, offset, total, len(part))
            self.blindsend(b"".join((header, part, bytes(CHUNK_DATA - len(part)))))
            offset += len(part)
            if offset >= total:
                return
