// src.filter.teskfilter: filter design from a measured step response.
#include "tesk/fpstate.hpp"
#include "tesk/module.hpp"
#include "tesk/ndarray.hpp"
#include "tesk/pyclass.hpp"
#include "tesk/simd.hpp"
#include "tesk/unpack.hpp"
#include "tesk/wait.hpp"
#include "teskfilter_impl.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;

namespace {

// Long loops hand the interpreter a chance to run signal handlers this often.
constexpr std::size_t kSignalEvery = 1024;

// A float64 matrix from np.empty, its rows filled by plain C++ in chunks, with
// Ctrl-C heard between chunks.
template <typename Fill>
py::object filled(py::object shape, std::size_t rows, std::size_t cols, Fill fill) {
    py::object m = tesk::call_method(tesk::global("np"_n), "empty"_n, shape);
    tesk::Buffer v(m, PyBUF_CONTIG | PyBUF_FORMAT);
    if (!v.holds('d', sizeof(double)) || v.size() != rows * cols * sizeof(double))
        tesk::raise(PyExc_TypeError, "np.empty gave no float64 matrix of the shape asked");
    auto* out = reinterpret_cast<double*>(v.writable());
    const std::size_t chunk = cols ? std::max<std::size_t>(1, (kSignalEvery << 10) / cols) : rows;
    for (std::size_t first = 0; first < rows; first += chunk) {
        tesk::check_signals();
        fill(out, first, std::min(rows, first + chunk));
    }
    return m;
}

// Below this many samples the recursion takes less time than giving the
// GIL up and taking it back costs.
constexpr std::size_t kReleaseGil = 1 << 15;

// The coefficient, when the loop in C++ computes exactly what the Python loop does with it.
std::optional<teskfilter::Coef> plain_coef(py::handle o, py::handle np) {
    if (tesk::is_exact(o, &PyFloat_Type)) return teskfilter::Coef{PyFloat_AS_DOUBLE(o.ptr()), false};
    if (tesk::is_exact_int(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
        if (overflow || v > (1LL << 53) || v < -(1LL << 53)) return std::nullopt;  // not exact as a double
        return teskfilter::Coef{static_cast<double>(v), true};
    }
    if (o.get_type().is(np.attr("float64"_n))) return teskfilter::Coef{PyFloat_AS_DOUBLE(o.ptr()), false};
    return std::nullopt;
}

struct Coefs {
    teskfilter::Coef b0, b1, a1;
};

std::optional<Coefs> plain_coefs(py::handle b0, py::handle b1, py::handle a1, py::handle np) {
    auto k0 = plain_coef(b0, np), k1 = plain_coef(b1, np), k2 = plain_coef(a1, np);
    if (!k0 || !k1 || !k2) return std::nullopt;
    return Coefs{*k0, *k1, *k2};
}

// A view's items as a native float64 vector of one dimension, if they are one.
std::optional<tesk::DoubleVector> double_vector(const tesk::Buffer& view) {
    if (!view.holds('d', sizeof(double)) || view->ndim != 1) return std::nullopt;
    return tesk::DoubleVector{reinterpret_cast<char*>(view.writable()), view.stride(), view.length(), !view->readonly};
}

// The recursion in C++ from the float64 vector `data` into `out`, n samples;
// false when the plain loop must run instead (an output np.empty did not make
// as asked, or over the input, or a floating-point exception numpy's errstate
// would report, which the loop then reports as numpy is told to).
bool hard_simulation_fast(py::handle np, const Coefs& k, py::handle data, std::size_t n, py::handle out) {
    // Both read after the last Python code (np.empty): a short pass keeps the
    // GIL and reads the arrays' own fields, a long one gives the GIL up and
    // holds buffer views meanwhile.
    const bool release = n >= kReleaseGil;
    tesk::Buffer held_in, held_out;
    std::optional<tesk::DoubleVector> in, res;
    if (release) {
        held_in = tesk::Buffer::attempt(data, PyBUF_RECORDS_RO);
        held_out = tesk::Buffer::attempt(out, PyBUF_RECORDS_RO);
        in = double_vector(held_in);
        res = double_vector(held_out);
    } else {
        in = tesk::double_vector(data);
        res = tesk::double_vector(out);
    }
    if (!in || !res || in->length != n || res->length != n || !res->writable ||
        res->stride != static_cast<std::ptrdiff_t>(sizeof(double)) ||
        reinterpret_cast<std::uintptr_t>(res->data) % alignof(double) != 0)
        return false;
    auto* y = reinterpret_cast<double*>(res->data);
    if (!teskfilter::disjoint(in->data, in->stride, n, y)) return false;
    const int raised = tesk::run_watched(
        release, [&] { teskfilter::iir_hard_simulation(k.b0, k.b1, k.a1, in->data, in->stride, n, y); });
    return !tesk::numpy_reports(np, raised);
}

py::object func_exp(Call& c) {
    py::object np = tesk::global("np"_n);
    py::object x = c["x"];
    py::object decay = tesk::call_method(np, "exp"_n, -x / c["tao"]);
    return (c["A"] + c["B"] * decay) * tesk::call_method(np, "heaviside"_n, x, 1);
}

py::object iir_coe_cal(Call& c) {
    py::object A = c["A"], B = c["B"], tao = c["tao"], Ts = c["Ts"];
    py::int_ two(2), minus_two(-2);
    py::object lamda = two * A * tao + two * B * tao + A * Ts;
    py::object a1 = (two * A * tao + two * B * tao - A * Ts) / lamda;
    py::object b0 = (two * A * tao + A * Ts) / lamda;
    py::object b1 = (minus_two * A * tao + A * Ts) / lamda;
    return py::make_tuple(b0, b1, a1);
}

py::object slice(py::handle seq, py::handle start, py::handle stop) {
    py::object s = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    if (!s) throw py::error_already_set();
    return seq[s];
}

py::object exp_fit(Call& c) {
    py::object data_fit = slice(c["data"], c["start_index"], c["stop_index"]);
    py::object tlist_fit = slice(c["tlist"], c["start_index"], c["stop_index"]);
    py::object min = tesk::global("min"_n), max = tesk::global("max"_n), to_float = tesk::global("float"_n);
    py::object first = to_float(min(data_fit));
    py::object span = to_float(max(data_fit) - min(data_fit));
    py::object k = tesk::call(tesk::global("round"_n), py::float_(0.5) * py::int_(py::len(tlist_fit)));
    py::list p0;
    p0.append(first);
    p0.append(span);
    p0.append(to_float(tlist_fit[k]));
    auto fit =
        tesk::unpack<2>(tesk::call(tesk::global("curve_fit"_n), c.self().attr("func_exp"_n), tlist_fit, data_fit, p0));
    py::object popt = fit[0];
    return py::make_tuple(popt[py::int_(0)], popt[py::int_(1)], popt[py::int_(2)]);
}

py::object filter_soft(Call& c) {
    py::list num, den;
    num.append(c["b0"]);
    num.append(c["b1"]);
    den.append(py::int_(1));
    den.append(-c["a1"]);
    return tesk::call_method(tesk::global("signal"_n), "lfilter"_n, num, den, c["data"]);
}

py::object filter_hard_simulation(Call& c) {
    py::object np = tesk::global("np"_n);
    // by position (self, b0, b1, a1, data): on short inputs a lookup by name costs measurably
    py::object b0 = c[1], b1 = c[2], a1 = c[3], data = c[4];
    // A float64 vector with float or int coefficients runs in C++.
    const auto vec = tesk::double_vector(data);
    const auto coefs = vec ? plain_coefs(b0, b1, a1, np) : std::nullopt;
    const std::size_t n = vec ? vec->length : py::len(data);
    // every element is written before it is read, by either path
    py::object out = tesk::call_method(np, "empty"_n, n);
    if (coefs && hard_simulation_fast(np, *coefs, data, n, out)) return out;
    py::int_ zero(0);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kSignalEvery == 0) tesk::check_signals();
        py::object xn1 = zero, yn1 = zero;
        if (i >= 8) {
            xn1 = data[py::int_(i - 8)];
            yn1 = out[py::int_(i - 8)];
        }
        out[py::int_(i)] = (b0 * data[py::int_(i)] + b1 * xn1) + a1 * yn1;
    }
    return out;
}

py::object fir_coe_cal(Call& c) {
    py::object np = tesk::global("np"_n);
    py::object iir_filtered_data = c["step_response_data"];
    py::object ori_size = iir_filtered_data.attr("shape"_n)[py::int_(0)];
    const std::size_t n = ori_size.cast<std::size_t>();
    // every sample (the decimation keeps i % 1 == 0), gathered into a new array
    py::list kept;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kSignalEvery == 0) tesk::check_signals();
        kept.append(iir_filtered_data[py::int_(i)]);
    }
    py::object downsample_iir_filtered_data = tesk::call_method(np, "array"_n, kept);
    py::object size = downsample_iir_filtered_data.attr("shape"_n)[py::int_(0)];
    const std::size_t m = size.cast<std::size_t>();

    py::object impulse_1d = tesk::call_method(np, "zeros"_n, size);
    for (std::size_t i = 0; i + 1 < m; ++i) {
        if (i % kSignalEvery == 0) tesk::check_signals();
        impulse_1d[py::int_(i)] = downsample_iir_filtered_data[py::int_(i + 1)] - downsample_iir_filtered_data[py::int_(i)];
    }
    impulse_1d = impulse_1d / tesk::call_method(np, "sum"_n, impulse_1d);
    py::object impulse = tesk::call_method(np, "ascontiguousarray"_n, impulse_1d,
                                           tesk::kw("dtype"_n, np.attr("float64"_n)));

    py::object H_impulse;
    {
        tesk::Buffer h(impulse);
        if (h.size() != m * sizeof(double)) tesk::raise(PyExc_ValueError, "impulse response of the wrong length");
        const double* hp = reinterpret_cast<const double*>(h.data());
        H_impulse = filled(py::make_tuple(size, size), m, m,
                           [&](double* out, std::size_t a, std::size_t b) { teskfilter::lower_toeplitz(hp, m, out, a, b); });
    }
    const std::size_t ratio = py::int_(ori_size / size).cast<std::size_t>();
    py::object H_resample = filled(py::make_tuple(size, ori_size), m, n, [&](double* out, std::size_t a, std::size_t b) {
        teskfilter::resample_matrix(n, ratio, out, a, b);
    });
    py::object H = tesk::call_method(np, "dot"_n, H_impulse, H_resample);

    py::object D = filled(py::make_tuple(ori_size - py::int_(1), ori_size), n ? n - 1 : 0, n,
                          [&](double* out, std::size_t a, std::size_t b) { teskfilter::difference_matrix(n, out, a, b); });
    D = tesk::call_method(np, "sqrt"_n, c["alpha"]) * D;

    py::object A = tesk::call_method(np, "vstack"_n, py::make_tuple(H, D));
    py::object y = tesk::call_method(np, "zeros"_n, size);
    y[c["ideal_impulse_position"]] = py::int_(1);
    py::object zero_vector = tesk::call_method(np, "zeros"_n, ori_size - py::int_(1));
    py::object B = tesk::call_method(np, "hstack"_n, py::make_tuple(y, zero_vector));

    py::object At = A.attr("T"_n);
    py::object ATA_inv = tesk::call_method(np.attr("linalg"_n), "inv"_n, tesk::call_method(np, "dot"_n, At, A));
    py::object h_inv = tesk::call_method(np, "dot"_n, tesk::call_method(np, "dot"_n, ATA_inv, At), B);
    return h_inv / tesk::call_method(np, "sum"_n, h_inv);
}

}  // namespace

TESK_MODULE(teskfilter, m) {
    tesk::Module mod(m);
    mod.import_as("numpy", "np");
    mod.from_import("scipy.optimize", {"curve_fit"});
    mod.from_import("scipy", {"signal"});
    // which vector path the simulation runs, for scripts and tests to see
    mod.attr("SIMD_PATH", py::str(tesk::simd_name()));

    tesk::Class cls("teskfilter", py::tuple(), tesk::class_doc({"提供软件滤波和仿真的某些计算函数"}));
    cls.def(Sig("func_exp", {"self", "x", "A", "B", "tao"}),
            tesk::method_doc({"定义一阶指数函数(x单位为ns，A,B单位为mV，tao单位为ns)"}), func_exp);
    cls.def(Sig("iir_coe_cal", {"self", "A", "B", "tao", "Ts"}), tesk::method_doc({"由指数函数的参数求取一阶IIR滤波器的系数"}),
            iir_coe_cal);
    cls.def(Sig("exp_fit", {"self", "data", "tlist", "start_index", "stop_index"}), tesk::method_doc({"1次指数拟合"}), exp_fit);
    cls.def(Sig("first_order_IIR_filter_soft", {"self", "b0", "b1", "a1", "data"}), tesk::method_doc({"软件一阶IIR滤波"}),
            filter_soft);
    cls.def(Sig("first_order_IIR_filter_hard_simulation", {"self", "b0", "b1", "a1", "data"}),
            tesk::method_doc({"用于模拟硬件IIR滤波计算"}), filter_hard_simulation);
    cls.def(Sig("fir_coe_cal", {"self", "step_response_data", "alpha", "ideal_impulse_position"}),
            tesk::method_doc({"FIR参数计算", "",
                              ":param step_response_data：原始阶跃响应波形，采样率需为2GHz；len(step_response_data)≤滤波器阶数+2，"
                              "目前硬件FIR滤波器最高支持72阶",
                              ":param alpha：正则化项权重；范围[0:无穷)，一般为2左右",
                              ":param ideal_impulse_position：为理想冲激响应位置；范围[0,滤波器阶数]，与输入截取的原始阶跃响应波形有关，"
                              "一般为40左右"}),
            fir_coe_cal);
    cls.create();
}
