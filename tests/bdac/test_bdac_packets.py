"""The 7-byte reset packet and the 86-byte first-generation registry packet,
byte for byte, on the packet base."""
import pytest

from src.bdac import bdac_registry_old, bdac_reset
from src.bdac.bdac_registry_old import BDACRegistry_OLD
from src.bdac.bdac_reset import BDACReset
from src.infrastructure.generator import Generator


def packet(length, **at):
    """`length` zero bytes with the byte at offset N set by at["bN"]."""
    out = bytearray(length)
    for key, value in at.items():
        out[int(key[1:])] = value
    return bytes(out)


class TestReset:
    def test_constants_and_base(self):
        assert (bdac_reset.RESET, bdac_reset.NUMOFCYCLES, bdac_reset.READBACK) == (0, 1, 3)
        r = BDACReset()
        assert isinstance(r, Generator) and r.pkt_len == 7 and r.getPayload() == bytes(7)

    @pytest.mark.parametrize("calls, expected", [
        ([("setReset",)], packet(7, b0=1)),
        ([("setReset",), ("setReset",)], packet(7, b0=1)),
        ([("setReadback", 1), ("setNumofcycles", 0)], packet(7, b3=1)),
        ([("setReset",), ("setReadback", 1)], packet(7, b0=1, b3=1)),
        ([("setNumofcycles", 258)], packet(7, b1=2, b2=1)),              # little-endian
        ([("setReadback", 3), ("setNumofcycles", 0xFFFF)], packet(7, b1=0xFF, b2=0xFF, b3=3)),
        ([("setReset",), ("setReadback", 2), ("setNumofcycles", 9), ("clear",)], bytes(7)),
    ])
    def test_fields(self, calls, expected):
        r = BDACReset()
        for name, *args in calls:
            assert getattr(r, name)(*args) is None
        assert r.getPayload() == expected

    @pytest.mark.parametrize("call, args, error", [
        ("setReadback", (256,), OverflowError),
        ("setNumofcycles", (1 << 16,), OverflowError),
        ("setReadback", (1.0,), TypeError),
        ("setReset", (1,), TypeError),
    ])
    def test_values_that_do_not_fit_change_nothing(self, call, args, error):
        r = BDACReset()
        r.setReset()
        with pytest.raises(error):
            getattr(r, call)(*args)
        assert r.getPayload() == packet(7, b0=1)

    def test_options_go_to_the_packet_base(self):
        import logging
        mine = logging.getLogger("bdac-reset-test")
        assert BDACReset(logger=mine).logger is mine
        with pytest.raises(TypeError):
            BDACReset(7)


class TestRegistryOld:
    def test_constants_doc_and_base(self):
        names = ["MODEBASE", "READBACK", "ADRMEM", "DELAY", "BIASBASE", "CYCLES", "RESET"]
        assert [getattr(bdac_registry_old, n) for n in names] == [0, 8, 9, 10, 11, 35, 37]
        assert BDACRegistry_OLD.__doc__ == "\n    低速DAC(BDAC)的registry指令生成器类\n    "
        r = BDACRegistry_OLD()
        assert isinstance(r, Generator) and r.pkt_len == 86 and r.getPayload() == bytes(86)

    @pytest.mark.parametrize("calls, expected", [
        ([("setMode", 0, 2)], packet(86, b0=2)),
        ([("setMode", 7, 1)], packet(86, b7=1)),
        ([("setBias", 0, 0x030201)], packet(86, b11=1, b12=2, b13=3)),
        ([("setBias", 7, -1)], packet(86, b32=0xFF, b33=0xFF, b34=0xFF)),
        ([("setBias", 2.0, 5)], packet(86, b17=5)),                    # int(3 * 2.0) addresses channel 2
        ([("setBias", 1, 5), ("setBias", 1, 0x0600)], packet(86, b15=6)),
    ])
    def test_setters(self, calls, expected):
        r = BDACRegistry_OLD()
        for name, *args in calls:
            assert getattr(r, name)(*args) is None
        assert r.getPayload() == expected

    def test_requests_return_the_packet_and_go_out_once(self):
        r = BDACRegistry_OLD()
        r.setMode(0, 2)
        assert r.Readback() == packet(86, b0=2, b8=1)
        assert r.reset() == packet(86, b0=2, b37=1)          # no stale readback flag
        assert r.Readback() == packet(86, b0=2, b8=1)        # no stale reset flag
        assert r.reset() == r.reset() == packet(86, b0=2, b37=1)
        assert r.getPayload() == packet(86, b0=2)

    @pytest.mark.parametrize("call, args, error", [
        ("setMode", (8, 1), ValueError),          # channel 8's mode byte would be the readback flag
        ("setMode", (-1, 1), ValueError),
        ("setBias", (8, 1), ValueError),
        ("setBias", (2.5, 1), ValueError),
        ("setBias", (0, 1.5), TypeError),         # volts are the caller's to convert into a code
        ("setBias", (0, 1 << 24), OverflowError),
        ("setMode", (2.0, 1), TypeError),
    ])
    def test_bad_channels_and_values_change_nothing(self, call, args, error):
        r = BDACRegistry_OLD()
        r.setMode(3, 1)
        with pytest.raises(error):
            getattr(r, call)(*args)
        assert r.getPayload() == packet(86, b3=1)
