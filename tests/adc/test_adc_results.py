"""ADC result records: counter order, float64 reassembly against a plain
numpy reference, element placement, fresh memory, refused packet lengths."""
import array
import collections
import math
import struct
import sys
import threading
import time

import numpy as np
import pytest

from src.adc import adc_results
from src.adc.adc_results import AvgData, BaseData, DemodulationData, RawData
from tools.emulator_adc import avg_packets, demod_old_packets

BE = lambda *words: struct.pack(">%dh" % len(words), *words)  # noqa: E731


def test_module_layout():
    names = [n for n in vars(adc_results) if not n.startswith("__")]
    assert names == ["np", "math", "AVG_MODE_DATA_LEN", "Demodulation_MODE_DATA_LEN", "AVG_MODE_DATA_LEN_V5",
                     "RAW_MODE_DATA_LEN_V5", "BaseData", "AvgData", "RawData", "DemodulationData"]
    assert adc_results.np is np and adc_results.math is math
    assert [adc_results.AVG_MODE_DATA_LEN, adc_results.Demodulation_MODE_DATA_LEN, adc_results.AVG_MODE_DATA_LEN_V5,
            adc_results.RAW_MODE_DATA_LEN_V5] == [1024, 88, 1026, 1282]
    assert BaseData.__bases__ == (object,)
    assert all(c.__bases__ == (BaseData,) for c in (AvgData, RawData, DemodulationData))
    assert BaseData.__doc__ == "\n    基础数据解析类\n    "
    assert AvgData.__doc__ is RawData.__doc__ is DemodulationData.__doc__ is None
    assert BaseData.set_data.__doc__ == "\n        设置数据\n        "
    assert BaseData.get_content.__doc__ == "\n        提取包数据内容\n        "
    assert BaseData.get_filed.__doc__ == "\n        获取指定字段的一个字节值，转成int\n        "
    assert BaseData.get_double.__doc__ == "\n        获取指定字段的两个字节的值，转成int\n        "
    assert AvgData.get_list.__doc__ == "\n        获取平均模式包内容\n\n        :return: np.ndarray, numpy结果数组\n        "
    assert RawData.get_list.__doc__ == "\n        获取RAW模式包内容\n\n        :return: np.ndarray, numpy结果数组\n        "
    assert AvgData.parse_unordered_data.__annotations__ == {"datalist": list, "return": list}
    assert DemodulationData.get_list.__annotations__ == {"freq_cnt": int, "channel_cnt": int, "offset": int}
    assert (AvgData.START, AvgData.END, RawData.START, RawData.END) == (0, 1024, 0, 1024)
    assert (DemodulationData.START, DemodulationData.END, DemodulationData.WINDOW, DemodulationData.COUNTER) == (
        0, 80, 81, 82)
    assert AvgData.__module__ == "src.adc.adc_results"


class TestBaseData:
    @pytest.mark.parametrize("cls", [AvgData, RawData])
    def test_records_start_from_class_attributes(self, cls):
        r = cls([])
        assert vars(r) == {"data": [], "start": 0, "end": 1024, "_period": 4, "_samplerate": 4}
        r.set_period(7)
        r.set_samplerate(2.5)
        assert (r._period, r._samplerate) == (7, 2.5)

        class Shifted(cls):
            START, END = 2, 10
        assert (Shifted(b"").start, Shifted(b"").end) == (2, 10)

    def test_base_stores_its_arguments(self):
        data = bytearray(b"abc")
        b = BaseData(1, 2, data)
        assert b.data is data and (b.start, b.end) == (1, 2)
        assert b.set_data(b"xyz") is None and b.data == b"xyz"
        d = DemodulationData(data=b"q")
        assert vars(d) == {"data": b"q", "start": 0, "end": 80}

    @pytest.mark.parametrize("call, expected", [
        (lambda b: b.get_double(0), 0x1234),
        (lambda b: b.get_filed(1), 0x34),
        (lambda b: b.get_double(1), 0x34),   # one byte left
        (lambda b: b.get_filed(2), 0),       # none left
        (lambda b: b.get_content(), b"\x12\x34"),
    ])
    def test_byte_getters(self, call, expected):
        assert call(BaseData(0, 1024, b"\x12\x34")) == expected

    def test_getters_follow_start_and_data(self):
        raw = RawData(bytes(range(256)) * 6)
        assert raw.get_content() == (bytes(range(256)) * 4)  # the first 1024 bytes, counter included
        assert BaseData(1, 3, [5, 6, 7, 8]).get_content() == [6, 7]
        assert BaseData(1, 3, [5, 6, 7, 8]).get_double(1) == 7 * 256 + 8
        with pytest.raises(TypeError):
            BaseData(0, 2, 5).get_content()

    @pytest.mark.parametrize("packet, window, count", [
        (bytes(81) + b"\x05\x01\x02" + bytes(4), 5, 258),
        (bytes(82), 0, 0),
        (bytes(83) + b"\x07", 0, 7),
    ])
    def test_window_and_counter_of_an_old_packet(self, packet, window, count):
        d = DemodulationData(packet)
        assert (d.get_window_index(), d.get_count_index()) == (window, count)

    def test_window_and_counter_read_through_the_instance(self):
        d = DemodulationData(bytes(range(100)))
        d.WINDOW, d.COUNTER = 3, 10
        assert (d.get_window_index(), d.get_count_index()) == (3, 10 * 256 + 11)


class TestParseUnordered:
    @pytest.mark.parametrize("counters, order", [
        ([3, 1, 2], [1, 2, 0]),
        ([0x0100, 0x00FF], [1, 0]),                # big-endian counters
        ([65535, 0, 1, 65534], [1, 2, 3, 0]),      # plain numeric order across the wrap
        ([], []),
    ])
    def test_counter_order(self, packets, counters, order):
        burst = packets.numbered(counters, 6)
        data = list(burst)
        assert AvgData([]).parse_unordered_data(data) == [burst[i][2:] for i in order]
        assert data == burst

    def test_later_duplicate_wins(self):
        burst = [b"\x00\x05first", b"\x00\x01one", b"\x00\x05second"]
        assert RawData([]).parse_unordered_data(burst) == [b"one", b"second"]

    def test_many_packets_with_duplicates(self, packets):
        counters = list(packets.rng.integers(0, 65536, 20000))
        burst = packets.numbered(counters, 4)
        last = {}
        for p, c in zip(burst, counters):
            last[c] = p[2:]
        assert AvgData([]).parse_unordered_data(burst) == [last[c] for c in sorted(last)]

    def test_short_packets_and_other_buffers(self):
        a = AvgData([])
        assert a.parse_unordered_data([b"\x00\x02", b"\x01"]) == [b"", b""]  # counters 2 and 1
        assert a.parse_unordered_data([b"\x00\x04xy", b"\x03"]) == [b"", b"xy"]  # counters 4 and 3
        bodies = a.parse_unordered_data([bytearray(b"\x00\x01ab"), memoryview(b"\x00\x00cd")])
        assert [type(b) for b in bodies] == [memoryview, bytearray] and [bytes(b) for b in bodies] == [b"cd", b"ab"]

    @pytest.mark.parametrize("datalist, error, text", [
        ((b"\x00\x01",), TypeError, "Argument 'datalist' has incorrect type (expected list, got tuple)"),
        (None, TypeError, "Argument 'datalist' has incorrect type (expected list, got NoneType)"),
        (type("L", (list,), {})(), TypeError, "(expected list, got L)"),
        ([b"\x00\x01", b""], ValueError, "packet 1 is empty"),
        ([b"\x00\x01", 7], TypeError, "a bytes-like object is required, not 'int'"),
        ([b"\x00\x01", "ab"], TypeError, "a bytes-like object is required, not 'str'"),
    ])
    def test_refused(self, datalist, error, text):
        r = AvgData([b"kept"])
        with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
            r.parse_unordered_data(datalist)
        assert r.data == [b"kept"]


class TestAvgData:
    @pytest.mark.parametrize("bodies, trig_count, width, n, samplerate, size", [
        (2, 10, 20, 4, 4, 240),        # N = 3
        (2, 1, 2.6, 1, 4, 10),         # N = 1: 10.4 truncated
        (2, 1, 1000, 1, 4, 1024),      # more than held: all of it
        (0, 1, 1, 1, 4, 0),
        (3, 4, 64, 4, 8, 512),
        (3, 1, -64, 1, 4, 1536 - 256),  # a negative size cuts from the end, as a slice does
        (1, 0, 5, 1, 4, 0),
    ])
    def test_against_numpy(self, packets, ref, bodies, trig_count, width, n, samplerate, size):
        data = packets.bodies(bodies, 1024)
        result = AvgData(data, samplerate=samplerate).get_list(trig_count, width, n)
        expected = ref(data)[:int(math.ceil(trig_count / n) * width * samplerate)]
        assert result.dtype == np.float64 and result.shape == (size,)
        np.testing.assert_array_equal(result, expected)

    def test_extreme_words(self):
        body = BE(-2, 32767, -32768, -1) + bytes(1016)
        assert list(AvgData([body]).get_list(1, 1, 1)) == [-2.0, 32767.0, -32768.0, -1.0]

    def test_zero_divisor(self, packets):
        with pytest.raises(ZeroDivisionError):
            AvgData(packets.bodies(1, 1024)).get_list(1, 1, 0)


class TestRawData:
    def test_channel_rows(self):
        body = np.arange(640, dtype=">i2").tobytes()
        result = RawData([body]).get_list(1, 20, 1)
        assert result.shape == (8, 80)
        assert all(result[j, p] == 8 * p + j for j in range(8) for p in range(80))

    @pytest.mark.parametrize("bodies, trig_count, width, n, samplerate, points", [
        (2, 1, 2.6, 1, 4, 11),        # 10.4 taken up
        (2, 1, 40, 1, 4, 160),
        (3, 3, 10, 2, 3, 60),
        (1, 1, 0, 1, 4, 0),
    ])
    def test_against_numpy(self, packets, ref, bodies, trig_count, width, n, samplerate, points):
        data = packets.bodies(bodies, 1280)
        result = RawData(data, samplerate=samplerate).get_list(trig_count, width, n)
        expected = ref(data)[:8 * points].reshape(points, 8).T
        assert result.shape == (8, points)
        np.testing.assert_array_equal(result, expected)

    @pytest.mark.parametrize("bodies, width", [(1, 21), (0, 1), (2, -1)])
    def test_more_points_than_held(self, packets, bodies, width):
        with pytest.raises(ValueError, match="points asked"):
            RawData(packets.bodies(bodies, 1280)).get_list(1, width, 1)

    @pytest.mark.parametrize("length, text", [
        (17, "leaves no point"),
        (2 + 16 * (2 ** 60 + 1), "is too long"),     # 16 bytes a body once the byte count wraps
        (2 ** 70, "is too long"),
    ])
    def test_packet_lengths_without_a_body_size(self, monkeypatch, length, text):
        monkeypatch.setattr(adc_results, "RAW_MODE_DATA_LEN_V5", length)
        with pytest.raises(ValueError, match="RAW_MODE_DATA_LEN_V5 = %d %s" % (length, text)):
            RawData([bytes(16)]).get_list(1, 100, 1)

    def test_packet_length_looked_up_at_each_call(self, packets, ref, monkeypatch):
        data = packets.bodies(2, 640)
        monkeypatch.setattr(adc_results, "RAW_MODE_DATA_LEN_V5", 2 + 40 * 16)
        np.testing.assert_array_equal(RawData(data).get_list(1, 20, 1), ref(data).reshape(80, 8).T)


class TestDemodulationData:
    def test_word_order_within_a_packet(self):
        # freq 1, channels 2, windows 2: (w f ch e) in window-major order
        packet = BE(*range(8))
        r = DemodulationData([packet]).get_list(1, 2, 1, 2, 0)
        assert r.shape == (2, 1, 2, 2, 1)
        order = [(0, 0, 0), (0, 0, 1), (0, 1, 0), (0, 1, 1), (1, 0, 0), (1, 0, 1), (1, 1, 0), (1, 1, 1)]
        assert [r[w, 0, ch, e, 0] for w, ch, e in order] == list(range(8))

    @pytest.mark.parametrize("reps, windows, freq, channels, offset, extra", [
        (3, 1, 16, 8, 0, 0),
        (2, 2, 4, 3, 2, 0),      # offset 2 skips a counter
        (4, 3, 2, 8, 0, 6),      # surplus bytes are not read
        (1, 1, 1, 1, 5, 0),
    ])
    def test_against_numpy(self, packets, ref, reps, windows, freq, channels, offset, extra):
        size = freq * 4 * channels * windows
        data = packets.bodies(reps, offset + size + extra)
        result = DemodulationData(data).get_list(reps, windows, freq, channels, offset)
        expected = ref(data, offset, size).reshape(reps, windows, freq, channels, 2).transpose(1, 2, 3, 4, 0)
        assert result.shape == (windows, freq, channels, 2, reps)
        np.testing.assert_array_equal(result, expected)

    @pytest.mark.parametrize("offset, start", [(-8, 0), (-6, 2), (-2, None)])  # p[-2:2] is empty
    def test_negative_offsets_count_from_the_packet_end(self, packets, ref, offset, start):
        data = packets.bodies(3, 8)
        call = lambda: DemodulationData(data).get_list(3, 1, 1, 1, offset)  # noqa: E731
        if start is None:
            with pytest.raises(ValueError, match="^packet 0 is 8 bytes long, too short for 4 value bytes from offset -2$"):
                call()
        else:
            np.testing.assert_array_equal(call(), ref(data, start, 4).reshape(3, 1, 1, 1, 2).transpose(1, 2, 3, 4, 0))

    def test_offset_zero_on_counted_packets(self):
        packet = b"\x00\x07" + BE(*range(1, 256)) + b"\xff\xff"
        r = DemodulationData([packet]).get_list(1, 1, 16, 8, 0)
        assert r[0, 0, 0, 0, 0] == 7 and r[0, 15, 7, 1, 0] == 255  # the last two bytes are left out
        assert DemodulationData([packet]).get_list(1, 1, offset=2)[0, 15, 7, 1, 0] == -1

    def test_repetitions_inferred_and_empty(self, packets):
        data = packets.bodies(3, 512)
        assert DemodulationData(data).get_list(-1, 1).shape == (1, 16, 8, 2, 3)
        assert DemodulationData([]).get_list(0, 2, 4, 3).shape == (2, 4, 3, 2, 0)
        assert DemodulationData([]).get_list_old(0, 2).shape == (2, 20, 2, 0)
        with pytest.raises(ValueError):
            DemodulationData(data).get_list(2, 1)

    @pytest.mark.parametrize("kwargs, name, got", [
        ({"freq_cnt": True}, "freq_cnt", "bool"),
        ({"freq_cnt": np.int64(16)}, "freq_cnt", "numpy.int64"),
        ({"channel_cnt": 8.0, "offset": None}, "channel_cnt", "float"),
        ({"offset": None}, "offset", "NoneType"),
    ])
    def test_count_types(self, kwargs, name, got):
        with pytest.raises(TypeError, match=r"Argument '%s' has incorrect type \(expected int, got %s\)" % (name, got)):
            DemodulationData([5]).get_list(1, 1, **kwargs)

    def test_old_layout_placement(self):
        values = np.arange(6 * 20 * 2).reshape(3, 2, 20, 2)  # repetition, window, pair, element
        burst = demod_old_packets(values)
        r = DemodulationData(burst).get_list_old(3, 2)
        assert r.shape == (2, 20, 2, 3)
        np.testing.assert_array_equal(r, values.transpose(1, 2, 3, 0))
        p = burst
        assert r[1][0][0][2] == struct.unpack(">h", p[5][0:2])[0]
        assert r[0][19][1][0] == struct.unpack(">h", p[0][78:80])[0]
        with pytest.raises(ValueError):
            DemodulationData(burst).get_list_old(3, 3)

    @pytest.mark.parametrize("make", [
        lambda ps: ps,
        lambda ps: tuple(ps),
        lambda ps: ps[:2] + [bytearray(ps[2]), memoryview(ps[3])] + ps[4:],  # other buffers among bytes
        lambda ps: [type("Packet", (bytes,), {})(p) for p in ps],
        lambda ps: [p[:80] for p in ps],                                       # the value bytes alone
        collections.UserList,                                                  # any other sequence
    ])
    def test_old_layout_from_any_packets(self, packets, ref, make):
        data = packets.bodies(8, 88)
        result = DemodulationData(make(data)).get_list_old(4, 2)
        np.testing.assert_array_equal(result, ref(data, 0, 80).reshape(4, 2, 20, 2).transpose(1, 2, 3, 0))

    # A burst long enough to be shared among threads: the first bad packet in list order is the one named.
    @pytest.mark.parametrize("damage, named", [
        ({3000: b"short", 25000: b""}, 3000),
        ({25000: b"short", 29999: b"x"}, 25000),
        ({2000: "bytearray", 25000: b"short"}, 25000),   # other buffers are read another way, errors the same
    ])
    def test_first_short_packet_of_a_long_old_burst(self, packets, damage, named):
        data = packets.bodies(30000, 88)
        for i, what in damage.items():
            data[i] = bytearray(data[i]) if what == "bytearray" else what
        with pytest.raises(ValueError, match="^packet %d is %d bytes long" % (named, len(data[named]))):
            DemodulationData(data).get_list_old(15000, 2)


def placed(offset, boundary):
    """An np.empty handing out float64 values that start `offset` bytes past a `boundary`-byte boundary."""
    def empty(n, dtype):
        memory = bytearray(8 * n + boundary)
        at = np.frombuffer(memory, np.uint8).ctypes.data
        return np.frombuffer(memory, np.float64, n, (offset - at) % boundary)
    return empty


class TestFreshMemory:
    def cases(self, packets):
        avg, raw = packets.bodies(3, 1024), packets.bodies(3, 1280)
        demod = packets.bodies(3, 514)
        old = [bytearray(p) for p in packets.bodies(6, 88)]
        return [
            (avg, lambda d: AvgData(d).get_list(3, 128, 1)),
            (raw, lambda d: RawData(d).get_list(3, 20, 1)),
            (demod, lambda d: DemodulationData(d).get_list(3, 1, offset=2)),
            (old, lambda d: DemodulationData(d).get_list_old(3, 2)),
        ]

    def test_results_own_new_memory(self, packets):
        for data, call in self.cases(packets):
            first, second = call(data), call(data)
            owner = first if first.base is None else first.base
            assert owner.flags.owndata and owner.base is None
            assert first.base is None or np.shares_memory(first, first.base)  # the permutation is a view
            assert not np.shares_memory(first, second)
            for p in data:
                assert not np.shares_memory(first, np.frombuffer(p, np.uint8))
            np.testing.assert_array_equal(first, second)

    @pytest.fixture(params=["numpy", "off-16"])
    def memory(self, request, monkeypatch):
        """Where results go: what numpy's empty gives, or float64 memory that
        lies off the 16-byte boundaries streaming stores need (what a replaced
        np.empty may give)."""
        if request.param == "off-16":
            monkeypatch.setattr(adc_results, "np",
                                type("NumPy", (), {"empty": staticmethod(placed(8, 16)), "float64": np.float64}))

    def test_large_outputs_against_numpy(self, packets, ref, memory):
        # large enough to be written by several threads with streaming stores where the memory allows
        data = packets.bodies(3001, 1024)
        np.testing.assert_array_equal(AvgData(data).get_list(3001 * 128, 1, 1), ref(data))
        raw = packets.bodies(1601, 1280)
        np.testing.assert_array_equal(RawData(raw).get_list(1, 1601 * 20, 1), ref(raw).reshape(-1, 8).T)
        demod = packets.bodies(6001, 2 + 384)
        result = DemodulationData(demod).get_list(6001, 3, 4, 8, offset=2)
        expected = ref(demod, 2, 384).reshape(6001, 3, 4, 8, 2).transpose(1, 2, 3, 4, 0)
        np.testing.assert_array_equal(result, expected)
        old = packets.bodies(30002, 88)
        expected = ref(old, 0, 80).reshape(15001, 2, 20, 2).transpose(1, 2, 3, 0)
        np.testing.assert_array_equal(DemodulationData(old).get_list_old(15001, 2), expected)

    @pytest.mark.parametrize("empty, refused", [
        (lambda n, dtype: np.empty(1, dtype), "did not give"),            # too short to hold the result
        (lambda n, dtype: np.empty(n, np.int64), "did not give"),        # the right size, not float64
        (lambda n, dtype: np.empty(n, ">f8"), "did not give"),           # float64 of the other byte order
        (lambda n, dtype: np.frombuffer(bytearray(8 * n + 1), np.float64, n, 1), "off an 8-byte boundary"),
        (placed(4, 8), "off an 8-byte boundary"),   # on a 4-byte boundary, not an 8-byte one
    ], ids=["short", "integers", "big-endian", "off-by-1", "off-by-4"])
    def test_a_replaced_numpy_is_not_written_past(self, packets, monkeypatch, empty, refused):
        """The result is made by the module's `np` as bound now; what a stand-in gives is checked before it is written."""
        made = []

        def marked(n, dtype):
            out = empty(n, dtype)
            out.view(np.uint8)[:] = 0xA5
            made.append(out)
            return out
        monkeypatch.setattr(adc_results, "np", type("NumPy", (), {"empty": staticmethod(marked), "float64": np.float64}))
        cases = self.cases(packets)
        for data, call in cases:
            with pytest.raises(TypeError, match=refused):
                call(data)
        # refused before a value was stored
        assert len(made) == len(cases) and all((out.view(np.uint8) == 0xA5).all() for out in made)

    @pytest.mark.parametrize("change, error", [
        (lambda data: data.clear(), "cannot reshape array of size 0"),
        (lambda data: data.__setitem__(slice(None), [b"x"] * len(data)), "packet 0 is 1 bytes long"),
    ])
    def test_a_replaced_numpy_that_changes_the_packets(self, packets, monkeypatch, change, error):
        """The packets are read as the list holds them once the result is made."""
        data = packets.bodies(8, 88)

        def empty(n, dtype):
            change(data)
            return np.empty(n, dtype)
        monkeypatch.setattr(adc_results, "np", type("NumPy", (), {"empty": staticmethod(empty), "float64": np.float64}))
        with pytest.raises(ValueError, match=error):
            DemodulationData(data).get_list_old(4, 2)


class TestResultHeldWhileFilled:
    """The result is filled without the GIL: nobody may resize or free it meanwhile. The module's `np` gives an
    array.array here, which another thread empties whenever it gets the GIL."""

    VALUES = 1 << 19  # a fill long enough for the other thread to run

    @pytest.fixture(params=["averaged", "raw", "demodulation", "demodulation old"])
    def path(self, request, packets, ref):
        """The bodies or packets, the call, and the values its buffer must hold."""
        n = self.VALUES
        return {
            "averaged": lambda: (packets.bodies(n // 512, 1024), lambda d: AvgData(d).get_list(n, 1, 4), ref),
            "raw": lambda: (packets.bodies(n // 640 + 1, 1280), lambda d: RawData(d).get_list(1, n // 32, 1),
                            lambda d: ref(d)[:n]),
            "demodulation": lambda: (packets.bodies(n // 256, 514),
                                     lambda d: DemodulationData(d).get_list(len(d), 1, offset=2),
                                     lambda d: ref(d, 2, 512)),
            # bytes would be read with the GIL held: other buffers are held and read without it
            "demodulation old": lambda: ([bytearray(p) for p in packets.bodies(n // 40, 88)],
                                         lambda d: DemodulationData(d).get_list_old(len(d), 1),
                                         lambda d: ref(d, 0, 80)),
        }[request.param]()

    @pytest.fixture
    def emptier(self, monkeypatch):
        """The arrays the module's `np` makes, and a thread emptying the latest one."""
        made, refused, stop = [], [], threading.Event()

        def empty(n, dtype):
            made.append(array.array("d", bytes(8 * n)))
            return made[-1]

        def run():
            while not stop.is_set():
                if made:
                    try:
                        del made[-1][:]
                    except BufferError:
                        refused.append(1)
                time.sleep(0)  # gives the GIL back at once

        monkeypatch.setattr(adc_results, "np", type("NumPy", (), {"empty": staticmethod(empty), "float64": np.float64}))
        # the other thread runs only where get_list gives the GIL up, not between our own lines
        interval = sys.getswitchinterval()
        sys.setswitchinterval(5.0)
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        yield made, refused
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)

    def test_not_resized_during_the_fill(self, path, emptier):
        data, call, expected = path
        made, refused = emptier
        want = expected(data)
        for _ in range(20):
            try:
                result = call(data)
            except AttributeError:  # an array.array has no reshape: the fill is done by then
                result = made[-1]
            made.clear()
            assert result is not None and np.array_equal(np.frombuffer(result, np.float64), want)
        if not refused:
            pytest.skip("the other thread never ran during a fill")


# Wrong lengths: 0, 1, 2, one short, one long and the other layout's length.
@pytest.mark.parametrize("record, good, other", [
    (lambda d: AvgData(d).get_list(1, 1, 1), 1024, 1280),
    (lambda d: RawData(d).get_list(1, 1, 1), 1280, 1024),
])
@pytest.mark.parametrize("length", ["0", "1", "2", "short", "long", "other"])
def test_bodies_of_a_wrong_length_are_refused(packets, record, good, other, length):
    n = {"0": 0, "1": 1, "2": 2, "short": good - 2, "long": good + 2, "other": other}[length]
    data = packets.bodies(2, good) + [packets.bytes(n)] + packets.bodies(1, good)
    with pytest.raises(ValueError, match="^body 2 is %d bytes long, not %d$" % (n, good)):
        record(data)


@pytest.mark.parametrize("record, lengths", [
    (lambda d: DemodulationData(d).get_list(len(d), 1, offset=2), [0, 1, 2, 3, 513, 88]),  # 88: an old packet
    (lambda d: DemodulationData(d).get_list(len(d), 1, 4, 2), [0, 1, 2, 3, 31]),
    (lambda d: DemodulationData(d).get_list_old(len(d), 1), [0, 1, 2, 3, 79]),
])
def test_short_demodulation_packets_are_refused(packets, record, lengths):
    for n in lengths:
        with pytest.raises(ValueError, match="^packet 1 is %d bytes long, too short" % n):
            record(packets.bodies(1, 1026) + [packets.bytes(n)])


def test_counter_wrap_keeps_plain_order():
    signal = np.arange(4 * 512) % 3000
    burst = avg_packets(signal, first=65534)     # counters 65534, 65535, 0, 1
    a = AvgData([])
    a.set_data(a.parse_unordered_data(burst[::-1]))
    np.testing.assert_array_equal(a.get_list(1, 512, 1), np.roll(signal, -2 * 512))


def test_random_and_truncated_packets_give_clean_errors(packets):
    """Random bursts with damaged packets: a result or a Python error, never a crash."""
    rng = packets.rng
    kinds = {
        "avg": (1026, lambda d: AvgData(d).get_list(int(rng.integers(0, 9)), int(rng.integers(-50, 900)), 1)),
        "raw": (1282, lambda d: RawData(d).get_list(1, float(rng.uniform(-5, 60)), int(rng.integers(1, 3)))),
    }
    for _ in range(300):
        kind = rng.choice(["avg", "raw", "demod", "old"])
        full = {"avg": 1026, "raw": 1282, "demod": 2 + 64 * 3, "old": 88}[kind]
        burst = []
        for _ in range(int(rng.integers(0, 6))):
            n = full if rng.random() < 0.6 else int(rng.choice([0, 1, 2, 3, full - 1, full + 1, rng.integers(0, 2 * full)]))
            burst.append(packets.bytes(n))
        if rng.random() < 0.1:
            strays = [None, 5, "text", [1, 2]]
            burst.append(strays[int(rng.integers(len(strays)))])
        try:
            if kind in kinds:
                record = AvgData([])
                kinds[kind][1](record.parse_unordered_data(burst))
            elif kind == "demod":
                DemodulationData(burst).get_list(int(rng.integers(-1, 6)), 3, 4, 4, int(rng.integers(-3, 4)))
            else:
                DemodulationData(burst).get_list_old(int(rng.integers(-1, 6)), int(rng.integers(1, 3)))
        except (ValueError, TypeError):
            pass
