"""The zero-run split and the compressed upload: the segment lists of the
split, its step boundaries and tail, zero-ness as count_nonzero counts it,
and what the emulated AWG board receives and plays."""
import numpy as np
import pytest

from src.awgdevice import AWGDevice
from src.sram import Sram
from src.wave import SampleWaver
from tools.split_reference import window_scan


def splitter(window=2000):
    dev = AWGDevice.__new__(AWGDevice)
    dev.continuous_zeros_pts = window
    return dev


def runs(*parts):
    """A wave of (count, value) runs."""
    return np.concatenate([np.zeros(0)] + [np.full(count, value, dtype=np.float64) for count, value in parts])


def first_sample_then_zeros(n):
    w = np.zeros(n)
    w[0] = 1
    return w


CASES = [
    ("50 samples", runs((50, 0.5)), [(1, (0, 50))]),
    ("short zero stretch", runs((3000, 1), (1500, 0), (3000, 1)), [(1, (0, 7500))]),
    ("zero run past the end", runs((1000, 1), (9000, 0)), [(1, (0, 1600)), (0, (1600, 11600))]),
    ("starts with zeros", runs((5000, 0), (1000, 1), (4000, 0)),
     [(0, (0, 4400)), (1, (4400, 6000)), (0, (6000, 11200))]),
    ("run between pulses", runs((100, 1), (6000, 0), (100, 1)), [(1, (0, 800)), (0, (800, 6000)), (1, (6000, 6200))]),
    ("run ends on the next pulse", runs((100, 1), (5900, 0), (100, 1)),  # its last window ends where the pulse starts
     [(1, (0, 800)), (0, (800, 6000)), (1, (6000, 6100))]),
    ("run a sample short of the next pulse", runs((100, 1), (5899, 0), (100, 1)),  # one more step would cover it
     [(1, (0, 800)), (0, (800, 5200)), (1, (5200, 6099))]),
    ("one more than the window", runs((2000, 0), (1, 1)), [(0, (0, 2000)), (1, (2000, 2001))]),
    ("tail in the last data part", runs((100, 1), (9850, 0), (50, 1)),
     [(1, (0, 800)), (0, (800, 9200)), (1, (9200, 10000))]),
    ("step 800 up to 400000", first_sample_then_zeros(400000), [(1, (0, 800)), (0, (800, 401200))]),
    ("step 4000 above", first_sample_then_zeros(400001), [(1, (0, 4000)), (0, (4000, 402000))]),
    ("step 4000 up to 1000000", first_sample_then_zeros(1000000),  # the run stops a window short of the end
     [(1, (0, 4000)), (0, (4000, 998000)), (1, (998000, 1000000))]),
    ("run to the end, no empty tail", first_sample_then_zeros(998000), [(1, (0, 4000)), (0, (4000, 998000))]),
    ("step 8000 above", first_sample_then_zeros(1000001), [(1, (0, 8000)), (0, (8000, 1002000))]),
    ("dense, step past the end", runs((403000, 0.25)), [(1, (0, 403000))]),
    ("zeros, step past the end", runs((5000, 1), (398000, 0)),
     [(1, (0, 8000)), (0, (8000, 402000)), (1, (402000, 403000))]),
    ("NaN is not zero", runs((3000, 0), (1, np.nan), (6999, 0)),
     [(0, (0, 2800)), (1, (2800, 3600)), (0, (3600, 11200))]),
    ("-0.0 is zero", runs((100, 1), (9900, -0.0)), [(1, (0, 800)), (0, (800, 11600))]),
    ("shorter than the window", runs((1500, 0)), [(1, (0, 1500))]),
    ("empty", runs(), [(1, (0, 0))]),
]


@pytest.mark.parametrize("wave, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_segments(wave, expected):
    got = splitter().split(wave)
    assert got == expected and all(type(v) is int for _, span in got for v in span)
    assert window_scan(wave, 2000) == expected


def test_the_tail_the_plain_scan_drops():
    dense = runs((403000, 0.25))
    assert window_scan(dense, 2000, tail=False) == []
    for n in (400000, 7500, 10000):  # the step is below the window: the tail rule changes nothing
        w = runs((n // 3, 1), (n - n // 3 - 100, 0), (100, 1))
        assert window_scan(w, 2000, tail=False) == window_scan(w, 2000)


N = 2 ** 63 - 1  # the longest wave numpy can index
F = N // 8       # the longest of 8-byte samples


def repeated(value, n, dtype=np.int8):
    """n samples of one value: a view of a single element with stride 0, as long as it claims."""
    return np.lib.stride_tricks.as_strided(np.full(1, value, dtype), shape=(n,), strides=(0,))


class Pulses:
    """A wave of n samples known by its shape and the indices of its non-zero samples."""

    def __init__(self, n, *at):
        self.shape, self.at = (n,), np.array(at, dtype=np.int64)

    def nonzero(self):
        return (self.at,)


# Waves up to 2**63 - 1 samples, step 8000, and run ends beyond that length.
# The window scan would walk 10**15 steps here, so the segments are written
# out. Over zeros to the end a run from 0 stops at the last step below the
# end, N - 7807; runs of one window follow while a whole window is left.
LONGEST = [
    ("zeros", repeated(0, N), 2000,
     [(0, (0, N - 5807)), (0, (N - 5807, N - 3807)), (0, (N - 3807, N - 1807)), (1, (N - 1807, N))]),
    ("non-zero", repeated(1, N), 2000, [(1, (0, N))]),
    ("-0.0 of 8 bytes", repeated(-0.0, F, np.float64), 2000,
     [(0, (0, F - 4975)), (0, (F - 4975, F - 2975)), (0, (F - 2975, F - 975)), (1, (F - 975, F))]),
    ("run past the end", repeated(False, N - 7806, np.bool_), 2000, [(0, (0, (N - 7806) + 1999))]),
    ("a step past 2**63 over a pulse", Pulses(N, N - 3000), 2000,
     [(0, (0, N - 5807)), (0, (N - 5807, N - 3807)), (1, (N - 3807, N))]),
    ("run ends past 2**63", Pulses(N, N - 15808), 2000,
     [(0, (0, N - 21807)), (0, (N - 21807, N - 19807)), (0, (N - 19807, N - 17807)), (1, (N - 17807, N - 9807)),
      (0, (N - 9807, N + 193))]),
    # every window up to the pulse holds it; the run from the first step past it ends a window past its last step
    ("window of 2**62", Pulses(N, 0, 2 ** 61 + 7999), 2 ** 62,
     [(1, (0, 2305843009213704000)), (0, (2305843009213704000, 9223372036854768000 + 2 ** 62))]),
    ("longer than 2**63 within the window", Pulses(2 ** 64), 2 ** 64, [(1, (0, 2 ** 64))]),
]


@pytest.mark.parametrize("wave, window, expected", [c[1:] for c in LONGEST], ids=[c[0] for c in LONGEST])
def test_the_longest_waves(wave, window, expected):
    got = splitter(window).split(wave)
    assert got == expected and all(type(v) is int for _, span in got for v in span)


def sparse(rng, n, pulses, longest):
    w = np.zeros(n)
    for start in rng.integers(0, n, size=pulses):
        w[start:start + rng.integers(1, longest)] = rng.uniform(-1, 1)
    return w


@pytest.mark.parametrize("seed", range(6))
def test_random_sparse_waves_are_rebuilt_from_their_segments(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.choice([9000, 60000, 400001, 1000003]))
    wave = sparse(rng, n, pulses=int(rng.integers(1, 12)), longest=3000)
    window = int(rng.choice([64, 700, 2000, 6080]))
    got = splitter(window).split(wave)
    assert got == window_scan(wave, window)
    rebuilt = np.zeros(n)
    at = 0
    for flag, (begin, end) in got:
        assert begin == at and end > begin
        if flag == 1:
            rebuilt[begin:end] = wave[begin:end]
        else:
            assert end - begin >= window and not np.any(wave[begin:end])
        at = end
    assert at >= n and (got[-1][0] == 0 or at == n)
    assert np.array_equal(rebuilt, wave)


@pytest.mark.parametrize("convert", [
    lambda w: w.astype(np.float32), lambda w: w.astype(np.float16), lambda w: (w * 1000).astype(np.int16),
    lambda w: w.astype(bool), lambda w: w.astype(np.complex128), lambda w: (1j * w).astype(np.complex64),
    lambda w: w.astype(">f8"), lambda w: w.astype(">i4"), lambda w: w.astype(np.uint64),
    lambda w: np.repeat(w, 3)[::3], lambda w: w[::-1].copy()[::-1], lambda w: w.astype(object),
    lambda w: np.stack([w, np.zeros_like(w)], axis=1), lambda w: np.asarray(w, dtype=np.longdouble),
], ids=["float32", "float16", "int16", "bool", "complex128", "complex64", "big-endian float", "big-endian int",
        "uint64", "strided", "reversed", "object", "2-D", "longdouble"])
def test_element_types_count_as_count_nonzero_counts(convert):
    rng = np.random.default_rng(7)
    wave = convert(sparse(rng, 30000, pulses=6, longest=2500))
    wave_signs = convert(runs((5000, -0.0), (10, 1), (7000, 0)))
    for w in (wave, wave_signs):
        assert splitter().split(w) == window_scan(w, 2000)


@pytest.mark.parametrize("wave, window, error", [
    ([0.0] * 5000, 2000, AttributeError), (np.zeros(5000), 0, ValueError), (np.zeros(5000), 2000.0, TypeError),
    (np.float64(1), 2000, IndexError), (Pulses(N + 1), 2000, ValueError),
])
def test_split_refusals(wave, window, error):
    with pytest.raises(error):
        splitter(window).split(wave)


@pytest.mark.parametrize("window", [0, -1])
def test_an_empty_wave_is_one_data_part_whatever_the_window(window):
    assert splitter(window).split(np.zeros(0)) == window_scan(np.zeros(0), window) == [(1, (0, 0))]


class Claimed(bytearray):
    """Samples whose shape claims twice as many as their buffer holds."""
    shape = (10000,)


def test_a_shape_beyond_the_buffer_is_counted_by_numpy():
    # the 5000 zeros numpy finds in the buffer, over the 10000 samples the shape claims
    assert splitter().split(Claimed(5000)) == [(0, (0, 11600))]


class TestCompressedUpload:
    def test_description_and_what_the_board_plays(self, awg, board, namespace):
        laid = []

        class Recording(Sram):
            def addWave(self, waver, cycle=1):
                laid.append(waver)
                Sram.addWave(self, waver, cycle)

        namespace["Sram"] = Recording
        wave = runs((5000, 0), (1000, 0.5), (4000, 0))
        awg.set_keep_mode(1, 2)
        awg.set_waver_compressed(wave, channel=2, run_mode=1, startdelay=3, jt_cycles=2)
        board.settle()
        assert [e[0] for e in board.events] == ["firstwave", "sram", "jumptable", "reg"]
        assert [w.name for w in laid] == ["wave2"] and np.shares_memory(laid[0].getWave(), wave)
        ch = board.channels[2]
        assert [e[:3] for e in ch.entries()] == [(1, 0, 137), (0, 0, 1), (2, 0, 0)] and ch.firstwave == 1
        codes = np.frombuffer(SampleWaver(wave[4400:6000]).getContent(), "<i2")
        assert np.array_equal(ch.played(), np.concatenate([np.zeros(137 * 32, np.int16), codes]))
        assert (ch.mode, ch.numcycles, ch.startdelay, ch.keep_mode) == (1, 2, 3, 1)
        assert ch.amplitude_code is None and awg.keep_mode == [0, 0, 1, 0] and awg.compiler is None

    def test_trailing_zero_run_is_not_played(self, awg, board):
        wave = runs((100, 1), (6000, 0), (100, 1), (9000, 0))
        awg.set_waver_compressed(wave)
        board.settle()
        ch = board.channels[0]
        assert [(e[0], e[2]) for e in ch.entries()] == [(0, 1), (1, 162), (0, 1), (2, 0)]
        assert ch.sram == SampleWaver(wave[:800]).getContent() + SampleWaver(wave[6000:6800]).getContent()

    def test_idle_count_where_the_window_is_whole_idle_units(self, awg_config, make_awg, board):
        awg_config(samplerate=6.08e9)  # a window of 6080 samples, 190 idle units: every zero run is whole units long
        dev = make_awg()
        wave = runs((100, 0.5), (20000, 0), (100, -0.5))
        assert dev.split(wave) == [(1, (0, 800)), (0, (800, 19680)), (1, (19680, 20200))]
        dev.set_waver_compressed(wave)
        board.settle()
        ch = board.channels[0]
        assert [(e[0], e[2]) for e in ch.entries()] == [(0, 1), (1, 589), (0, 1), (2, 0)]  # (18880 - 1) // 32
        codes = lambda w: np.frombuffer(SampleWaver(w).getContent(), "<i2")
        assert np.array_equal(ch.played(), np.concatenate([codes(wave[:800]), np.zeros(589 * 32), codes(wave[19680:])]))

    def test_dense_wave_longer_than_the_window_steps_uploads_whole(self, awg, board):
        wave = np.sin(np.linspace(0, 200 * np.pi, 403000))
        awg.set_waver_compressed(wave, channel=1)
        board.settle()
        assert board.channels[1].sram == SampleWaver(wave).getContent() and not board.errors

    def test_all_zero_wave_burns_320_zeros(self, awg, board):
        awg.set_waver_compressed(np.zeros(12345), channel=3, run_mode=1, jt_cycles=5)
        board.settle()
        assert [e[0] for e in board.events] == ["sram", "firstwave", "jumptable", "reg"]
        ch = board.channels[3]
        assert ch.sram == bytes(640) and (ch.mode, ch.numcycles) == (3, 0)
        assert np.array_equal(awg.waves[3].getWave(), np.zeros(320))

    @pytest.mark.parametrize("kw, error", [
        ({"channel": True}, TypeError), ({"run_mode": 1.0}, TypeError), ({"startdelay": None}, TypeError),
        ({"jt_cycles": np.int32(0)}, TypeError), ({"wave": [0.0, 1.0]}, AttributeError),
        ({"wave": np.zeros(0)}, ValueError),
    ])
    def test_refusals_send_nothing(self, awg, board, kw, error):
        args = {"wave": runs((10, 1), (5000, 0)), **kw}
        with pytest.raises(error):
            awg.set_waver_compressed(**args)
        board.settle()
        assert board.events == []

    def test_channel_beyond_the_board(self, awg, board):
        with pytest.raises(IndexError):
            awg.set_waver_compressed(runs((10, 1), (5000, 0)), channel=4)
        board.settle()
        assert [e[0] for e in board.events] == ["firstwave"]
        assert board.errors and all("channel 4 beyond" in e for e in board.errors)
