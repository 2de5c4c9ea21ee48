"""Register instructions of an AWG board and the decoders of its replies."""
import logging
import socket
import struct

import pytest
from prettytable import PrettyTable

from src.awg import registry
from src.awg.registry import Registry
from src.infrastructure import config
from src.infrastructure.generator import Generator
from tools.emulator import BOARD_PORT, awg_readback_reply

try:
    from src.infrastructure.devicebase import DeviceBase
except ImportError:
    DeviceBase = None

LE16 = lambda v: struct.pack("<H", v)  # noqa: E731
LE32 = lambda v: struct.pack("<I", v)  # noqa: E731

CONSTANTS = [
    ("CHANNEL", 0), ("START", 2), ("READBACK", 3), ("RESET", 4), ("SYNC_IDELAY", 5), ("IDELAY_WIDTH", 10),
    ("MARKER", 13), ("ENABLE_IDELAY_AND_UDPIP", 5), ("ENABLE_IDELAY_DOWNLOAD", 6), ("ENABLE_UDP_IP_DOWNLOAD", 8),
    ("UDP_IP_VALUE", (54, 55, 56, 57)),
    ("ADELAY_CH1", 50), ("ADELAY_CH2", 51), ("ADELAY_CH3", 52), ("ADELAY_CH4", 53),
] + [("DREG%d" % n, 15 + n) for n in range(16)] + [
    ("SRAM_ADR_TRIG0", 21), ("SRAM_ADR_TRIG1", 22), ("SRAM_ADR_TRIG2", 23),
    ("STARTDELAY_LOW", 45), ("STARTDELAY_HIGH", 46), ("SYNC", 47), ("IDELAY_DOWNLOAD", 11),
    ("NUM_CYCLES", 15), ("NUM_DELAY", 17), ("START_DELAY", 45), ("CNT", 6),
    ("TEST_WORD_1", 15), ("TEST_WORD_2", 19), ("TEST_WORD_3", 23), ("TEST_WORD_4", 27), ("IDELAY_TEST_CNT", 41),
    ("UDP_IP_READBACK", 34), ("TRIGGER_CNT", 48), ("READBACK_OFFSET", 51), ("BUILD", 0), ("SYNC_FAIL", 1),
    ("FAIL_TIME", 2), ("CNT_VALUE_OUT", 4), ("MEM_OUT_CNTA", 7), ("MEM_OUT_CNTB", 9), ("MEM_OUT_CNTC", 11),
    ("MEM_OUT_CNTD", 13), ("LED_SHIN_CNT", 15),
]

KEYS = ["UDP_IP", "TRIGGER_CNT", "BUILD", "SYNC_FAIL", "FAIL_TIME", "CNT_VALUE_OUT",
        "MEM_OUT_CNTA", "MEM_OUT_CNTB", "MEM_OUT_CNTC", "MEM_OUT_CNTD", "LED_SHIN_CNT"]

IIR_MESSAGES = [
    "channel-0 IIR滤波后正幅度溢出，即FPGA IIR滤波计算后的DAC数据大于7FFF",
    "channel-0 IIR滤波后负幅度溢出，即FPGA IIR滤波计算后的DAC数据小于8000",
    "channel-1 IIR滤波后正幅度溢出，即FPGA IIR滤波计算后的DAC数据大于7FFF",
    "channel-1 IIR滤波后负幅度溢出，即FPGA IIR滤波计算后的DAC数据小于8000",
    "channel-2 IIR滤波后正幅度溢出，即FPGA IIR滤波计算后的DAC数据大于7FFF",
    "channel-2 IIR滤波后负幅度溢出，即FPGA IIR滤波计算后的DAC数据小于8000",
    "channel-3 IIR滤波后正幅度溢出，即FPGA IIR滤波计算后的DAC数据大于7FFF",
    "channel-3 IIR滤波后负幅度溢出，即FPGA IIR滤波计算后的DAC数据小于8000",
]
FIR_MESSAGES = [
    "channel-0 FIR滤波计算后的DAC数据大于7FFF",
    "channel-0 FIR滤波后负幅度溢出，即FPGA FIR滤波计算后的DAC数据小于8000",
    "channel-1 FIR滤波后正幅度溢出，即FPGA FIR滤波计算后的DAC数据大于7FFF",
    "channel-1 FIR滤波后负幅度溢出，即FPGA FIR滤波计算后的DAC数据小于8000",
    "channel-2 FIR滤波后正幅度溢出，即FPGA FIR滤波计算后的DAC数据大于7FFF",
    "channel-2 FIR滤波后负幅度溢出，即FPGA FIR滤波计算后的DAC数据小于8000",
    "channel-3 FIR滤波后正幅度溢出，即FPGA FIR滤波计算后的DAC数据大于7FFF",
    "channel-3 FIR滤波后负幅度溢出，即FPGA FIR滤波计算后的DAC数据小于8000",
]


def test_module_constants_in_order():
    names = [name for name in vars(registry) if name.isupper()]
    assert [(name, getattr(registry, name)) for name in names] == CONSTANTS
    assert len(CONSTANTS) == 59
    assert registry.PrettyTable is PrettyTable and issubclass(Registry, Generator)
    assert Registry.__doc__ is None and Registry.__module__ == "src.awg.registry"


class TestRequests:
    @pytest.mark.parametrize("call, fields, cleared", [
        (lambda r: r.reset(), {4: 1}, True),
        (lambda r: r.reset(channel=255), {0: 255, 4: 1}, True),
        (lambda r: r.readback(channel=3), {0: 3, 3: 1}, True),
        (lambda r: r.adelay(), {5: 5}, False),
        (lambda r: r.udp_ip_payload([192, 168, 1, 100, 7]), {5: 8, 54: [192, 168, 1, 100]}, False),
        (lambda r: r.adelay_load([1, 2, 3, 4]), {5: 6, 50: [1, 2, 3, 4]}, False),
        (lambda r: r.idelay(4, 0, 0, 300, 0), {5: 4, 11: LE16(300)}, False),
        (lambda r: r.idelay(sync_idelay=2, cnt=0x01020304, idelay_width=200, idelay_download=0xABCD,
                            test_cnt=0xFFFFFFFF),
         {5: 2, 6: LE32(0x01020304), 10: 200, 11: LE16(0xABCD), 41: LE32(0xFFFFFFFF)}, False),
    ])
    def test_payload_bytes(self, layout, call, fields, cleared):
        r = Registry()
        out = call(r)
        assert type(out) is bytes and out == layout(58, fields)
        assert bytes(r.payload) == (bytes(58) if cleared else out)

    def test_fields_carry_over_until_reset_or_readback(self, layout):
        r = Registry()
        assert r.set_udp_ip(10, 20, 30, 40) is None
        assert r.udp_ip_payload([10, 0, 0, 9]) == layout(58, {5: 8, 6: LE32(10), 10: 20, 11: LE16(30), 41: LE32(40),
                                                              54: [10, 0, 0, 9]})
        r.set_udp_ip(10, 20, 30, 40)
        assert r.readback() == layout(58, {3: 1, 5: 5, 6: LE32(10), 10: 20, 11: LE16(30), 41: LE32(40),
                                           54: [10, 0, 0, 9]})
        assert r.payload == bytearray(58) and type(r.payload) is bytearray
        r.adelay()
        r.clear()
        assert r.getPayload() == bytes(58)

    @pytest.mark.parametrize("call, error, fields", [
        (lambda r: r.udp_ip_payload((192, 168, 1, 100)), TypeError, {}),
        (lambda r: r.udp_ip_payload(None), TypeError, {}),
        (lambda r: r.adelay_load(type("L", (list,), {})([1, 2, 3, 4])), TypeError, {}),
        (lambda r: r.adelay_load([1, 2]), IndexError, {5: 6, 50: [1, 2]}),
        (lambda r: r.udp_ip_payload([1, 2, 3, 256]), OverflowError, {5: 8, 54: [1, 2, 3]}),
        (lambda r: r.reset("1"), TypeError, {}),
        (lambda r: r.readback(256), ValueError, {}),
        (lambda r: r.idelay(1, 1 << 32, 0, 0, 0), OverflowError, {5: 1}),
    ])
    def test_bad_arguments(self, layout, call, error, fields):
        r = Registry()
        r.payload[57] = 0xEE  # a reset or readback that fails must not clear it
        with pytest.raises(error):
            call(r)
        assert bytes(r.payload) == layout(58, {**fields, 57: 0xEE})

    def test_type_errors_name_the_argument(self):
        with pytest.raises(TypeError, match=r"^Argument 'ip' has incorrect type \(expected list, got tuple\)$"):
            Registry().udp_ip_payload((1, 2, 3, 4))
        assert Registry.udp_ip_payload.__annotations__ == {"ip": list}

    @pytest.mark.parametrize("call, message", [
        (lambda: Registry(pkt_len=58), "__init__() got multiple values for keyword argument 'pkt_len'"),
        (lambda: Registry(58), "__init__() takes 1 positional argument but 2 were given"),
        (lambda: Registry().reset(1, 2), "reset() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: Registry().idelay(1, 2), "idelay() missing 3 required positional arguments: "
                                          "'idelay_width', 'idelay_download', and 'test_cnt'"),
        (lambda: Registry().readback(ch=1), "readback() got an unexpected keyword argument 'ch'"),
    ])
    def test_argument_errors(self, call, message):
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == message

    def test_options_reach_the_packet_base(self):
        mine = logging.getLogger("tesk-registry-test")
        r = Registry(logger=mine)
        assert r.logger is mine and r.pkt_len == 58 and r.payload == bytearray(58)

    def test_setters_run_through_the_object(self):
        calls = []

        class Traced(Registry):
            def setField(self, index, value):
                calls.append((index, value))
                super().setField(index, value)

        Traced().adelay_load([9, 8, 7, 6])
        assert calls == [(5, 6), (50, 9), (51, 8), (52, 7), (53, 6)]

    def test_docstrings(self):
        assert Registry.idelay.__doc__.startswith("\n        多个AWG的同步检测\n")
        assert Registry.clear.__doc__ is None and Registry.set_udp_ip.__doc__ is None


def reply_with(fields, length=70):
    reply = bytearray(length)
    for offset, data in fields.items():
        reply[offset:offset + len(data)] = data
    return bytes(reply)


class TestParseReadBack:
    def test_reply_of_the_board(self):
        reply = awg_readback_reply("192.168.1.5", trigger_cnt=16, build=0x21, sync_fail=1, fail_time=258,
                                   cnt_value_out=0xBEEF, mem_out=(1, 2, 0x300, 0xFFFF), led_shin_cnt=0xFF000001)
        decoded = Registry().parseReadBack(reply)
        assert list(decoded) == KEYS
        assert decoded == {"UDP_IP": [192, 168, 1, 5], "TRIGGER_CNT": 16, "BUILD": 0x21, "SYNC_FAIL": 1,
                           "FAIL_TIME": 258, "CNT_VALUE_OUT": 0xBEEF, "MEM_OUT_CNTA": 1, "MEM_OUT_CNTB": 2,
                           "MEM_OUT_CNTC": 0x300, "MEM_OUT_CNTD": 0xFFFF, "LED_SHIN_CNT": 0xFF000001}

    @pytest.mark.parametrize("fields, key, value", [
        ({34: [5, 1, 168, 192]}, "UDP_IP", [192, 168, 1, 5]),
        ({48: [16, 0]}, "TRIGGER_CNT", 16),
        ({53: [2, 1]}, "FAIL_TIME", 258),
        ({66: [1, 0, 0, 0]}, "LED_SHIN_CNT", 1),
        ({66: [0, 0, 0, 1]}, "LED_SHIN_CNT", 1 << 24),
        ({69: [255]}, "LED_SHIN_CNT", 0xFF000000),
        ({47: [9], 50: [9], 57: [9]}, None, None),  # bytes between the fields are not read
    ])
    def test_fields(self, fields, key, value):
        decoded = Registry().parseReadBack(reply_with(fields))
        others = {k: ([0, 0, 0, 0] if k == "UDP_IP" else 0) for k in KEYS if k != key}
        assert decoded == (dict(others, **{key: value}) if key else others)

    @pytest.mark.parametrize("length, expected", [
        (71, {"MEM_OUT_CNTA": 0x3B3A, "LED_SHIN_CNT": 0x45444342}),
        (60, {"MEM_OUT_CNTA": 0x3B3A, "MEM_OUT_CNTB": 0, "LED_SHIN_CNT": 0}),
        (59, {"MEM_OUT_CNTA": 0x3A, "MEM_OUT_CNTD": 0}),   # a short slice reads the byte present
        (53, {"SYNC_FAIL": 52, "FAIL_TIME": 0, "CNT_VALUE_OUT": 0}),
    ])
    def test_short_and_long_replies_read_the_bytes_present(self, length, expected):
        decoded = Registry().parseReadBack(bytes(range(length)))
        assert {k: decoded[k] for k in expected} == expected

    @pytest.mark.parametrize("payload, error", [
        (bytes(52), IndexError), (bytes(51), IndexError), (b"", IndexError), (None, TypeError), (7, TypeError)])
    def test_unreadable_replies(self, payload, error):
        with pytest.raises(error):
            Registry().parseReadBack(payload)

    def test_any_bytes_like_reply(self):
        reply = bytes(range(70))
        expected = Registry().parseReadBack(reply)
        for same in (bytearray(reply), memoryview(reply), list(reply)):
            assert Registry().parseReadBack(same) == expected

    def test_uses_the_module_constants_as_bound_now(self, monkeypatch):
        monkeypatch.setattr(registry, "READBACK_OFFSET", 0)
        decoded = Registry().parseReadBack(bytes(range(70)))
        assert (decoded["BUILD"], decoded["FAIL_TIME"]) == (0, 0x0302)


class TestParseOverFlow:
    @pytest.mark.parametrize("iir, fir, expected", [
        (0, 0, []),
        (6, 0, [IIR_MESSAGES[1], IIR_MESSAGES[2]]),      # two channels overflowing: both reported
        (0, 128, [FIR_MESSAGES[7]]),
        (1, 1, [IIR_MESSAGES[0], FIR_MESSAGES[0]]),
        (0xFF, 0xFF, IIR_MESSAGES + FIR_MESSAGES),
        (0x81, 0x42, [IIR_MESSAGES[0], IIR_MESSAGES[7], FIR_MESSAGES[1], FIR_MESSAGES[6]]),
    ])
    def test_every_set_bit_gives_its_message(self, iir, fir, expected):
        assert Registry().parseOverFlow(bytes(10) + bytes([iir, fir]) + bytes(20)) == expected

    @pytest.mark.parametrize("payload, expected", [
        (b"", []), (bytes(10), []), (bytes(10) + b"\x05", [IIR_MESSAGES[0], IIR_MESSAGES[2]]),
        (bytearray(11) + b"\x08", [FIR_MESSAGES[3]]),
    ])
    def test_short_frames(self, payload, expected):
        assert Registry().parseOverFlow(payload) == expected

    def test_none_is_a_typeerror(self):
        with pytest.raises(TypeError):
            Registry().parseOverFlow(None)

    def test_bits_are_read_through_the_object(self):
        class Noisy(Registry):
            def _get_bit_by_index(self, data_byte, index):
                return index == 3   # True counts as a set bit

        assert Noisy().parseOverFlow(bytes(12)) == [IIR_MESSAGES[3], FIR_MESSAGES[3]]

    @pytest.mark.parametrize("data_byte, index, bit", [
        (128, 7, 1), (128, 0, 0), (256, 8, 1), (0, 0, 0), (-1, 200, 1), (1 << 100, 100, 1)])
    def test_get_bit_by_index(self, data_byte, index, bit):
        assert Registry()._get_bit_by_index(data_byte, index) == bit

    @pytest.mark.parametrize("data_byte, index, error", [(1, -1, ValueError), (1.0, 0, TypeError), (1, 0.5, TypeError)])
    def test_get_bit_by_index_errors(self, data_byte, index, error):
        with pytest.raises(error):
            Registry()._get_bit_by_index(data_byte, index)


class RecordingTable(PrettyTable):
    """PrettyTable that keeps the tables made, so a test can read the rows of a printed one."""
    made = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        RecordingTable.made.append(self)


class TestShowReadBack:
    def test_prints_the_table(self, monkeypatch, capsys):
        RecordingTable.made = []
        monkeypatch.setattr(registry, "PrettyTable", RecordingTable)
        reply = awg_readback_reply("10.0.0.1", build=7, sync_fail=1, fail_time=0x0102, cnt_value_out=3,
                                   mem_out=(4, 5, 6, 0xFFFF), led_shin_cnt=0x01020304)
        assert Registry().showReadBack(reply) is None
        [table] = RecordingTable.made
        assert table.field_names == ["字节", "字段", "字段值"]
        assert table.rows == [
            ["D(52)", "BUILD", 7], ["D(53)", "SYNC_FAIL", 1], ["D(54-55)", "FAIL_TIME", 0x0102],
            ["D(56-57)", "CNT_VALUE_OUT", 3], ["D(59-60)", "MEM_OUT_CNTA", 4], ["D(61-62)", "MEM_OUT_CNTB", 5],
            ["D(63-64)", "MEM_OUT_CNTC", 6], ["D(65-66)", "MEM_OUT_CNTD", 0xFFFF],
            ["D(67-70)", "LED_SHIN_CNT", 0x01020304]]
        assert capsys.readouterr().out == table.get_string() + "\n"

    @pytest.mark.parametrize("length", [69, 0, 71])
    def test_wrong_length_warns_and_prints_nothing(self, logs, capsys, length):
        assert Registry().showReadBack(bytes(length)) is None
        assert capsys.readouterr().out == ""
        assert [(r.levelname, r.getMessage()) for r in logs.records] == [
            ("WARNING", "readback返回包数据帧长度异常：%d,应为70" % length)]

    def test_none_is_a_typeerror(self):
        with pytest.raises(TypeError):
            Registry().showReadBack(None)


def expected_first_readback(ip):
    # the emulator counts its datagrams and readbacks, and reports memory counters 1..4
    return {"UDP_IP": [int(b) for b in ip.split(".")], "TRIGGER_CNT": 1, "BUILD": 0x21, "SYNC_FAIL": 0,
            "FAIL_TIME": 0, "CNT_VALUE_OUT": 0, "MEM_OUT_CNTA": 1, "MEM_OUT_CNTB": 2, "MEM_OUT_CNTC": 3,
            "MEM_OUT_CNTD": 4, "LED_SHIN_CNT": 1}


class TestReadbackFromABoard:
    def test_over_a_udp_socket(self, emulator):
        registry_ = Registry()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((config.GetNetifIP(), 0))
            s.settimeout(2)
            s.sendto(registry_.readback(), (emulator.ip, BOARD_PORT))
            reply, _ = s.recvfrom(4096)
        assert emulator.received[0][0] == bytes([0, 0, 0, 1]) + bytes(54)
        assert registry_.parseReadBack(reply) == expected_first_readback(emulator.ip)

    @pytest.mark.skipif(DeviceBase is None, reason="needs the board handle (src.infrastructure.devicebase)")
    def test_through_the_board_handle(self, emulator, board_table):
        config.load()   # the session's board configuration: AWG1 is the emulator
        handle = DeviceBase("AWG1")
        try:
            registry_ = Registry()
            handle.send(registry_.readback())
            reply = handle.recv(70, timeout=5)
        finally:
            handle.close()
        assert reply is not None and len(reply) == 70
        assert registry_.parseReadBack(reply) == expected_first_readback(emulator.ip)
