"""The demodulation-window table: entry bytes, ceilings, what a call leaves
alone, errors, and windows that do not fit the packet."""
import math
import pathlib
import subprocess
import sys

import pytest

from src.adc import adc_settings
from src.adc.adc_settings import ADCSettings
from src.infrastructure.generator import Generator

ROOT = pathlib.Path(__file__).resolve().parents[2]


def entry(delay, length):
    return delay.to_bytes(4, "big") + length.to_bytes(2, "big") + bytes(2)


def table(*entries, size=800):
    out = b"".join(entry(*e) for e in entries)
    return out + bytes(size - len(out))


def test_module_layout():
    names = [n for n in vars(adc_settings) if not n.startswith("__")]
    assert names == ["Generator", "ceil", "DMO_WINDOW_SETTING_LEN", "DMO_RDELAY_BASE", "DMO_RLENGTH_BASE",
                     "ADCSettings"]
    assert adc_settings.Generator is Generator and adc_settings.ceil is math.ceil
    assert (adc_settings.DMO_WINDOW_SETTING_LEN, adc_settings.DMO_RDELAY_BASE, adc_settings.DMO_RLENGTH_BASE) == (8, 0, 4)
    assert ADCSettings.__bases__ == (Generator,) and ADCSettings.__doc__ is None
    assert "set_dmo_settings" in vars(ADCSettings) and "getPayload" not in vars(ADCSettings)


@pytest.mark.parametrize("settings, kwargs, expected", [
    ([(1000, 64), (2000, 128)], {}, table((250, 16), (500, 32))),
    ([(10, 8), (0, -3)], {}, table((3, 2), (0, 0))),                    # ceilings, -0.75 taken up to 0
    ([(6.0, 3)], {"period": 0.5}, table((12, 6))),
    ([[6.0, 4.5]], {"period": 4}, table((2, 2))),
    (iter([(4, 4), (8, 8), (12, 12)]), {"max_windows": 2}, table((1, 1), (2, 2))),
    ([], {}, table()),
    ([(4, 4)], {"max_windows": 0}, table()),
])
def test_entries(settings, kwargs, expected):
    s = ADCSettings()
    assert s.set_dmo_settings(settings, **kwargs) is None
    assert s.getPayload() == expected


def test_calls_accumulate_and_the_packet_is_not_cleared():
    s = ADCSettings(pkt_len=16)
    s.set_dmo_settings([(4, 4), (8, 8)])
    s.set_dmo_settings(dmo_settings=[(40, 40)], period=4, max_windows=100)
    assert s.getPayload() == table((10, 10), (2, 2), size=16)
    assert ADCSettings(24, log_level="ERROR").pkt_len == 24


def test_the_item_past_max_windows_is_taken_but_not_examined():
    s = ADCSettings()
    settings = iter([(4, 4)] * 100 + ["malformed", (8, 8)])
    s.set_dmo_settings(settings)
    assert next(settings) == (8, 8)
    assert s.getPayload() == table(*[(1, 1)] * 100)

    empty = iter([(4, 4), (8, 8)])
    s.set_dmo_settings(empty, max_windows=0)
    assert next(empty) == (8, 8)


def test_fields_go_through_the_setters_in_big_endian():
    calls = []

    class Recorded(ADCSettings):
        def setWord(self, index, value, byteorder="little"):
            calls.append(("setWord", index, value, byteorder))

        def setDoubleBytes(self, index, value, byteorder="little"):
            calls.append(("setDoubleBytes", index, value, byteorder))

    Recorded().set_dmo_settings([(5, 7), (9, 1)])
    assert calls == [("setWord", 0, 2, "big"), ("setDoubleBytes", 4, 2, "big"),
                     ("setWord", 8, 3, "big"), ("setDoubleBytes", 12, 1, "big")]


def test_offsets_follow_the_module_constants(monkeypatch):
    monkeypatch.setattr(adc_settings, "DMO_WINDOW_SETTING_LEN", 16)
    s = ADCSettings(pkt_len=32)
    s.set_dmo_settings([(4, 4), (8, 8)])
    assert s.getPayload() == entry(1, 1) + bytes(8) + entry(2, 2) + bytes(8)


@pytest.mark.parametrize("settings, kwargs, error, written", [
    (5, {}, TypeError, []),
    ([(4, 4), (1, 2, 3)], {}, ValueError, [(1, 1)]),                # too many values to unpack
    ([(4, 4), (8,)], {}, ValueError, [(1, 1)]),
    ([(4, 4)], {"period": 0}, ZeroDivisionError, []),
    ([(4, 4), (8, "x")], {}, TypeError, [(1, 1)]),                  # nothing of the bad setting is written
    ([(4, 4), (float("nan"), 4)], {}, ValueError, [(1, 1)]),
])
def test_errors_keep_earlier_entries(settings, kwargs, error, written):
    s = ADCSettings()
    with pytest.raises(error):
        s.set_dmo_settings(settings, **kwargs)
    assert s.getPayload() == table(*written)


def test_a_failing_length_field_leaves_its_delay_written():
    s = ADCSettings()
    with pytest.raises(OverflowError):
        s.set_dmo_settings([(4, 4 * 70000)])
    assert s.getPayload() == bytes([0, 0, 0, 1]) + bytes(796)


class GrowingPayload(ADCSettings):
    """A packet base whose setters assign slices, so a field beyond the end would lengthen the packet."""

    def setWord(self, index, value, byteorder="little"):
        self.payload[index:index + 4] = value.to_bytes(4, byteorder)

    def setDoubleBytes(self, index, value, byteorder="little"):
        self.payload[index:index + 2] = value.to_bytes(2, byteorder)


@pytest.mark.parametrize("pkt_len, windows, refused", [
    (20, 4, 2),       # two whole entries, and room for the delay of a third
    (0, 1, 0),
    (14, 2, None),    # the second length field ends on the packet's last byte
    (13, 2, 1),
])
@pytest.mark.parametrize("cls", [ADCSettings, GrowingPayload])
def test_a_window_must_fit_the_packet(cls, pkt_len, windows, refused):
    s = cls(pkt_len=pkt_len)
    settings = [(4 * k, 4 * k) for k in range(1, windows + 1)]
    if refused is None:
        s.set_dmo_settings(settings)
    else:
        with pytest.raises(ValueError, match="^window %d does not fit the %d-byte packet$" % (refused, pkt_len)):
            s.set_dmo_settings(settings)
    written = [(k, k) for k in range(1, (windows if refused is None else refused) + 1)]
    assert s.getPayload() == table(*written, size=max(pkt_len, 8 * len(written)))[:pkt_len]


@pytest.mark.parametrize("module", ["src.adc.adc_settings", "src.adc.adc_mixmap"])
@pytest.mark.parametrize("stub", ["import types; sys.modules['src.infrastructure.generator'] = types.ModuleType('g')",
                                  "sys.modules['src.infrastructure.generator'] = None"])
def test_loading_needs_the_packet_base(module, stub):
    code = "import sys, src.infrastructure; {}\ntry:\n    import {}\nexcept ImportError:\n    sys.exit(3)".format(
        stub, module)
    assert subprocess.run([sys.executable, "-c", code], cwd=ROOT).returncode == 3
