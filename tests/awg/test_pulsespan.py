"""The pulse-width instruction and the table of the pulse-status reply."""
import struct

import pytest
from prettytable import PrettyTable

from src.awg import pulsespan
from src.awg.pulsespan import Pulsespan
from src.infrastructure.generator import Generator

RANGE_MESSAGE = ("各输出通道的始终频率配置：\n当前PLL的VCO频率固定为2500MHz，"
                 "故输出时钟可配置的频率范围为2500MHz/(1~1045)。")

# (constant, offset, builder parameter, struct format of its width)
FIELDS = [
    ("SYNC_IDELAY", 5, "sync_idelay", "B"), ("CNT", 6, "cnt", "I"), ("IDELAY_WIDTH", 10, "idelay_width", "B"),
    ("IDELAY_DWN", 11, "idelay_download", "H"), ("TRIGGER_PERIOD", 13, "trigger_period", "I"),
    ("TRIGGER_WIDTH", 17, "trigger_width", "I"), ("TRIGGER_NUMBER", 21, "trigger_number", "I"),
    ("TRIGGER_START_VID", 25, "trigger_start_vid", "B"), ("SEL_TRIGGER_MODE", 26, "sel_trigger_mode", "B"),
    ("TRIGGER_LIMITED_VID", 27, "trigger_limited_vid", "B"), ("ODELAY", 28, "odelay", "B"),
    ("DELAY", 29, "delay", "I"), ("SEL_TRIGGER_SOURCE_SMALL", 33, "sel_trigger_source_small", "B"),
    ("SEL_TRIGGER_CHANNEL_SMALL", 34, "sel_trigger_channel_small", "B"),
    ("SEL_TRIGGER_SOURCE_BIG", 35, "sel_trigger_source_big", "B"),
    ("SEL_TRIGGER_CHANNEL_BIG", 36, "sel_trigger_channel_big", "B"),
    ("CLKOUT1_4_DIV", 37, None, "H"), ("CLKOUT5_8_DIV", 39, None, "H"), ("CLKOUT9_12_DIV", 41, None, "H"),
    ("CLKOUT13_16_DIV", 43, None, "H"), ("CLKOUT17_20_DIV", 45, None, "H"),
    ("CLKOUT_DIV_EN", 47, "clkout_div_en", "B"),
]


def request(values, dividers=(10,) * 5):
    """The 58-byte request for the given builder values (defaults elsewhere) and dividers."""
    values = dict({"cnt": 10000, "idelay_width": 200}, **values)
    divs = iter(dividers)
    out = bytearray(58)
    for _, offset, param, fmt in FIELDS:
        struct.pack_into("<" + fmt, out, offset, values.get(param, 0) if param else next(divs))
    return bytes(out)


def test_module_contents():
    names = [name for name in vars(pulsespan) if name.isupper()]
    assert [(n, getattr(pulsespan, n)) for n in names] == [(name, offset) for name, offset, _, _ in FIELDS]
    assert issubclass(Pulsespan, Generator) and pulsespan.PrettyTable is PrettyTable
    assert Pulsespan.__doc__ is None and Pulsespan.phasePulse.__doc__ is None
    assert Pulsespan.pulsespan.__doc__.startswith("\n        多个AWG的同步检测\n")


class TestBuilder:
    def test_defaults(self):
        p = Pulsespan()
        out = p.pulsespan(1)
        assert type(out) is bytes and out == request({"sync_idelay": 1})
        assert out[:5] == bytes(5) and out[48:] == bytes(10) and bytes(p.payload) == out

    def test_every_field(self):
        values = {param: 0x11 + i for i, (_, _, param, fmt) in enumerate(FIELDS) if param}
        values.update(cnt=0x01020304, idelay_download=0xA1B2, trigger_period=0xDEADBEEF, trigger_width=7,
                      trigger_number=1 << 31, delay=0x0A0B0C0D)
        freqs = [2.5e9, 1.25e9, 300e6, 2.4e6, 2.5e9 / 1045]
        out = Pulsespan().pulsespan(freq_Hz=freqs, **values)
        assert out == request(values, dividers=(1, 2, 8, 1041, 1045))

    @pytest.mark.parametrize("freq, divider", [
        (2.5e9, 1), (2.5e9 / 1045, 1045), (2.4e6, 1041), (300e6, 8), (312.5e6, 8), (250e6, 10), (625_000_000, 4)])
    def test_divider_is_truncated(self, freq, divider):
        out = Pulsespan().pulsespan(0, freq_Hz=(250e6, 250e6, freq, 250e6, 250e6))
        assert struct.unpack_from("<H", out, 41)[0] == divider

    @pytest.mark.parametrize("freq_hz, error, message", [
        ([2.5e9 / 1046] * 5, ValueError, RANGE_MESSAGE),
        ([250e6, 2.3e6, 250e6, 250e6, 250e6], ValueError, RANGE_MESSAGE),
        ([3e9] * 5, ValueError, RANGE_MESSAGE),
        ([-250e6] * 5, ValueError, RANGE_MESSAGE),
        ([0] * 5, ZeroDivisionError, None),
        ([float("nan")] * 5, ValueError, None),
        ([250e6] * 4, ValueError, "not enough values to unpack (expected 5, got 4)"),
        ([250e6] * 6, ValueError, "too many values to unpack (expected 5)"),
        ([250e6] * 5 + [0], ZeroDivisionError, None),  # the sixth is converted before the count is found wrong
        (250e6, TypeError, None),
        (["250e6"] * 5, TypeError, None),
    ])
    def test_bad_frequencies_keep_the_earlier_dividers(self, freq_hz, error, message):
        p = Pulsespan()
        p.pulsespan(0, freq_Hz=[1.25e9] * 5, clkout_div_en=1)
        with pytest.raises(error) as e:
            p.pulsespan(4, cnt=5, freq_Hz=freq_hz, clkout_div_en=0)
        if message:
            assert str(e.value) == message
        # the plain fields of this call are written; dividers and enable are the previous call's
        assert p.getPayload() == request({"sync_idelay": 4, "cnt": 5, "clkout_div_en": 1}, dividers=(2,) * 5)

    def test_any_iterable_of_five(self):
        expected = request({"sync_idelay": 0}, dividers=(1, 2, 4, 5, 10))
        freqs = [2.5e9, 1.25e9, 625e6, 500e6, 250e6]
        for given in (freqs, tuple(freqs), (f for f in freqs), [int(f) for f in freqs]):
            assert Pulsespan().pulsespan(0, freq_Hz=given) == expected

    def test_plain_fields_go_to_the_packet_base_unchecked(self):
        p = Pulsespan()
        with pytest.raises(OverflowError):
            p.pulsespan(256)
        assert p.getPayload() == bytes(58)

    @pytest.mark.parametrize("call, message", [
        (lambda: Pulsespan().pulsespan(), "pulsespan() missing 1 required positional argument: 'sync_idelay'"),
        (lambda: Pulsespan().pulsespan(*range(19)),
         "pulsespan() takes from 2 to 19 positional arguments but 20 were given"),
        (lambda: Pulsespan().pulsespan(1, freq=1), "pulsespan() got an unexpected keyword argument 'freq'"),
        (lambda: Pulsespan(58), "__init__() takes 1 positional argument but 2 were given"),
        (lambda: Pulsespan(pkt_len=58), "__init__() got multiple values for argument 'pkt_len'"),
    ])
    def test_argument_errors(self, call, message):
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == message


def expected_rows(reply):
    rows = [["D(%d)" % i, "ODELAY%d" % (i + 1), reply[i]] for i in range(20)]
    starts = [20 + 4 * j for j in range(6)] + [57 + 4 * k for k in range(14)]
    rows += [["D(%d-%d)" % (a, a + 4), "DELAY%d" % (n + 1), struct.unpack_from("<I", reply, a)[0]]
             for n, a in enumerate(starts)]
    rows += [["D(44-45)", "START_UP", reply[44]], ["D(46-47)", "START_END", reply[46]], ["D(51)", "BUILD", reply[51]],
             ["D(52)", "SYNC_FAIL", reply[52]],
             ["D(53-54)", "FAIL_TIME", struct.unpack_from("<H", reply, 53)[0]],
             ["D(55-56)", "CNT_VALUE_OUT", struct.unpack_from("<H", reply, 55)[0]]]
    return rows


class TestPhasePulse:
    @pytest.mark.parametrize("reply", [bytes(113), bytes(range(113)), bytes(range(255, 142, -1)),
                                       bytearray(range(113)), list(range(113))])
    def test_table_rows(self, reply):
        table = Pulsespan().phasePulse(reply)
        assert isinstance(table, PrettyTable) and table.field_names == ["字节", "字段", "字段值"]
        assert table.rows == expected_rows(bytes(reply)) and len(table.rows) == 46

    def test_two_byte_status_fields(self):
        reply = bytearray(113)
        reply[20:24] = b"\x01\x00\x00\x00"
        reply[53:57] = b"\x34\x12\x78\x56"
        rows = {name: (label, value) for label, name, value in Pulsespan().phasePulse(bytes(reply)).rows}
        assert rows["DELAY1"] == ("D(20-24)", 1)
        assert rows["FAIL_TIME"] == ("D(53-54)", 0x1234) and rows["CNT_VALUE_OUT"] == ("D(55-56)", 0x5678)

    @pytest.mark.parametrize("length", [70, 0, 112, 114])
    def test_wrong_length_returns_the_warning(self, logs, length):
        text = "readback返回包数据帧长度异常：%d,应为113" % length
        assert Pulsespan().phasePulse(bytes(length)) == text
        assert [(r.levelname, r.getMessage()) for r in logs.records] == [("WARNING", text)]

    def test_none_is_a_typeerror(self):
        with pytest.raises(TypeError):
            Pulsespan().phasePulse(None)
