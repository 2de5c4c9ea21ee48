"""Packet base class of the fixed-length board packets.

Stand-in for the lab's packet base; not part of the deliverables. What it
settles for every packet built on it:

- the payload is a zero-filled bytearray of exactly `pkt_len` bytes;
- multi-byte setters write little-endian unless given byteorder="big";
- a setter overwrites its field (it does not OR into it);
- an int value may be unsigned or negative (two's complement) but must fit
  the field; bytes-like values must be exactly the field's width; anything
  else (float, str, None) is refused with TypeError;
- a value that does not fit, or a field that reaches outside the payload,
  raises (OverflowError, IndexError) and leaves the payload unchanged: it
  never grows or shrinks;
- getPayload returns exact `bytes` and leaves the payload as it is.
"""
import operator

from .TeskLogHandlers import getLogger

_ORDERS = ("little", "big")


class Generator:
    def __init__(self, pkt_len, **kwargs):
        pkt_len = operator.index(pkt_len)
        if pkt_len < 0:
            raise ValueError("pkt_len must not be negative, got %d" % pkt_len)
        self.pkt_len = pkt_len
        self.payload = bytearray(pkt_len)
        logger = kwargs.get("logger")
        if logger is None:
            logger = getLogger(name=type(self).__name__, log_level=kwargs.get("log_level", "INFO"))[1]
        self.logger = logger

    def _field(self, index, value, width, byteorder):
        if byteorder not in _ORDERS:
            raise ValueError("byteorder must be 'little' or 'big', got %r" % (byteorder,))
        if isinstance(index, bool) or not isinstance(index, int):
            raise TypeError("field index must be an int, got %s" % type(index).__name__)
        size = len(self.payload)
        if index < 0 or index + width > size:
            raise IndexError("a %d-byte field at offset %d does not fit the %d-byte packet" % (width, index, size))
        if isinstance(value, (bytes, bytearray, memoryview)):
            data = bytes(value)
            if len(data) != width:
                raise ValueError("a %d-byte field at offset %d needs %d bytes, got %d" % (width, index, width, len(data)))
        else:
            if isinstance(value, (float, str)) or value is None:
                raise TypeError("field value must be an int or bytes, got %s" % type(value).__name__)
            value = operator.index(value)
            if not -(1 << (8 * width - 1)) <= value < (1 << (8 * width)):
                raise OverflowError("value %d does not fit a %d-byte field at offset %d" % (value, width, index))
            data = value.to_bytes(width, byteorder, signed=value < 0)
        self.payload[index:index + width] = data

    def setField(self, index, value):
        self._field(index, value, 1, "little")

    def setDoubleBytes(self, index, value, byteorder="little"):
        self._field(index, value, 2, byteorder)

    def setThreeBytes(self, index, value, byteorder="little"):
        self._field(index, value, 3, byteorder)

    def setWord(self, index, value, byteorder="little"):
        self._field(index, value, 4, byteorder)

    def setLongLong(self, index, value, byteorder="little"):
        self._field(index, value, 8, byteorder)

    def getPayload(self):
        return bytes(self.payload)
