"""The parameter packet (channel, enable bit map, value fields) and the IIR coefficient packet."""
import os
import struct
import subprocess
import sys

import pytest

from src.awg import iirblock, parameter
from src.awg.iirblock import Iirblock
from src.awg.parameter import AMPLITUDE, DDS_FREQ, DDS_PHASE, OFFSET, OUTPUT_FREQ, Parameter
from src.infrastructure.generator import Generator

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def upper_names(module):
    return [(name, getattr(module, name)) for name in vars(module) if name.isupper()]


def test_module_contents():
    assert upper_names(parameter) == [("CHANNEL", 0), ("READBACK", 6), ("AMPLITUDE", 8), ("OFFSET", 10),
                                      ("RESET_TRIGGER", 12), ("DDS_FREQ", 14), ("DDS_PHASE", 18),
                                      ("OUTPUT_FREQ", 22)]
    assert upper_names(iirblock) == [("SET_PARAM", 0), ("B0_QUAN", 2), ("B1_QUAN", 6), ("A1_QUAN", 10)]
    assert Parameter.opt_name_dict == {6: "readback", 8: "amplitude", 10: "offset", 14: "dds_fd", 18: "phase"}
    assert issubclass(Parameter, Generator) and issubclass(Iirblock, Generator)
    assert [Parameter.enable.__doc__.split("\n")[1].strip(), Parameter.readback.__doc__.split("\n")[1].strip(),
            Parameter.setValue.__doc__.split("\n")[1].strip(), Parameter.decodeOptName.__doc__.split("\n")[1].strip(),
            Iirblock.set_param.__doc__.split("\n")[1].strip(), Iirblock.set_coe.__doc__.split("\n")[1].strip()] == [
        "设置使能", "设置为回读模式", "设置对应值", "解析指令对应的名称", "设置参数位", "设置滤波器参数位"]


class TestParameterPacket:
    @pytest.mark.parametrize("channel, fields", [(0, {2: 0x01, 6: 1}), (3, {0: 3, 2: 0x01, 6: 1})])
    def test_readback(self, layout, channel, fields):
        p = Parameter()
        out = p.readback(channel) if channel else p.readback()
        assert type(out) is bytes and out == layout(80, fields)

    @pytest.mark.parametrize("args, kwargs, fields", [
        ((AMPLITUDE, 0x1234, 1), {}, {0: 1, 2: 0x02, 8: b"\x34\x12"}),
        ((OFFSET, -1, 7), {}, {0: 7, 2: 0x04, 10: b"\xff\xff"}),
        ((12, 5, 0), {}, {2: 0x08, 12: b"\x05\x00"}),
        ((DDS_FREQ, 0x01020304, 0), {"width": 4}, {2: 0x10, 14: b"\x04\x03\x02\x01"}),
        ((DDS_PHASE, 0x0A0B0C0D, 2, 4), {}, {0: 2, 2: 0x40, 18: b"\x0d\x0c\x0b\x0a"}),
        ((OUTPUT_FREQ, 0x0102030405060708, 0), {"width": 8}, {2: 0x80, 22: bytes(range(8, 0, -1))}),
        ((OUTPUT_FREQ, 0xBEEF, 0), {}, {3: 0x01, 22: b"\xef\xbe"}),
        ((78, 7, 5), {}, {0: 5, 6: 0x10, 78: b"\x07\x00"}),
        ((AMPLITUDE, b"\xaa\xbb", 0), {"width": 2.0}, {2: 0x02, 8: b"\xaa\xbb"}),  # width compared by value
    ])
    def test_set_value(self, layout, args, kwargs, fields):
        p = Parameter()
        assert p.setValue(*args, **kwargs) is None
        assert p.getPayload() == layout(80, fields)

    def test_enable_keeps_the_other_bits_of_its_byte(self, layout):
        p = Parameter()
        p.setValue(AMPLITUDE, 100, 0)
        p.setValue(OFFSET, 200, 0)
        p.setValue(DDS_FREQ, 300, 0, width=4)
        assert p.readback(1) == layout(80, {0: 1, 2: 0x17, 6: 1, 8: struct.pack("<HH", 100, 200),
                                            14: struct.pack("<I", 300)})
        p.enable(OFFSET)  # again: no change
        assert p.payload[2] == 0x17

    def test_enable_bit_map(self):
        # every even offset 6..78 owns one bit: byte 2 + n // 8, bit n % 8, n = (offset - 6) / 2
        for key in range(6, 80, 2):
            p = Parameter()
            p.enable(key)
            n = (key - 6) // 2
            assert p.getPayload() == bytes(2 + n // 8) + bytes([1 << n % 8]) + bytes(77 - n // 8), key
        p = Parameter()
        for key in range(6, 80, 2):
            p.enable(key)
        assert p.getPayload() == bytes(2) + b"\xff" * 4 + b"\x1f" + bytes(73)

    @pytest.mark.parametrize("key, error, message", [
        (7, AssertionError, "字段超出范围"),
        (4, AssertionError, "字段超出范围"),
        (80, AssertionError, "字段超出范围"),
        (-2, AssertionError, "字段超出范围"),
        (1 << 70, AssertionError, "字段超出范围"),
        (True, TypeError, "Argument 'key' has incorrect type (expected int, got bool)"),
        (8.0, TypeError, "Argument 'key' has incorrect type (expected int, got float)"),
        (None, TypeError, "Argument 'key' has incorrect type (expected int, got NoneType)"),
    ])
    def test_enable_refuses(self, key, error, message):
        p = Parameter()
        with pytest.raises(error) as e:
            p.enable(key)
        assert str(e.value) == message and p.getPayload() == bytes(80)

    @pytest.mark.parametrize("args, error, fields", [
        ((8, 0x55, 2, 3), ValueError, {0: 2}),
        ((6, 0x0102030405060708, 0, 8), AssertionError, {6: bytes(range(8, 0, -1))}),  # its enable offset is 4
        ((78, 1, 3, 4), IndexError, {0: 3}),    # a 4-byte field at 78 reaches past the packet
        ((74, 1, 3, 8), IndexError, {0: 3}),
        ((80, 1, 3), IndexError, {0: 3}),
        ((AMPLITUDE, 1 << 16, 3), OverflowError, {0: 3}),
        ((AMPLITUDE, 1.5, 3), TypeError, {0: 3}),
        ((AMPLITUDE, 1, 256), ValueError, {}),
        ((AMPLITUDE, 1, "3"), TypeError, {}),
        ((7, 1, 4), AssertionError, {0: 4, 7: b"\x01\x00"}),
    ])
    def test_set_value_errors(self, layout, args, error, fields):
        p = Parameter()
        with pytest.raises(error):
            p.setValue(*args)
        assert p.getPayload() == layout(80, fields) and p.pkt_len == len(p.payload) == 80

    def test_messages(self):
        with pytest.raises(ValueError, match="^字节长度设置错误，需为2,4,8$"):
            Parameter().setValue(8, 1, 0, width=16)
        with pytest.raises(IndexError, match="4-byte field at offset 78"):
            Parameter().setValue(78, 1, 0, width=4)
        with pytest.raises(TypeError, match="multiple values for argument 'pkt_len'"):
            Parameter(pkt_len=80)

    @pytest.mark.parametrize("key, name", [
        (6, "readback"), (8, "amplitude"), (10, "offset"), (14, "dds_fd"), (18, "phase"),
        (12, "unknown"), (22, "unknown"), (0, "unknown"), ("8", "unknown")])
    def test_decode_opt_name(self, key, name):
        assert Parameter().decodeOptName(key) == name

    def test_decode_opt_name_reads_the_object(self):
        p = Parameter()
        p.opt_name_dict = {12: "reset_trigger"}
        assert (p.decodeOptName(12), p.decodeOptName(8), Parameter().decodeOptName(12)) == (
            "reset_trigger", "unknown", "unknown")


def test_enable_without_assertions():
    # Under python -O the range check is skipped; the bit lands where the map's arithmetic puts it.
    code = "\n".join([
        "from src.awg.parameter import Parameter",
        "p = Parameter()",
        "p.setValue(6, 1, 9, width=8)",
        "for key in (7, 4, 80, 100):",
        "    p.enable(key)",
        "print(p.getPayload().hex())",
        "for key in (True, 1 << 70):",
        "    try:",
        "        p.enable(key)",
        "    except Exception as e:",
        "        print(type(e).__name__, e)",
    ])
    out = subprocess.run([sys.executable, "-O", "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    payload, not_int, too_far = out.stdout.splitlines()
    # the 8-byte write at 6 enables offset 4: byte 2 bit 7, as enable(4) does; 7 -> byte 2 bit 0;
    # 80 -> byte 6 bit 5, over the value's low byte; 100 -> byte 7 bit 7
    expected = bytearray(80)
    expected[0], expected[2], expected[6], expected[7] = 9, 0x81, 0x01 | 0x20, 0x80
    assert bytes.fromhex(payload) == bytes(expected)
    assert not_int == "TypeError Argument 'key' has incorrect type (expected int, got bool)"
    assert too_far.startswith("IndexError ")


class TestIirblock:
    @pytest.mark.parametrize("channel, filter_num, selector", [(1, 2, 0x09), (3, 0, 0x03), (0, 63, 0xFC),
                                                               (5, 1, 0x05)])
    def test_set_param(self, layout, channel, filter_num, selector):
        b = Iirblock()
        assert b.set_param(channel, filter_num) is None
        assert b.getPayload() == layout(14, {0: selector})

    def test_set_coe_and_set_param_write_only_their_bytes(self, layout):
        b = Iirblock()
        b.set_coe(0x01020304, -2, 0x7FFFFFFF)
        coefficients = struct.pack("<IiI", 0x01020304, -2, 0x7FFFFFFF)
        assert b.getPayload() == layout(14, {2: coefficients})
        b.set_param(2, 1)
        assert b.getPayload() == layout(14, {0: 0x06, 2: coefficients})
        b.set_coe(coe_a1_real=3, coe_b1_real=2, coe_b0_real=1)
        assert b.getPayload() == layout(14, {0: 0x06, 2: struct.pack("<III", 1, 2, 3)})

    @pytest.mark.parametrize("call, error", [
        (lambda b: b.set_param(0, 64), OverflowError),      # 64 << 2 does not fit the byte
        (lambda b: b.set_param(0.5, 1), TypeError),
        (lambda b: b.set_coe(0.5, 0, 0), TypeError),         # quantising is the caller's
        (lambda b: b.set_coe(0, 1 << 32, 0), OverflowError),
    ])
    def test_values_the_packet_base_refuses(self, call, error):
        b = Iirblock()
        with pytest.raises(error):
            call(b)
        assert len(b.payload) == 14

    def test_constructor(self):
        assert Iirblock().pkt_len == 14 and Iirblock().getPayload() == bytes(14)
        with pytest.raises(TypeError):
            Iirblock(pkt_len=14)
        with pytest.raises(TypeError):
            Iirblock(14)
