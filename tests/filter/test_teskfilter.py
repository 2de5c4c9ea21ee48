"""teskfilter: step-response model and fit, IIR coefficients and filters, FIR design."""
import mmap
import os
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest
import scipy.signal

from src.filter import teskfilter as module
from src.filter.teskfilter import teskfilter
from tests.passes import empty_gives, lets_another_thread_run

F = teskfilter()


def hard_reference(b0, b1, a1, data):
    """The hardware recursion as a plain Python loop, one step per sample."""
    out = np.zeros(len(data))
    for i in range(len(data)):
        if i - 8 < 0:
            xn1 = 0
            yn1 = 0
        else:
            xn1 = data[i - 8]
            yn1 = out[i - 8]
        out[i] = (b0 * data[i] + b1 * xn1) + a1 * yn1
    return out


def same(a, b):
    """Equal element for element and bit for bit (signed zeros, NaN)."""
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def same_numbers(a, b):
    """What the IIR fast path guarantees against the Python loop: every number
    bit for bit (signed zeros too), and a NaN exactly where the loop has one;
    not the NaN's sign or payload, which the hardware picks from two NaN operands."""
    if a.dtype != b.dtype or a.shape != b.shape or not np.array_equal(np.isnan(a), np.isnan(b)):
        return False
    keep = ~np.isnan(a)
    return a[keep].tobytes() == b[keep].tobytes()


class TestModel:
    def test_func_exp(self):
        assert F.func_exp(0, 2.0, 3.0, 5.0) == 5.0
        assert F.func_exp(-1.0, 2.0, 3.0, 5.0) == 0.0
        assert np.isnan(F.func_exp(-1e4, 2.0, 3.0, 1.0))  # exp overflows, times 0
        assert F.func_exp(1e6, 2.0, 3.0, 5.0) == 2.0
        x = np.linspace(-5, 50, 12).reshape(3, 4)
        expected = (2.0 + 3.0 * np.exp(-x / 5.0)) * np.heaviside(x, 1)
        assert same(F.func_exp(x, 2.0, 3.0, 5.0), expected)

    @pytest.mark.parametrize("args, expected", [((1, 0, 1, 1), (1, -1 / 3, 1 / 3)), ((1, 1, 1, 2), (2 / 3, 0, 1 / 3))])
    def test_iir_coe_cal(self, args, expected):
        assert F.iir_coe_cal(*args) == pytest.approx(expected, abs=1e-15)

    def test_iir_coe_cal_unit_gain_and_zero_lambda(self):
        rng = np.random.default_rng(1)
        for A, B, tao, Ts in rng.uniform(0.1, 10, size=(20, 4)):
            assert sum(F.iir_coe_cal(A, B, tao, Ts)) == pytest.approx(1)
        with pytest.raises(ZeroDivisionError):
            F.iir_coe_cal(0, 0, 1, 1)
        with np.errstate(all="ignore"):
            b0, b1, a1 = F.iir_coe_cal(np.float64(0), 0, 1, 1)
        assert np.isnan(b0) and np.isnan(a1)


class TestFit:
    @pytest.mark.parametrize("A, B, tao, noise", [(1.0, 0.3, 20.0, 0), (500.0, -80.0, 7.5, 0.2), (-3.0, 2.0, 150.0, 0)])
    def test_recovers_a_synthetic_exponential(self, A, B, tao, noise):
        t = np.arange(0, 8 * tao, tao / 20)
        data = A + B * np.exp(-t / tao) + np.random.default_rng(3).normal(0, noise, t.size)
        fit = F.exp_fit(data, t, 5, len(t))
        assert type(fit) is tuple and len(fit) == 3
        assert fit == pytest.approx((A, B, tao), rel=1e-2 if noise else 1e-6)

    @pytest.mark.parametrize("window, k", [(7, 4), (5, 2), (3, 2), (1, 0)])
    def test_starting_guess(self, monkeypatch, window, k):
        calls = []

        def fake(f, x, y, p0):
            calls.append((f, list(x), list(y), p0))
            return np.array([1.0, 2.0, 3.0]), None

        monkeypatch.setattr(module, "curve_fit", fake)
        t = [10.0 * i for i in range(20)]
        data = [5, 9, 4, 8, 6, 7, 3, 2, 1, 0][::-1] * 2
        assert F.exp_fit(data, t, 3, 3 + window) == (1.0, 2.0, 3.0)
        f, x, y, p0 = calls[0]
        assert x == t[3:3 + window] and y == data[3:3 + window]
        assert p0 == [min(y), max(y) - min(y), x[k]] and all(type(v) is float for v in p0)
        assert f == F.func_exp

    def test_fits_the_objects_own_model(self, monkeypatch):
        class Linear(teskfilter):
            def func_exp(self, x, A, B, tao):
                return A + B * x + 0 * tao

        t = np.linspace(0, 10, 40)
        A, B, _ = Linear().exp_fit(4 + 0.5 * t, t, 0, 40)
        assert (A, B) == pytest.approx((4, 0.5))

    def test_empty_window(self):
        with pytest.raises(ValueError, match="empty"):
            F.exp_fit([1.0, 2.0], [0.0, 1.0], 2, 2)


class Doubled(np.ndarray):
    """An array subclass whose items read otherwise than its memory."""
    def __getitem__(self, i):
        return 2 * np.ndarray.__getitem__(self, i)


class Halving(float):
    """A float whose products Python computes otherwise than its value does."""
    def __mul__(self, other):
        return float(self) * other / 2


class TestIIR:
    IDENTITY = F.iir_coe_cal(1, 0, 1, 1)

    def test_identity_coefficients_pass_the_input(self):
        x = np.random.default_rng(0).normal(size=100)
        assert F.first_order_IIR_filter_soft(*self.IDENTITY, x) == pytest.approx(x)
        assert F.first_order_IIR_filter_hard_simulation(*self.IDENTITY, x) == pytest.approx(x)

    def test_soft_is_lfilter(self):
        x = np.random.default_rng(1).normal(size=(3, 50))
        assert same(F.first_order_IIR_filter_soft(0.7, -0.2, 0.5, x), scipy.signal.lfilter([0.7, -0.2], [1, -0.5], x))

    def test_hard_analytic(self):
        x = np.arange(1, 21, dtype=np.int64)
        assert same(F.first_order_IIR_filter_hard_simulation(1, 0, 0, x), x.astype(np.float64))
        delayed = F.first_order_IIR_filter_hard_simulation(0, 1, 0, x.astype(float))
        assert same(delayed, np.concatenate([np.zeros(8), x[:-8]]).astype(float))
        y = F.first_order_IIR_filter_hard_simulation(0.5, 0.25, 0.9, x.astype(float))
        assert same(y[:8], 0.5 * x[:8].astype(float))

    def test_hard_runs_eight_interleaved_recursions(self):
        x = np.zeros(80)
        x[::8] = np.random.default_rng(2).normal(size=10)
        b = (0.8, -0.3, 0.5)
        y = F.first_order_IIR_filter_hard_simulation(*b, x)
        assert not np.any(np.delete(y, np.s_[::8]))
        assert y[::8] == pytest.approx(F.first_order_IIR_filter_soft(*b, x[::8]))

    @pytest.mark.parametrize("coef", [(0.75, -0.5, 0.6), (2, -3, 1), (np.float64(0.3), 1, -0.0), (-1.5, 0.0, 0.25)],
                             ids=["floats", "ints", "mixed", "zero-coefficients"])
    @pytest.mark.parametrize("layout", ["contiguous", "strided", "reversed", "unaligned"])
    def test_hard_float64_matches_the_python_loop(self, coef, layout):
        rng = np.random.default_rng(5)
        for n in [0, 1, 7, 8, 9, 15, 16, 17, 64, 1001]:
            base = rng.normal(scale=10, size=2 * n)
            base[rng.integers(0, 2 * n, size=n // 4 + 1) if n else []] = -0.0
            base[:16:3] = 0.0
            if layout == "unaligned":
                x = np.frombuffer(bytearray(8 * n + 1), np.float64, n, 1)
                x[:] = base[:n]
            else:
                x = {"contiguous": base[:n], "strided": base[::2], "reversed": base[::-1][:n]}[layout]
            assert same_numbers(F.first_order_IIR_filter_hard_simulation(*coef, x), hard_reference(*coef, x))

    @pytest.mark.parametrize("coef, x", [
        ((1.0, float("inf"), 0.5), np.ones(20)),  # inf * 0 in the first steps
        ((1.0, 0.5, 0.5), np.array([np.nan, np.inf, -np.inf, 1.0] * 5)),
        ((1.0, 1.0, 1.0), np.array([np.nan, -np.nan, 1.0, -np.nan, np.nan] * 8)),  # NaNs of both signs meet
        ((1e300, 1e300, 1.0), np.full(20, 1e10)),  # overflow
        ((2, -3, -1), np.array([-0.0] * 20)),  # int coefficient times the int 0 is +0
    ], ids=["inf-times-zero", "nan-inf", "signed-nan", "overflow", "negative-zero"])
    def test_hard_special_values_and_warnings_match(self, coef, x):
        with warnings.catch_warnings(record=True) as ours:
            warnings.simplefilter("always")
            got = F.first_order_IIR_filter_hard_simulation(*coef, x)
        with warnings.catch_warnings(record=True) as theirs:
            warnings.simplefilter("always")
            want = hard_reference(*coef, x)
        assert same_numbers(got, want)
        assert {str(w.message) for w in ours} == {str(w.message) for w in theirs}

    def test_hard_follows_numpy_errstate(self):
        x = np.full(20, 1e200)
        with np.errstate(over="raise"):
            with pytest.raises(FloatingPointError):
                hard_reference(1e200, 0.0, 0.0, x)
            with pytest.raises(FloatingPointError):
                F.first_order_IIR_filter_hard_simulation(1e200, 0.0, 0.0, x)

    @pytest.mark.parametrize("coef, x", [
        ((0.5, 0.25, 0.75), [1.0, 2, -3, 4.5] * 4),
        ((0.5, 0.25, 0.75), np.arange(20, dtype=np.float32) / 3),
        ((np.float32(0.1), 0.2, 0.3), np.linspace(0, 1, 20)),
        ((0.5, 2**60, 0.75), np.linspace(0, 1, 20)),
        ((True, 0.5, 0.25), np.linspace(0, 1, 20)),
        ((0.5, 0.25, 0.75), np.linspace(0, 1, 20).astype(">f8")),
        ((0.5, 0.25, 0.75), np.linspace(0, 1, 20).view(Doubled)),
        ((Halving(0.5), 0.25, 0.75), np.linspace(0, 1, 20)),
    ], ids=["list", "float32", "float32-coefficient", "huge-int", "bool", "big-endian", "subclass", "float-subclass"])
    def test_hard_other_inputs_take_the_python_loop(self, coef, x):
        assert same_numbers(F.first_order_IIR_filter_hard_simulation(*coef, x), hard_reference(*coef, x))

    def test_hard_errors(self):
        with pytest.raises(TypeError):
            F.first_order_IIR_filter_hard_simulation(1, 0, 0, 5)
        with pytest.raises(ValueError):  # a row cannot be one sample, in the loop as here
            hard_reference(1.0, 0.0, 0.0, np.ones((10, 2)))
        with pytest.raises(ValueError):
            F.first_order_IIR_filter_hard_simulation(1.0, 0.0, 0.0, np.ones((10, 2)))
        with pytest.raises(TypeError):
            F.first_order_IIR_filter_hard_simulation(1, 0, 0)


def path_cases():
    """(coefficients, input) for every vector path: random samples sprinkled with
    NaNs of both signs, infinities, denormals, signed zeros and huge values;
    contiguous (the vector steps), reversed and unaligned; short inputs and one
    long enough for the pass to give the GIL up."""
    rng = np.random.default_rng(11)
    specials = np.array([np.nan, -np.nan, np.inf, -np.inf, 5e-324, -5e-324, 2.2e-308, -1e-310, 0.0, -0.0,
                         1e300, -1e300])
    coefs = [(0.75, -0.5, 0.6), (1e-300, 1e-10, -0.9), (2, -3, 1), (np.float64(-1.5), 0.0, 1e-310)]
    for n in (9, 16, 23, 1001, 40_003):
        base = rng.normal(scale=10, size=n)
        pick = rng.random(n) < 0.1
        base[pick] = rng.choice(specials, pick.sum())
        unaligned = np.frombuffer(bytearray(8 * n + 1), np.float64, n, 1)
        unaligned[:] = base
        for x in (base, base[::-1], unaligned):
            for coef in coefs:
                yield coef, x


PATHS = """
import numpy as np, sys
sys.path.insert(0, {root!r})
from tests.filter.test_teskfilter import path_cases
from src.filter import teskfilter as module
f = module.teskfilter()
with np.errstate(all="ignore"):
    results = [f.first_order_IIR_filter_hard_simulation(*coef, x) for coef, x in path_cases()]
np.savez(sys.argv[1], *results)
print(module.SIMD_PATH)
"""


@pytest.mark.parametrize("asked, runs", [("", "avx2"), ("sse2", "sse2"), ("scalar", "scalar")],
                         ids=["best", "sse2", "scalar"])
def test_every_vector_path_gives_the_loops_numbers(asked, runs, cpu_flags, tmp_path):
    """AVX2 (the best, where the processor has it), SSE2 even where it has AVX2,
    and the scalar steps: the module runs the path asked for, and each gives
    the Python loop's numbers (NaN where it has NaN), whatever the samples hold;
    with every floating-point exception ignored, none falls back to the loop."""
    if runs != "scalar" and runs not in cpu_flags:
        pytest.skip("no {} on this processor".format(runs.upper()))
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    saved = tmp_path / "results.npz"
    out = subprocess.run([sys.executable, "-c", PATHS.format(root=root), str(saved)],
                         env=dict(os.environ, TESK_SIMD=asked), capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [runs]
    with np.load(saved) as got, np.errstate(all="ignore"):
        for k, (coef, x) in enumerate(path_cases()):
            assert same_numbers(got["arr_{}".format(k)], hard_reference(*coef, x)), (k, coef, len(x))


def test_a_long_simulation_lets_another_thread_run(monkeypatch):
    """Long enough to give the GIL up, the simulation lets another thread run Python meanwhile."""
    x = np.ones(1 << 24)
    assert lets_another_thread_run(monkeypatch, module, lambda: F.first_order_IIR_filter_hard_simulation(1.0, 0.0, 0.0, x),
                                   np.empty(len(x)), -1.0)


RELEASE_AT = 1 << 15   # the input length from which the simulation gives the GIL up


def untouched(n):
    """n float64 samples, each on a page of its own that nothing has touched
    yet (no huge pages): each read of the pass faults, so even a pass this
    short lasts long enough for another thread to see it under way."""
    memory = mmap.mmap(-1, n * mmap.PAGESIZE)
    memory.madvise(mmap.MADV_NOHUGEPAGE)
    return np.frombuffer(memory, np.float64)[::mmap.PAGESIZE // 8]


@pytest.mark.parametrize("n, released", [(RELEASE_AT - 1, False), (RELEASE_AT, True), (RELEASE_AT + 3, True)],
                         ids=["below", "at", "past"])
def test_the_gil_is_given_up_from_the_threshold_on(monkeypatch, n, released):
    """From RELEASE_AT samples on the pass lets another thread run; below, it keeps the GIL."""
    assert lets_another_thread_run(monkeypatch, module, lambda: F.first_order_IIR_filter_hard_simulation(
        1.0, 0.0, 0.0, untouched(n)), np.empty(n), -1.0) is released


def read_only(n):
    out = np.zeros(n)
    out.flags.writeable = False
    return out


def loop_into(data, out, n):
    """The Python loop over n samples, into the given output."""
    for i in range(n):
        xn1, yn1 = (data[i - 8], out[i - 8]) if i >= 8 else (0, 0)
        out[i] = (0.5 * data[i] + 0.25 * xn1) + 0.75 * yn1


def outcome(run):
    """What run() gives and the warnings it gave, or the error it raised."""
    with warnings.catch_warnings(record=True) as given:
        warnings.simplefilter("always")
        try:
            written = run()
        except Exception as e:  # noqa: BLE001 - the error itself is the outcome
            return type(e)
    return written, {str(w.message) for w in given}


# the long one lies past the threshold, on the path that gives the GIL up
LENGTHS = pytest.mark.parametrize("n", [100, RELEASE_AT + 3], ids=["short-input", "long-input"])


@pytest.mark.parametrize("hand_out", [
    lambda base, n: base[10:10 + n],
    lambda base, n: base[13:13 + n],
    lambda base, n: base[5:5 + n],
    lambda base, n: np.zeros(n - 1),
    lambda base, n: read_only(n),
    lambda base, n: np.zeros(n, dtype=np.int64),
    lambda base, n: np.zeros(2 * n)[::2],
    lambda base, n: np.frombuffer(bytearray(8 * n + 1), np.float64, n, 1),
], ids=["the-input", "ahead-of-the-input", "behind-the-input", "short", "read-only", "integers", "strided",
        "unaligned"])
@LENGTHS
def test_hard_output_np_empty_hands_out(monkeypatch, hand_out, n):
    """Whatever a replaced np.empty hands out, the steps go as the loop's: the
    same numbers in the same memory (the vector steps, which read ahead, step
    aside when the output lies over the input), or the same error."""
    source = np.random.default_rng(6).normal(size=n + 20)

    def run(ours):
        base = source.copy()
        out = hand_out(base, n)
        if ours:
            empty_gives(monkeypatch, module, out)
            assert F.first_order_IIR_filter_hard_simulation(0.5, 0.25, 0.75, base[10:10 + n]) is out
        else:
            loop_into(base[10:10 + n], out, n)
        return base.tobytes(), out.dtype, out.tobytes()

    assert outcome(lambda: run(True)) == outcome(lambda: run(False))


@pytest.mark.parametrize("change", [
    lambda x: x.resize(len(x) - 1, refcheck=False),    # shorter: the loop runs out of samples
    lambda x: setattr(x, "dtype", np.int64),           # the same memory read as integers
    lambda x: setattr(x, "shape", (len(x), 1)),        # rows of one sample
], ids=["shorter", "integers", "rows"])
@LENGTHS
def test_hard_input_np_empty_changes(monkeypatch, change, n):
    """np.empty may run code that changes the input: the steps go as the
    loop's over the input as it is then."""
    def run(ours):
        data, out = np.random.default_rng(6).normal(size=n), np.empty(n)
        if ours:
            empty_gives(monkeypatch, module, out, lambda: change(data))
            F.first_order_IIR_filter_hard_simulation(0.5, 0.25, 0.75, data)
        else:
            change(data)
            loop_into(data, out, n)
        return out.tobytes()

    assert outcome(lambda: run(True)) == outcome(lambda: run(False))


N_LONG = 5_000_000
LONG = textwrap.dedent("""
    import signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)   # even where the runner ignores Ctrl-C
    import numpy as np
    from src.filter import teskfilter as module
    from tests.passes import numpy_giving
    data = np.arange({n}, dtype=np.float32)   # not float64: every step through Python objects
    # the loop's array lies in the test's file, which the test watches; a plain
    # ndarray, since np.memmap's own indexing is Python code, which runs the handlers
    out = np.memmap(sys.argv[1], np.float64, "r+").view(np.ndarray)
    module.np = numpy_giving(out, sys.argv[2])
    try:
        {call}
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


@pytest.mark.parametrize("call, made", [
    ("module.teskfilter().first_order_IIR_filter_hard_simulation(0.5, 0.25, 0.75, data)", "empty"),
    ("module.teskfilter().fir_coe_cal(data, 2, 40)", "zeros"),   # the impulse loop's, after the samples are gathered
], ids=["iir-python-loop", "fir"])
def test_ctrl_c_ends_the_long_loops(call, made, tmp_path):
    """Ctrl-C, sent once the loop has written the first element of its array,
    ends it before it has written the last ones (seconds of steps later)."""
    path = str(tmp_path / "out")
    out = np.memmap(path, np.float64, "w+", shape=(N_LONG,))
    out[:] = np.nan
    out.flush()
    p = subprocess.Popen([sys.executable, "-c", LONG.format(n=N_LONG, call=call), path, made], stdout=subprocess.PIPE,
                         text=True)
    try:
        while np.isnan(out[0]) and p.poll() is None:
            time.sleep(0.001)
        p.send_signal(signal.SIGINT)
        assert p.stdout.readline() == "interrupted\n"
        assert np.isnan(out[-2])   # the next to last element, which either loop writes at its end
    finally:
        p.kill()
        p.wait()


class TestFIR:
    @pytest.mark.parametrize("response, alpha, position, expected", [
        ([0, 1, 1, 1, 1], 0, 2, [0, 0, 1, 0, 0]),
        ([0, 1, 1], 1, 1, [0.25, 0.5, 0.25]),
    ])
    def test_examples(self, response, alpha, position, expected):
        taps = F.fir_coe_cal(np.array(response, dtype=float), alpha, position)
        assert taps.dtype == np.float64 and taps == pytest.approx(expected, abs=1e-12)

    def test_taps_of_a_measured_response(self):
        t = np.arange(74) * 0.5
        response = 1 - 0.3 * np.exp(-t / 4) - 0.7 * np.exp(-np.maximum(t - 2, 0) / 0.5) * (t >= 2) + (t < 2) * 0.7 - 1 + 1
        taps = F.fir_coe_cal(response, 2, 40)
        assert taps.shape == (74,) and taps.sum() == pytest.approx(1)
        # the taps turn the measured impulse response into something close to a delayed impulse
        impulse = np.diff(response, append=response[-1]) / (response[-1] - response[0])
        assert np.argmax(np.convolve(impulse, taps)[:74]) == 40

    def test_integer_response(self):
        assert F.fir_coe_cal(np.array([0, 2, 2]), 1, -2) == pytest.approx([0.25, 0.5, 0.25])

    @pytest.mark.parametrize("response, alpha, position, error", [
        ([0.0, 1.0, 1.0], 1, 1, AttributeError),
        (np.array([0.0, 1.0, 1.0]), 1, 3, IndexError),
        (np.array([1.0, 1.0, 2.0]), 0, 1, np.linalg.LinAlgError),
    ], ids=["list", "position", "singular"])
    def test_errors(self, response, alpha, position, error):
        with pytest.raises(error):
            F.fir_coe_cal(response, alpha, position)


def test_docstrings():
    assert teskfilter.__doc__ == "\n    提供软件滤波和仿真的某些计算函数\n    "
    docs = {
        "func_exp": "定义一阶指数函数(x单位为ns，A,B单位为mV，tao单位为ns)",
        "iir_coe_cal": "由指数函数的参数求取一阶IIR滤波器的系数",
        "exp_fit": "1次指数拟合",
        "first_order_IIR_filter_soft": "软件一阶IIR滤波",
        "first_order_IIR_filter_hard_simulation": "用于模拟硬件IIR滤波计算",
    }
    for name, text in docs.items():
        assert getattr(teskfilter, name).__doc__ == "\n        " + text + "\n        "
    lines = teskfilter.fir_coe_cal.__doc__.split("\n")
    assert lines[:3] == ["", "        FIR参数计算", ""] and lines[-1] == "        "
    assert lines[3].startswith("        :param step_response_data：原始阶跃响应波形，采样率需为2GHz")
    assert lines[4] == "        :param alpha：正则化项权重；范围[0:无穷)，一般为2左右"
    assert lines[5].endswith("一般为40左右")
    assert [n for n in vars(teskfilter) if not n.startswith("__")] == [
        "func_exp", "iir_coe_cal", "exp_fit", "first_order_IIR_filter_soft",
        "first_order_IIR_filter_hard_simulation", "fir_coe_cal"]
    with pytest.raises(TypeError):
        teskfilter(1)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'Ts'"):
        F.iir_coe_cal(1, 2, 3)
