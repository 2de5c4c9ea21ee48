#include "samplewaver_numpy.hpp"

#include "tesk/fpstate.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace tesk::wave {

namespace {

// Below this many samples releasing the GIL costs more than it frees.
constexpr std::size_t kReleaseGil = 1 << 15;

bool is_ndarray(py::handle np, py::handle o) {
    return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject*>(np.attr("ndarray"_n).ptr());
}

// The number of samples of the periods over a wave of `len` samples, as
// the slice [:ticks] of the repetition counts them.
std::size_t sample_count(const Periods& p, Py_ssize_t len) {
    if (p.whole) return static_cast<std::size_t>(len);
    py::object total = p.reps * py::int_(len);
    py::object ticks = steal(PyNumber_Index(p.ticks.ptr()));
    py::int_ zero(0);
    py::object n;
    if (compare(ticks, 0, Py_GE)) n = ticks < total ? ticks : total;
    else n = (ticks + total) > zero ? ticks + total : py::object(zero);
    Py_ssize_t count = PyLong_AsSsize_t(n.ptr());
    if (count < 0) throw py::error_already_set();
    return static_cast<std::size_t>(count);
}

// ---- the factors as numpy converts them -----------------------------------------------

// `probe op factor` on a one-element array: numpy's own conversion of the
// factor, or nothing when the result is not a plain float scalar array.
std::optional<double> converted(py::handle np, py::object result, bool& float32) {
    if (!is_ndarray(np, result)) return std::nullopt;
    if (py::len(result.attr("shape"_n)) != 1 || py::len(result) != 1) return std::nullopt;
    py::object dtype = result.attr("dtype"_n);
    if (dtype.equal(np.attr("float32"_n))) float32 = true;
    else if (dtype.equal(np.attr("float64"_n))) float32 = false;
    else return std::nullopt;
    return result[py::int_(0)].cast<double>();
}

// A Python int or float factor as numpy converts it for arithmetic with an
// array of float64 or float32 (a "weak" scalar, which takes the array's type);
// nothing for other factors, and for values where the conversion might not
// be a plain cast (beyond 2**53, beyond the float32 range).
std::optional<double> plain_factor(py::handle v, bool float32) {
    double d;
    if (PyFloat_CheckExact(v.ptr())) {
        d = PyFloat_AS_DOUBLE(v.ptr());
    } else if (PyLong_CheckExact(v.ptr())) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow || i > (1LL << 53) || i < -(1LL << 53)) return std::nullopt;
        d = static_cast<double>(i);
    } else {
        return std::nullopt;
    }
    if (!float32) return d;
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return std::nullopt;
    return static_cast<double>(static_cast<float>(d));
}

// The factors of `wave * amplitude + offset` as numpy converts them, when
// numpy computes in float64 or float32 throughout.
std::optional<Scale> factors(py::handle np, py::handle wave, py::handle amplitude, py::handle offset, bool f32) {
    auto a = plain_factor(amplitude, f32), o = plain_factor(offset, f32);
    if (a && o) return Scale{*a, *o, f32, 0};
    // Any other factor: let numpy say what it makes of it, on one element.
    try {
        bool product32 = false, sum32 = false;
        a = converted(np, tesk::call_method(np, "ones"_n, 1, wave.attr("dtype"_n)) * amplitude, product32);
        if (!a) return std::nullopt;
        // -0.0 + offset is the offset itself, signed zeros included
        py::object sum_dtype = product32 ? np.attr("float32"_n) : np.attr("float64"_n);
        o = converted(np, tesk::call_method(np, "full"_n, 1, -0.0, sum_dtype) + offset, sum32);
        if (!o || sum32 != product32) return std::nullopt;
        return Scale{*a, *o, product32, 0};
    } catch (py::error_already_set& e) {
        // the numpy path raises the factor's own error again; what is no
        // error of the factor (MemoryError, Ctrl-C) passes now
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        return std::nullopt;
    }
}

std::optional<Fused> fused(py::handle np, py::handle wave, py::handle amplitude, py::handle offset, int shift) {
    if (!is_ndarray(np, wave)) return std::nullopt;
    Buffer view = Buffer::attempt(wave, PyBUF_STRIDES | PyBUF_FORMAT);  // none for object arrays, say
    const bool f64 = view.holds('d', sizeof(double)), f32 = view.holds('f', sizeof(float));
    if (!(f64 || f32) || view->ndim != 1) return std::nullopt;
    auto k = factors(np, wave, amplitude, offset, f32);
    if (!k) return std::nullopt;
    k->shift = shift;
    Samples samples{reinterpret_cast<const char*>(view.data()), view.stride(), view.length(), f32};
    return Fused{std::move(view), samples, *k};
}

int shift_of(py::handle self) { return compare(self.attr("rfsoc_flag"_n), 0, Py_EQ) ? 0 : 2; }

// A new bytes object of n int16 codes, filled by fill(codes); `raised` gets
// the floating-point exceptions the fill raised.
template <typename F>
py::object content(std::size_t n, int& raised, F&& fill) {
    if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX / 2)) throw std::bad_alloc();
    py::object out = steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(2 * n)));
    auto* codes = reinterpret_cast<std::int16_t*>(PyBytes_AS_STRING(out.ptr()));
    prefer_huge_pages(codes, 2 * n);
    raised = run_watched(n >= kReleaseGil, [&] {
        fill(codes);
        to_little_endian(codes, n);
    });
    return out;
}

// ---- the numpy path, for every other wave ---------------------------------------

py::object numpy_codes(py::handle np, py::handle self, const Periods& p, py::handle wave, int shift) {
    py::object amplitude = self.attr("amplitude"_n), offset = self.attr("offset"_n);
    py::object s;
    if (p.whole) {
        s = wave * amplitude + offset;
    } else {
        py::object tiled = tesk::call_method(np, "tile"_n, wave, p.reps);
        py::object cut = tiled[steal(PySlice_New(Py_None, p.ticks.ptr(), Py_None))];
        s = cut * amplitude + offset;
    }
    s = tesk::call_method(np, "clip"_n, s, -32768, 32767);
    if (py::isinstance(s, np.attr("ndarray"_n)) && py::object(s.attr("dtype"_n).attr("kind"_n)).equal(py::str("f")))
        s[tesk::call_method(np, "isnan"_n, s)] = py::int_(0);  // NaN has no code: 0, as in the fused pass
    py::object codes = tesk::call_method(s, "astype"_n, np.attr("int16"_n));
    return shift ? py::object(codes >> py::int_(shift)) : codes;
}

}  // namespace

Periods periods(py::handle self, py::handle cycle) {
    Periods p;
    if (compare(cycle, 1, Py_EQ)) return p;
    if (compare(cycle, 0, Py_LT)) raise(PyExc_ValueError, format("cycle must not be negative: {}", cycle));
    py::int_ one(1);
    py::object fraction = steal(PyNumber_Remainder(cycle.ptr(), one.ptr()));
    py::object floor = steal(PyNumber_FloorDivide(cycle.ptr(), one.ptr()));
    p.reps = py::int_(compare(fraction, 0, Py_NE) ? floor + one : floor);
    p.ticks = tesk::call_method(self, "getTicks"_n, cycle);
    p.whole = false;
    return p;
}

Source source_of(py::handle np, py::handle self, py::handle cycle) {
    Source src;
    src.periods = periods(self, cycle);
    src.wave = self.attr("wave"_n);
    src.shift = shift_of(self);
    src.fused = fused(np, src.wave, self.attr("amplitude"_n), self.attr("offset"_n), src.shift);
    if (src.fused) src.n = sample_count(src.periods, static_cast<Py_ssize_t>(src.fused->samples.len));
    return src;
}

std::unique_ptr<MarkSource> marks_of(py::handle np, py::handle marker) {
    if (marker.is_none()) return nullptr;
    py::len(marker);  // a marker without a length fails as len() fails
    auto m = std::make_unique<MarkSource>();
    m->array = tesk::call_method(np, "asarray"_n, marker);
    py::object dtype = m->array.attr("dtype"_n);
    if (m->array.attr("ndim"_n).cast<int>() != 1) raise(PyExc_ValueError, "marker must be one-dimensional");
    if (py::len(m->array) == 0) return m;  // [] is float64 to numpy, and marks nothing
    std::string kind = dtype.attr("kind"_n).cast<std::string>();
    if (kind != "b" && kind != "i" && kind != "u")
        raise(PyExc_TypeError, "marker must hold integer or boolean marks, not " + str(dtype));
    if (!truthy(dtype.attr("isnative"_n)))
        m->array = tesk::call_method(m->array, "astype"_n, tesk::call_method(dtype, "newbyteorder"_n, "="));
    m->view = Buffer(m->array, PyBUF_STRIDES | PyBUF_FORMAT);
    m->marks = {reinterpret_cast<const char*>(m->view.data()), m->view.stride(), m->view.length(),
                static_cast<std::size_t>(m->view->itemsize), kind == "i"};
    return m;
}

py::object codes_of(py::handle np, py::handle self, const Source& src) {
    if (src.fused) {
        py::object out = tesk::call_method(np, "empty"_n, src.n, np.attr("int16"_n));
        Buffer o(out, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
        auto* codes = reinterpret_cast<std::int16_t*>(o.writable());
        const Fused& f = *src.fused;
        int raised = run_watched(src.n >= kReleaseGil, [&] { render(f.samples, f.scale, nullptr, codes, src.n); });
        if (!numpy_reports(np, raised)) return out;
    }
    return numpy_codes(np, self, src.periods, src.wave, src.shift);
}

std::optional<py::object> fused_content(py::handle np, const Source& src, const Marks* marks) {
    const Fused& f = *src.fused;
    int raised = 0;
    py::object out = content(src.n, raised, [&](std::int16_t* codes) { render(f.samples, f.scale, marks, codes, src.n); });
    if (numpy_reports(np, raised)) return std::nullopt;
    return out;
}

py::object marked_content(py::handle np, py::handle codes, const Marks& marks) {
    py::object a = tesk::call_method(tesk::call_method(np, "asarray"_n, codes, np.attr("int16"_n)), "ravel"_n);
    Buffer v(a, PyBUF_STRIDES | PyBUF_FORMAT);
    const std::size_t n = v.length();
    int raised = 0;  // integer work only: nothing to report
    return content(n, raised, [&](std::int16_t* out) { mark(reinterpret_cast<const char*>(v.data()), v.stride(), marks, out, n); });
}

}  // namespace tesk::wave
