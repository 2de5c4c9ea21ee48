"""The sample-array waveform: its DAC codes and sample bytes against a plain
numpy reference, its attributes and setters, and the symbolic sum of waves."""
import hashlib
import math
import os
import subprocess
import sys
import threading
import warnings
import tracemalloc
from fractions import Fraction

import numpy as np
import pytest

import src.wave
from src.wave import samplewaver
from src.wave.samplewaver import SampleWaver, SampleWaverFormular
from src.wave.waver import Waver
from tests.passes import lets_another_thread_run


def reference(wave, amplitude=32767, offset=0, cycle=1, rfsoc_flag=0, marker=None, length=None):
    """The codes as whole-array numpy operations; a NaN scaled sample gives 0."""
    length = len(wave) if length is None else length
    if cycle == 1:
        s = wave * amplitude + offset
    else:
        repeats = math.floor(cycle) + (1 if cycle % 1 else 0)
        s = np.tile(wave, repeats)[:int(cycle * length)] * amplitude + offset
    s = np.clip(s, -32768, 32767)
    if s.dtype.kind == "f":
        s = np.where(np.isnan(s), 0, s)
    a = s.astype(np.int16)
    if rfsoc_flag != 0:
        a = a >> 2
    if marker is not None:
        marks = np.zeros(len(a), np.uint16)
        k = min(len(marker), len(a))
        marks[:k] = np.asarray(marker)[:k].astype(np.uint16)
        a = ((a.view(np.uint16) & 0xFFFE) | marks).view(np.int16)
    return a


def content(codes):
    return codes.astype("<i2").tobytes()


# ---- the codes against the reference ----------------------------------------------

def samples(n, seed):
    """Random samples beyond [-1, 1], with every special value and code boundaries."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.3, 1.3, n)
    special = [np.nan, np.inf, -np.inf, -0.0, 0.0, 1.0, -1.0, 0.5, -0.5, 32767.5 / 32767, -32768.5 / 32767,
               1 / 32767, -1 / 32767, 1e-300, 5e-324, 1e300, -1e300]
    at = rng.choice(n, size=min(n, 3 * len(special)), replace=False)
    x[at] = np.resize(special, len(at))
    return x


def strided(x):
    out = np.full(3 * len(x), 7.0)
    out[::3] = x
    return out[::3]


def reversed_view(x):
    return x[::-1].copy()[::-1]


def unaligned(x):
    raw = bytearray(8 * len(x) + 1)
    a = np.frombuffer(raw, dtype=np.float64, count=len(x), offset=1)
    a[:] = x
    return a


LAYOUTS = {
    "float64": lambda x: x,
    "float32": lambda x: x.astype(np.float32),
    "float64 strided": strided,
    "float64 reversed": reversed_view,
    "float32 reversed": lambda x: reversed_view(x.astype(np.float32)),
    "float64 unaligned": unaligned,
    "float64 big-endian": lambda x: x.astype(">f8"),
    "float16": lambda x: x.astype(np.float16),
    "longdouble": lambda x: x.astype(np.longdouble),
    "int64": lambda x: np.nan_to_num(np.round(x)).astype(np.int64),
    "bool": lambda x: x > 0,
}

SCALES = [
    (32767, 0),
    (40000, -0.0),
    (16000.0, 100),
    (-32767, 0.5),
    (0.1, -100.7),
    (np.float64(1234.5), np.float32(0.25)),
    (np.float32(3.1), 7),
    (0.1, np.float64(0.5)),   # float32 samples: float32 product, float64 sum
    (32767.0, np.float64(0.1)),   # the same, with codes that tell the two sums apart
    (1e40, 0),                # beyond float32: infinite in float32 arithmetic
    (0, 0),                   # infinite samples times 0 are NaN
    (2 ** 60 + 1, -np.inf),   # infinite offset: NaN where a sample is +inf
]


def markers(n, seed):
    rng = np.random.default_rng(seed)
    return [
        None,
        rng.integers(0, 2, n),                                     # int64, one per sample
        rng.integers(0, 2, max(n // 2, 1)).astype(bool),           # shorter, boolean
        rng.integers(-128, 128, n + 5).astype(np.int8),            # longer, other bits set
        rng.integers(0, 2 ** 63, n + 1, dtype=np.uint64)[::-2],    # strided, reversed, wide
        [1, 0, 3],                                                 # a list
        rng.integers(0, 3, n).astype(">i4"),                       # big-endian
        rng.integers(0, 2 ** 16, n).astype(np.uint16),             # two bytes, every bit
    ]


CYCLES = [1, 1.0, True, 2, 2.0, 2.5, 0, 0.3333, 0.7, 3, Fraction(5, 2), np.float64(1.75), 7.25]


@pytest.mark.parametrize("n", [1, 37, 5003])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_codes_and_bytes_match_numpy(layout, n):
    with np.errstate(all="ignore"):
        wave = LAYOUTS[layout](samples(n, n))
    for cycle in CYCLES:
        for k, (amplitude, offset) in enumerate(SCALES):
            marker = markers(n, k)[k % 7]
            flag = k % 2
            w = SampleWaver(wave, amplitude=amplitude, offset=offset, rfsoc_flag=flag, marker=marker)
            with np.errstate(all="ignore"):
                expected = reference(wave, amplitude, offset, cycle, flag)
                expected_marked = reference(wave, amplitude, offset, cycle, flag, marker)
                codes = w.getArray(cycle)
                data = w.getContent(cycle)
            what = "cycle={!r} amplitude={!r} offset={!r} flag={} marker={}".format(
                cycle, amplitude, offset, flag, None if marker is None else np.asarray(marker).dtype)
            assert codes.dtype == np.int16 and np.array_equal(codes, expected), what
            assert type(data) is bytes and data == content(expected_marked), what


@pytest.mark.parametrize("n", [1, 3, 37, 1000, 2047, 2048, 2049])
def test_short_periods_repeated_many_times_match_numpy(n):
    wave = samples(n, 5)
    marker = np.random.default_rng(6).integers(0, 2, 5000)
    for cycle in (1000.3, 7000 / n + 0.5):
        w = SampleWaver(wave, offset=3, marker=marker)
        expected = reference(wave, offset=3, cycle=cycle, marker=marker)
        assert w.getContent(cycle) == content(expected)


def test_every_marker_kind_matches_numpy():
    n = 3001
    wave = samples(n, 1)
    for cycle in (1, 2.5, 0.5):
        for marker in markers(n, 2):
            w = SampleWaver(wave, marker=marker, rfsoc_flag=1)
            with np.errstate(all="ignore"):
                expected = reference(wave, cycle=cycle, rfsoc_flag=1, marker=marker)
            assert w.getContent(cycle) == content(expected)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.longdouble])
@pytest.mark.parametrize("sample, amplitude, offset, code", [
    (np.nan, 32767, 0, 0),
    (np.nan, 32767, 500, 0),
    (np.inf, 32767, 0, 32767),
    (-np.inf, 32767, 0, -32768),
    (np.inf, 0, 0, 0),            # inf * 0 is NaN
    (1.0, 32767, -np.inf, -32768),
    (np.inf, 1, -np.inf, 0),      # inf - inf is NaN
    (-0.0, 32767, 0, 0),
    (-0.0, -32767, -0.0, 0),
    (1.5, 32767, 0, 32767),
    (-1.5, 32767, 0, -32768),
    (0.99999, 32767, 0, 32766),   # 32766.67 truncated toward zero
    (-0.99999, 32767, 0, -32766),
    (1.0, 32767, 0.9, 32767),
    (-1.0, 32767, -0.9, -32767),
    (-1.0, 32767, -1, -32768),
])
def test_special_values(dtype, sample, amplitude, offset, code):
    """NaN becomes 0 on the fused path (float64, float32) and the numpy path alike."""
    w = SampleWaver(np.array([sample], dtype), amplitude=amplitude, offset=offset, marker=np.array([1]))
    with np.errstate(all="ignore"):
        assert w.getArray().tolist() == [code]
        assert w.getContent() == np.array([(code & 0xFFFE) | 1], "<u2").tobytes()


def test_large_waves_take_no_float_temporaries():
    """The fused pass allocates the output and nothing of the wave's size."""
    n = 1 << 20
    rng = np.random.default_rng(3)
    waves = [rng.uniform(-1, 1, n), rng.uniform(-1, 1, n).astype(np.float32), rng.uniform(-1, 1, 2 * n)[::-2]]
    for wave in waves:
        for w in (SampleWaver(wave), SampleWaver(wave, marker=rng.integers(0, 2, n), rfsoc_flag=1)):
            for cycle, out in ((1, 2 * n), (2.5, 5 * n)):
                tracemalloc.start()
                w.getContent(cycle)
                peak = tracemalloc.get_traced_memory()[1]
                tracemalloc.stop()
                assert peak < out + (1 << 16), (wave.dtype, cycle, peak)


def path_cases():
    """(wave, amplitude, offset, cycle, rfsoc_flag, marker) over both sample
    types, every marker kind, repeated and cut periods."""
    n = 5003
    with np.errstate(all="ignore"):
        waves = (samples(n, 9), samples(n, 9).astype(np.float32))
    for wave in waves:
        for k, marker in enumerate(markers(n, 4)):
            for cycle in (1, 2.5, 0.5):
                for amplitude, offset in ((32767, 0), (np.float32(0.3), np.float32(7)), (40000.0, -0.5)):
                    yield wave, amplitude, offset, cycle, k % 2, marker


PATHS = """
import hashlib, numpy as np, sys
sys.path.insert(0, {root!r})
from tests.wave.test_samplewaver import path_cases
from src.wave import SampleWaver, samplewaver
h = hashlib.sha256()
for wave, amplitude, offset, cycle, flag, marker in path_cases():
    w = SampleWaver(wave, amplitude=amplitude, offset=offset, marker=marker, rfsoc_flag=flag)
    with np.errstate(all="ignore"):
        h.update(w.getContent(cycle))
        h.update(w.getArray(cycle).tobytes())
print(samplewaver.SIMD_PATH, h.hexdigest())
"""


def test_every_vector_path_gives_the_same_bytes(cpu_flags):
    """AVX2 (where the processor has it), SSE2 and the scalar coder, each run
    as asked, agree, and agree with numpy."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    digests, paths = set(), []
    for simd in ("", "sse2", "scalar"):
        env = dict(os.environ, TESK_SIMD=simd)
        out = subprocess.run([sys.executable, "-c", PATHS.format(root=root)], env=env, capture_output=True, text=True,
                             timeout=120)
        assert out.returncode == 0, out.stderr
        path, digest = out.stdout.split()
        paths.append(path)
        digests.add(digest)
    assert paths == ["avx2" if "avx2" in cpu_flags else "sse2", "sse2", "scalar"]
    h = hashlib.sha256()
    for wave, amplitude, offset, cycle, flag, marker in path_cases():
        with np.errstate(all="ignore"):
            h.update(content(reference(wave, amplitude, offset, cycle, flag, marker)))
            h.update(reference(wave, amplitude, offset, cycle, flag).tobytes())
    assert digests == {h.hexdigest()}


def test_the_array_pass_lets_another_thread_run(monkeypatch):
    w = SampleWaver(np.full(1 << 24, 0.5, np.float32))
    assert lets_another_thread_run(monkeypatch, samplewaver, w.getArray, np.empty(len(w.wave), np.int16), -1)


def test_the_content_pass_lets_another_thread_run():
    """No thread sees the bytes before getContent returns them, so another
    thread changes the wave's first and last samples as soon as it runs: the
    bytes give the first as it was and the last as it is now only when the
    thread ran between the pass's reading of the one and of the other, which
    it never can while the pass holds the GIL. A loaded machine may deschedule
    it for a whole pass, so it gets a few tries; a pass holding the GIL fails
    them all."""
    wave = np.empty(1 << 24, np.float32)
    w = SampleWaver(wave)

    def changed_during_the_pass():
        wave[:] = 0
        go = threading.Event()

        def change():
            go.wait()
            wave[[0, -1]] = 0.5

        t = threading.Thread(target=change)
        t.start()
        go.set()   # the thread takes the GIL once the pass gives it up: a few steps on
        try:
            codes = np.frombuffer(w.getContent(), "<i2")
        finally:
            t.join()
        return codes[0] == 0 and codes[-1] != 0

    assert any(changed_during_the_pass() for _ in range(5))


# ---- byte vectors and cycle rules --------------------------------------------------

WAVE5 = [0, 0.5, -0.5, 1, -1]


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.longdouble, object])
@pytest.mark.parametrize("kwargs, codes, data", [
    ({}, [0, 16383, -16383, 32767, -32767], "00 00 FF 3F 01 C0 FF 7F 01 80"),
    ({"rfsoc_flag": 1}, [0, 4095, -4096, 8191, -8192], "00 00 FF 0F 00 F0 FF 1F 00 E0"),
    ({"marker": np.array([1, 0, 1])}, [0, 16383, -16383, 32767, -32767], "01 00 FE 3F 01 C0 FE 7F 00 80"),
    ({"amplitude": 40000}, [0, 20000, -20000, 32767, -32768], "00 00 20 4E E0 B1 FF 7F 00 80"),
    ({"marker": np.array([1, 1, 1, 1, 1, 1, 1])}, [0, 16383, -16383, 32767, -32767], "01 00 FF 3F 01 C0 FF 7F 01 80"),
    ({"marker": np.array([2, 0, 0, 0, 0x10001])}, [0, 16383, -16383, 32767, -32767], "02 00 FE 3F 00 C0 FE 7F 01 80"),
])
def test_byte_vectors(dtype, kwargs, codes, data):
    w = SampleWaver(np.array(WAVE5, dtype), **kwargs)
    assert w.getArray().tolist() == codes
    assert w.getContent() == bytes.fromhex(data)


@pytest.mark.parametrize("wave, cycle, kwargs, codes", [
    ([0.1, 0.2, 0.3, 0.4], 2.5, {"amplitude": 10}, [1, 2, 3, 4, 1, 2, 3, 4, 1, 2]),
    ([0.1, 0.2, 0.3, 0.4], 2, {"amplitude": 10}, [1, 2, 3, 4] * 2),
    ([0.1, 0.2, 0.3, 0.4], 2.0, {"amplitude": 10}, [1, 2, 3, 4] * 2),
    ([0.1, 0.2, 0.3, 0.4], 1.0, {"amplitude": 10}, [1, 2, 3, 4]),
    ([0.1, 0.2, 0.3, 0.4], 0, {}, []),
    ([0.1, 0.2, 0.3], 0.3333, {}, []),
    ([0.1, 0.2, 0.3], 0.34, {"amplitude": 10}, [1]),
    ([0.0, 0.5], 3, {"amplitude": 10, "offset": 100}, [100, 105] * 3),
    ([1.0, -1.0], 3, {"amplitude": 32767, "offset": 100}, [32767, -32667] * 3),
    ([], 2.5, {}, []),
])
def test_cycles(wave, cycle, kwargs, codes):
    w = SampleWaver(np.array(wave, np.float64), **kwargs)
    assert w.getArray(cycle).tolist() == codes
    assert w.getArray(cycle=cycle).dtype == np.int16
    assert w.getContent(cycle=cycle) == np.array(codes, "<i2").tobytes()
    assert w.getTicks(cycle) == int(cycle * len(wave))


def test_the_marker_lines_up_with_the_first_sample_only():
    w = SampleWaver(np.zeros(3), marker=np.array([1, 1, 1]))
    assert w.getContent(3) == np.array([1, 1, 1, 0, 0, 0, 0, 0, 0], "<i2").tobytes()
    long = SampleWaver(np.zeros(3), marker=np.array([1, 0, 1, 1, 1]))
    assert long.getContent() == np.array([1, 0, 1], "<i2").tobytes()
    assert long.getContent(0) == b""


def test_len_does_not_follow_a_direct_assignment_to_wave():
    w = SampleWaver(np.array([0.1, 0.2, 0.3, 0.4]), amplitude=10)
    w.wave = np.array([0.5, 0.6, 0.7, 0.8, 0.9, 1.0])
    assert w.len == 4
    assert w.getArray().tolist() == [5, 6, 7, 8, 9, 10]          # cycle 1: the whole current wave
    assert w.getArray(2).tolist() == [5, 6, 7, 8, 9, 10, 5, 6]   # other cycles: the old length
    assert w.getArray(2).tolist() == reference(w.wave, 10, cycle=2, length=4).tolist()
    w.setWave(w.wave)
    assert w.len == 6 and len(w.getArray(2)) == 12


def test_overrides_of_getticks_and_getarray_take_part():
    class Three(SampleWaver):
        def getTicks(self, cycle):
            return 3

    w = Three(np.array([0.1, 0.2]), amplitude=10)
    assert w.getArray(5).tolist() == [1, 2, 1] and w.getArray().tolist() == [1, 2]
    assert w.getArray(1.5).tolist() == [1, 2, 1] and len(w.getContent(1.5)) == 6

    class Fixed(SampleWaver):
        def getArray(self, cycle=1):
            return np.array([6, 7, -1], np.int16)[::-1]

    f = Fixed(np.zeros(1), marker=[1])
    assert f.getContent(9) == np.array([-1, 6, 6], "<i2").tobytes()
    f.getArray = lambda cycle=1: np.array([3], np.int16)
    assert f.getContent() == np.array([3], "<i2").tobytes()
    plain = SampleWaver(np.zeros(1), marker=[0])
    plain.getArray = lambda cycle=1: np.array([5, 5], np.int16)
    assert plain.getContent() == np.array([4, 4], "<i2").tobytes()

    class Floats(SampleWaver):
        def getTicks(self, cycle):
            return 2.0

    with pytest.raises(TypeError):
        Floats(np.zeros(2)).getArray(2)


def test_a_getarray_replaced_on_the_class_is_used(monkeypatch):
    w = SampleWaver(np.zeros(4), marker=[1])
    monkeypatch.setattr(SampleWaver, "getArray", lambda self, cycle=1: np.array([6, 6], np.int16))
    assert w.getContent() == np.array([7, 6], "<i2").tobytes()


@pytest.mark.parametrize("dtype", [np.float64, np.longdouble])
@pytest.mark.parametrize("cycle, error", [
    (-1, ValueError), (-0.5, ValueError), (float("nan"), ValueError), (float("inf"), ValueError),
    ("2", TypeError), (None, TypeError), (1e15, MemoryError),
])
def test_bad_cycles_raise(dtype, cycle, error):
    w = SampleWaver(np.zeros(4, dtype))
    with pytest.raises(error):
        w.getArray(cycle)
    with pytest.raises(error):
        w.getContent(cycle)


def messages(call):
    """What `call` returns and the texts of the warnings it gives."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = call()
    return result, sorted(str(w.message) for w in seen)


@pytest.mark.parametrize("wave, amplitude, offset", [
    (np.array([1e30, -2.0, 0.5], np.float32), 1e10, 0),           # float32 overflow in the product
    (np.array([np.inf, 0.5, 1.0]), 0, 0),                         # inf * 0: invalid
    (np.array([1e308, 0.5]), 10.0, 0),                            # float64 overflow
    (np.array([0.5, 1.0]), np.inf, -np.inf),                      # inf - inf: invalid in the sum
    (np.array([1e-300, 0.5]), 1e-300, 0),                         # underflow (ignored by default)
    (np.array([np.nan, 0.5, -np.nan]), 32767, 0),                 # NaN samples alone: quiet
], ids=["float32-overflow", "inf-times-zero", "float64-overflow", "inf-minus-inf", "underflow", "nan-samples"])
@pytest.mark.parametrize("state", [{}, {"all": "ignore"}, {"all": "raise"}, {"over": "raise", "under": "warn"}],
                         ids=["default", "ignore", "raise", "mixed"])
def test_numpys_error_state_is_honoured(wave, amplitude, offset, state):
    """The fused pass reports what the numpy expression reports: the same
    warnings, the same FloatingPointError, and nothing for NaN samples."""
    marker = np.array([1, 0])
    w = SampleWaver(wave, amplitude=amplitude, offset=offset, marker=marker)
    calls = [(w.getArray, lambda: reference(wave, amplitude, offset)),
             (w.getContent, lambda: content(reference(wave, amplitude, offset, marker=marker)))]
    for ours, theirs in calls:
        with np.errstate(**state):
            try:
                expected = messages(theirs)
            except FloatingPointError as e:
                with pytest.raises(FloatingPointError, match=str(e)):
                    ours()
                continue
            got = messages(ours)
        assert got[1] == expected[1]
        assert np.array_equal(got[0], expected[0]) if isinstance(got[0], np.ndarray) else got[0] == expected[0]


def test_factors_numpy_refuses_raise_numpy_errors():
    from decimal import Decimal
    with pytest.raises(TypeError):
        SampleWaver(np.zeros(2), amplitude=Decimal(1)).getArray()
    with pytest.raises(TypeError):
        SampleWaver(np.zeros(2), offset="1").getContent()


@pytest.mark.parametrize("marker", [[], (), np.array([], int), np.array([]), np.array([], bool)])
def test_an_empty_marker_marks_nothing(marker):
    w = SampleWaver(np.array([0.25, -0.5, 1.0]), marker=marker)
    assert w.getContent(2) == content(reference(w.wave, cycle=2) & ~1)


@pytest.mark.parametrize("marker, error", [
    (np.array([0.0, 1.0]), TypeError),   # the bit operations need integers
    (5, TypeError),                      # no length
    (np.zeros((2, 2), int), ValueError),
])
def test_bad_markers_raise(marker, error):
    with pytest.raises(error):
        SampleWaver(np.zeros(2), marker=marker).getContent()


@pytest.mark.parametrize("flag, shifted", [(0, False), (0.0, False), (False, False), (1, True), (True, True),
                                           (None, True), (2, True)])
def test_any_flag_not_equal_to_zero_shifts(flag, shifted):
    w = SampleWaver(np.array([1.0, -1.0]), rfsoc_flag=flag)
    assert w.getArray().tolist() == ([8191, -8192] if shifted else [32767, -32767])


# ---- attributes and setters ----------------------------------------------------------

class TestSampleWaver:
    def test_constructor_stores_its_arguments_in_order(self):
        wave = np.zeros(3)
        w = SampleWaver(wave)
        assert list(w.__dict__.items())[2:] == [
            ("wave", wave), ("amplitude", 32767), ("offset", 0), ("phase", 0), ("len", 3),
            ("rfsoc_flag", 0), ("cnt", 1), ("marker", None)]
        assert w.cls == "SampleWaver" and w.name == "sample_waver" and w.getName() == "sample_waver"
        assert w.getWave() is wave and w.wave is wave
        marker = np.ones(3, int)
        p = SampleWaver(wave, "w1", 16000, 5, 0.25, marker, 1)
        assert (p.name, p.amplitude, p.offset, p.phase, p.marker, p.rfsoc_flag) == ("w1", 16000, 5, 0.25, marker, 1)
        assert type(p.amplitude) is int and isinstance(p, Waver)
        assert src.wave.SampleWaver is SampleWaver and samplewaver.Waver is Waver

    def test_a_wave_without_length_is_refused(self):
        with pytest.raises(TypeError):
            SampleWaver(5)
        w = SampleWaver(np.zeros(2))
        with pytest.raises(TypeError):
            w.setWave(3.0)
        assert w.wave == 3.0 and w.len == 2
        w.setWave([1, 2, 3])
        assert w.len == 3

    @pytest.mark.parametrize("setter, attr", [("setAmplitude", "amplitude"), ("setOffset", "offset"),
                                              ("setPhase", "phase")])
    def test_setters_store_floats(self, setter, attr):
        w = SampleWaver(np.zeros(1))
        getattr(w, setter)(16000)
        assert type(getattr(w, attr)) is float and getattr(w, attr) == 16000.0
        getattr(w, setter)(np.int16(-3))
        assert getattr(w, attr) == -3.0
        for bad in (None, [1], 1j):
            with pytest.raises(TypeError):
                getattr(w, setter)(bad)
            assert getattr(w, attr) == -3.0

    def test_setcount_multiplies_by_an_exact_int(self):
        w = SampleWaver(np.zeros(1))
        w.setCount(3)
        w.setCount(3)
        assert w.cnt == 9
        for bad in (3.0, True, np.int64(2)):
            with pytest.raises(TypeError, match="Argument 'cnt' has incorrect type"):
                w.setCount(bad)
        assert w.cnt == 9

    def test_text_form(self):
        w = SampleWaver(np.zeros(1))
        assert repr(w) == str(w) == "SampleWaver" + str(id(w))
        sub = type("Custom", (SampleWaver,), {})(np.zeros(1))
        assert repr(sub) == "SampleWaver" + str(id(sub))


# ---- the symbolic sum ------------------------------------------------------------------

@pytest.fixture
def waves():
    return [SampleWaver(np.zeros(2), name=n) for n in "ABCD"]


class TestFormula:
    def test_wave_plus_wave(self, waves):
        a, b, *_ = waves
        f = a + b
        assert type(f) is SampleWaverFormular and f._formular == [a, "+", b] and f.cnt == 1
        assert repr(f) == repr(a) + " + " + repr(b)

    def test_wave_plus_anything_else_is_none(self, waves):
        assert waves[0] + 5 is None and waves[0] + "x" is None

    def test_formula_plus_wave_shares_the_term_list(self, waves):
        a, b, c, _ = waves
        f = a + b
        g = f + c
        assert g is not f and g._formular is f._formular and g.cnt == 1
        assert f._formular == [a, "+", b, "+", c]

    def test_formula_plus_formula_leaves_both_alone(self, waves):
        a, b, c, d = waves
        f, g = a + b, c + d
        h = f + g
        assert h._formular == [a, "+", b, "+", c, "+", d]
        assert f._formular == [a, "+", b] and g._formular == [c, "+", d]

    def test_wave_plus_formula_puts_the_wave_last(self, waves):
        a, b, c, _ = waves
        f = a + b
        g = c + f
        assert g._formular is f._formular and f._formular == [a, "+", b, "+", c]

    def test_formula_plus_anything_else_raises(self, waves):
        f = waves[0] + waves[1]
        with pytest.raises(TypeError) as e:
            f + 5
        assert e.value.args == ("类型错误",) and f._formular == [waves[0], "+", waves[1]]

    def test_repeat_count(self, waves):
        f = waves[0] + waves[1]
        assert f * 3 is f and f.cnt == 3
        assert 2 * f is f and f.cnt == 6
        assert f * 2.5 is None and 2.5 * f is None and f * np.int64(2) is None and f.cnt == 6
        assert f * True is f and f.cnt == 6

    def test_constructor_takes_exactly_a_list(self):
        terms = []
        f = SampleWaverFormular(terms)
        assert f._formular is terms and f.cnt == 1 and repr(f) == ""
        for bad in ((), "ab", None):
            with pytest.raises(TypeError):
                SampleWaverFormular(bad)

    def test_module_names_are_looked_up_when_used(self, waves, monkeypatch):
        class Traced(SampleWaverFormular):
            pass

        monkeypatch.setattr(samplewaver, "SampleWaverFormular", Traced)
        assert type(waves[0] + waves[1]) is Traced
