"""The layers that stand in for outside components: packet base, configuration,
loggers, interface helpers."""
import json
import logging
import subprocess
import sys

import pytest

from src.infrastructure import config, netif, transcoding
from src.infrastructure.generator import Generator
from src.infrastructure.TeskLogHandlers import getLogger


class TestGenerator:
    @pytest.mark.parametrize("setter, index, value, kw, expected", [
        ("setField", 0, 0xAB, {}, "ab000000000000000000"),
        ("setField", 9, -1, {}, "000000000000000000ff"),
        ("setDoubleBytes", 1, 300, {}, "002c0100000000000000"),
        ("setDoubleBytes", 1, 300, {"byteorder": "big"}, "00012c00000000000000"),
        ("setDoubleBytes", 8, -2, {}, "0000000000000000feff"),
        ("setThreeBytes", 2, 0x010203, {}, "00000302010000000000"),
        ("setWord", 6, 0x01020304, {}, "00000000000004030201"),
        ("setWord", 0, 0x01020304, {"byteorder": "big"}, "01020304000000000000"),
        ("setLongLong", 2, 2**64 - 1, {}, "0000ffffffffffffffff"),
        ("setDoubleBytes", 0, b"\x12\x34", {}, "12340000000000000000"),
    ])
    def test_setters_write_their_field(self, setter, index, value, kw, expected):
        g = Generator(10)
        getattr(g, setter)(index, value, **kw)
        assert g.getPayload() == bytes.fromhex(expected)

    def test_a_setter_overwrites_and_getpayload_keeps_the_content(self):
        g = Generator(4)
        g.setField(1, 0xF0)
        g.setField(1, 0x0F)
        first = g.getPayload()
        assert type(first) is bytes and first == b"\x00\x0f\x00\x00" and g.getPayload() == first

    @pytest.mark.parametrize("setter, index, value, error", [
        ("setField", 0, 256, OverflowError),
        ("setField", 0, -129, OverflowError),
        ("setDoubleBytes", 0, 1 << 16, OverflowError),
        ("setWord", 7, 1, IndexError),         # 4 bytes at 7 of 10
        ("setLongLong", 3, 1, IndexError),
        ("setField", 10, 1, IndexError),
        ("setField", -1, 1, IndexError),
        ("setField", 0, 1.0, TypeError),
        ("setField", 0, "1", TypeError),
        ("setField", 0, None, TypeError),
        ("setDoubleBytes", 0, b"\x01", ValueError),
        ("setField", 1.0, 1, TypeError),
    ])
    def test_bad_fields_raise_and_leave_the_payload_alone(self, setter, index, value, error):
        g = Generator(10)
        g.setField(0, 7)
        with pytest.raises(error):
            getattr(g, setter)(index, value)
        assert g.getPayload() == b"\x07" + bytes(9) and len(g.payload) == g.pkt_len == 10

    def test_byteorder_must_be_little_or_big(self):
        with pytest.raises(ValueError):
            Generator(4).setWord(0, 1, byteorder="middle")

    def test_pkt_len_given_twice_is_a_typeerror(self):
        class Packet(Generator):
            def __init__(self, **kwargs):
                Generator.__init__(self, 8, **kwargs)
        with pytest.raises(TypeError):
            Packet(pkt_len=8)

    def test_logger_option(self):
        mine = logging.getLogger("mine")
        assert Generator(1, logger=mine).logger is mine
        assert Generator(1).logger.name == "Generator"


class TestConfig:
    TABLE = {
        "version": "v8", "netif": "eth9", "netif_ip": "10.0.0.1",
        "boards": {"A": {"mac": "02:00:00:00:00:0A", "ip": "10.0.0.2", "port": 5000, "socket_type": "rpcsocket",
                         "channels": 4, "samplerate": 1e9, "delay": 0, "netif": "eth1", "netif_ip": "10.1.0.1"}},
        "transparent": {"02:00:00:00:00:0A": "02:00:00:00:00:99"},
    }

    def test_lookups(self, board_table):
        board_table(self.TABLE)
        assert (config.QueryZeltaVersion(), config.GetNetif(), config.GetNetifIP()) == ("v8", "eth9", "10.0.0.1")
        answers = [f("A") for f in (config.QueryHostMac, config.QueryHostIp, config.QueryHostPort,
                                    config.QueryHostSocketType, config.QueryHostChannels, config.QueryHostSamplerate,
                                    config.QueryHostDelay, config.QueryHostNetIface, config.QueryHostNetIfaceIP)]
        assert answers == ["02:00:00:00:00:0A", "10.0.0.2", 5000, "rpcsocket", 4, 1e9, 0, "eth1", "10.1.0.1"]
        assert config.QueryHostMac("unknown") is None and config.QueryHostDelay("unknown") is None

    def test_transparent_port_by_either_case_of_the_mac(self, board_table):
        board_table(self.TABLE)
        assert config.QueryTransparent("02:00:00:00:00:0A") == "02:00:00:00:00:99"
        assert config.QueryTransparent("02:00:00:00:00:0a") == "02:00:00:00:00:99"
        assert config.QueryTransparent("02:00:00:00:00:0b") is None

    def test_file_named_by_the_environment(self, tmp_path, board_table):
        path = tmp_path / "boards.json"
        path.write_text(json.dumps(self.TABLE))
        code = "from src.infrastructure import config; print(config.QueryHostIp('A'), config.QueryZeltaVersion())"
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                             env={"TESK_BOARD_CONFIG": str(path), "PATH": ""}, cwd=config.DEFAULT_PATH.rsplit("src", 1)[0])
        assert out.stdout.split() == ["10.0.0.2", "v8"]

    def test_shipped_emulator_table(self):
        table = json.load(open(config.DEFAULT_PATH))
        assert table["boards"]["AWG1"]["ip"] == "127.0.0.2"


class TestSmallLayers:
    def test_get_logger_reports_creation(self):
        created, logger = getLogger(name="tesk-test-logger", log_level="warning")
        again, same = getLogger(name="tesk-test-logger", log_level="DEBUG")
        assert (created, again, same is logger, logger.level) == (True, False, True, logging.DEBUG)

    @pytest.mark.parametrize("text, expected", [
        ("02:00:00:00:0a:01", b"\x02\x00\x00\x00\x0a\x01"), ("02-00-00-00-0A-01", b"\x02\x00\x00\x00\x0a\x01")])
    def test_mac2byte(self, text, expected):
        assert netif.Mac2Byte(text) == expected

    @pytest.mark.parametrize("bad", ["02:00:00:00:0a", "02:00:00:00:0a:zz", "02:00:00:00:0a:100", None])
    def test_mac2byte_refuses(self, bad):
        with pytest.raises((ValueError, TypeError)):
            netif.Mac2Byte(bad)

    def test_transcoding(self):
        assert transcoding.uto2bBE(70) == b"\x00\x46"
        assert transcoding.ito3bLE(0x010203) == b"\x03\x02\x01"
        with pytest.raises(OverflowError):
            transcoding.uto2bBE(65536)
