"""The mixing-table packet: placement of the table, what stays, and tables
that do not fit."""
import array
import logging
import pickle

import pytest

from src.adc import adc_mixmap
from src.adc.adc_mixmap import MixTable
from src.infrastructure.generator import Generator

TABLE = bytes((7 * i + 3) % 256 for i in range(1024))


def test_module_layout():
    names = [n for n in vars(adc_mixmap) if not n.startswith("__")]
    assert names == ["Generator", "MIX_TABLE_LEN", "PKT_NUM", "MixTable"]
    assert (adc_mixmap.MIX_TABLE_LEN, adc_mixmap.PKT_NUM) == (1026, 0)
    assert MixTable.__bases__ == (Generator,) and MixTable.__doc__ is None
    assert MixTable.__init__.__doc__ == "\n        ADC读回包初始化\n        "
    assert MixTable.set_payload.__doc__ is None


def test_construction():
    m = MixTable()
    assert m.getPayload() == bytes(1026) and m.pkt_len == 1026
    logger = logging.getLogger("adc-mix-test")
    assert MixTable(logger=logger).logger is logger
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        MixTable(5)
    with pytest.raises(TypeError, match="multiple values for argument 'pkt_len'"):
        MixTable(pkt_len=16)


@pytest.mark.parametrize("tables, expected", [
    ([TABLE], bytes(2) + TABLE),
    ([TABLE, b"\xaa" * 10], bytes(2) + b"\xaa" * 10 + TABLE[10:]),
    ([b""], bytes(1026)),
    ([bytearray(b"\x01\x02"), memoryview(b"\x03"), [4, 5, 6][:1]], bytes([0, 0, 4, 2]) + bytes(1022)),
    ([memoryview(TABLE).cast("H")], bytes(2) + TABLE),      # 512 wide items are 1024 bytes
    ([TABLE, array.array("H", b"\x00\x00\x00\x01\x00\x02")], bytes(2) + bytes([0, 0, 0, 1, 0, 2]) + TABLE[6:]),
])
def test_tables_land_at_byte_2(tables, expected):
    m = MixTable()
    for t in tables:
        assert m.set_payload(t) is None
    assert m.getPayload() == expected


@pytest.mark.parametrize("content, error", [
    (TABLE + b"\x01", ValueError),          # 1025 bytes
    (bytes(1030), ValueError),
    (array.array("H", bytes(1026)), ValueError),    # 1026 bytes in 513 items
    ("text", TypeError),
    (5, TypeError),
    (pickle.PickleBuffer(bytes(4)), TypeError),      # bytes-like, but without a length
    ([1, 300], ValueError),
    (type("Claims2", (), {"__len__": lambda self: 2, "__iter__": lambda self: iter(bytes(1030))})(), ValueError),
])
def test_refused_tables_leave_the_packet_unchanged(content, error):
    m = MixTable()
    m.set_payload(TABLE)
    with pytest.raises(error):
        m.set_payload(content)
    assert m.getPayload() == bytes(2) + TABLE


def test_the_oversized_message():
    with pytest.raises(ValueError, match="^a mixing table of 1030 bytes does not fit the packet: at most 1024 bytes$"):
        MixTable().set_payload(bytes(1030))
