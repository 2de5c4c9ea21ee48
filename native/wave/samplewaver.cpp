// src.wave.samplewaver: the sample-array waveform and the symbolic sum of waves.
#include "samplewaver_impl.hpp"

#include "tesk/pyclass.hpp"
#include "tesk/gil.hpp"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <optional>

namespace py = pybind11;
namespace wv = tesk::wave;
using tesk::Call;
using tesk::Sig;

namespace {

// Below this many samples releasing the GIL costs more than it frees.
constexpr Py_ssize_t kReleaseGil = 1 << 15;

// `a <op> b` with a small int b, as an `if` tests it.
bool compare(py::handle a, long b, int op) { return tesk::compare(a, py::int_(b), op); }

py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::list list_of(std::initializer_list<py::handle> items) {
    py::list l;
    for (py::handle i : items) l.append(i);
    return l;
}

// A buffer-protocol view of an array, strides included, held while alive.
class View {
  public:
    View(py::handle o, int flags) {
        if (PyObject_GetBuffer(o.ptr(), &v_, flags) != 0) throw py::error_already_set();
        held_ = true;
    }
    // The view, or null when the object exports no such buffer.
    static std::unique_ptr<View> attempt(py::handle o, int flags) {
        std::unique_ptr<View> v(new View());
        if (PyObject_GetBuffer(o.ptr(), &v->v_, flags) != 0) {
            PyErr_Clear();
            return nullptr;
        }
        v->held_ = true;
        return v;
    }
    ~View() {
        if (held_) PyBuffer_Release(&v_);
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    const Py_buffer& operator*() const { return v_; }
    const Py_buffer* operator->() const { return &v_; }
    const char* data() const { return static_cast<const char*>(v_.buf); }
    std::ptrdiff_t stride() const { return v_.strides ? v_.strides[0] : v_.itemsize; }

  private:
    View() = default;
    Py_buffer v_{};
    bool held_ = false;
};

// ---- the periods of a `cycle` ---------------------------------------------------

// `cycle` periods are either the whole current wave once, or the wave
// repeated `reps` times end to end and cut at `ticks` samples.
struct Periods {
    bool whole = true;
    py::object reps, ticks;
};

Periods periods(py::handle self, py::handle cycle) {
    Periods p;
    if (compare(cycle, 1, Py_EQ)) return p;
    if (compare(cycle, 0, Py_LT)) tesk::raise(PyExc_ValueError, tesk::format("cycle must not be negative: {}", cycle));
    py::int_ one(1), zero(0);
    py::object fraction = steal(PyNumber_Remainder(cycle.ptr(), one.ptr()));
    py::object floor = steal(PyNumber_FloorDivide(cycle.ptr(), one.ptr()));
    p.reps = py::int_(compare(fraction, 0, Py_NE) ? floor + one : floor);
    p.ticks = self.attr("getTicks")(cycle);
    p.whole = false;
    return p;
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

// ---- the fused sample pass --------------------------------------------------------

// The caller's samples and the arithmetic numpy would apply to them, when
// the fused pass gives numpy's result: an exact numpy array of one dimension
// of native float64 or float32, and factors that numpy would turn into a
// float64 or float32 scalar of that arithmetic.
struct Fused {
    std::unique_ptr<View> view;
    wv::Samples samples;
    wv::Scale scale;
};

// `probe op factor` on a one-element array: numpy's own conversion of the
// factor, or nothing when the result is not a plain float scalar array.
std::optional<double> converted(py::handle np, py::object result, bool& float32) {
    if (Py_TYPE(result.ptr()) != reinterpret_cast<PyTypeObject*>(np.attr("ndarray").ptr())) return std::nullopt;
    if (py::len(result.attr("shape")) != 1 || py::len(result) != 1) return std::nullopt;
    py::object dtype = result.attr("dtype");
    if (dtype.equal(np.attr("float32"))) float32 = true;
    else if (dtype.equal(np.attr("float64"))) float32 = false;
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

struct Factors {
    double amplitude, offset;
    bool float32;  // float32 arithmetic
};

// The factors of `wave * amplitude + offset` as numpy converts them, when
// numpy computes in float64 or float32 throughout.
std::optional<Factors> factors(py::handle np, py::handle wave, py::handle amplitude, py::handle offset, bool f32) {
    auto a = plain_factor(amplitude, f32), o = plain_factor(offset, f32);
    if (a && o) return Factors{*a, *o, f32};
    // Any other factor: let numpy say what it makes of it, on one element.
    try {
        bool product32 = false, sum32 = false;
        a = converted(np, np.attr("ones")(1, wave.attr("dtype")) * amplitude, product32);
        if (!a) return std::nullopt;
        // -0.0 + offset is the offset itself, signed zeros included
        py::object sum_dtype = product32 ? np.attr("float32") : np.attr("float64");
        o = converted(np, np.attr("full")(1, -0.0, sum_dtype) + offset, sum32);
        if (!o || sum32 != product32) return std::nullopt;
        return Factors{*a, *o, product32};
    } catch (py::error_already_set&) {
        return std::nullopt;  // the numpy path raises its own error
    }
}

std::optional<Fused> fused(py::handle np, py::handle wave, py::handle amplitude, py::handle offset, int shift) {
    if (Py_TYPE(wave.ptr()) != reinterpret_cast<PyTypeObject*>(np.attr("ndarray").ptr())) return std::nullopt;
    auto view = View::attempt(wave, PyBUF_STRIDES | PyBUF_FORMAT);  // none for object arrays, say
    if (!view) return std::nullopt;
    const Py_buffer& b = **view;
    const bool f64 = std::strcmp(b.format, "d") == 0 && b.itemsize == 8;
    const bool f32 = std::strcmp(b.format, "f") == 0 && b.itemsize == 4;
    if (b.ndim != 1 || !(f64 || f32)) return std::nullopt;

    auto k = factors(np, wave, amplitude, offset, f32);
    if (!k) return std::nullopt;

    Fused f;
    f.samples = {view->data(), view->stride(), static_cast<std::size_t>(b.shape[0]), f32};
    f.scale = {k->amplitude, k->offset, k->float32, shift};
    f.view = std::move(view);
    return f;
}

// The marks of a marker, or nothing for None.
struct MarkSource {
    py::object array;
    std::unique_ptr<View> view;
    wv::Marks marks;
};

std::unique_ptr<MarkSource> marks_of(py::handle np, py::handle marker) {
    if (marker.is_none()) return nullptr;
    py::len(marker);  // a marker without a length fails as len() fails
    auto m = std::make_unique<MarkSource>();
    m->array = np.attr("asarray")(marker);
    py::object dtype = m->array.attr("dtype");
    if (m->array.attr("ndim").cast<int>() != 1) tesk::raise(PyExc_ValueError, "marker must be one-dimensional");
    std::string kind = dtype.attr("kind").cast<std::string>();
    if (kind != "b" && kind != "i" && kind != "u")
        tesk::raise(PyExc_TypeError, "marker must hold integer or boolean marks, not " + tesk::str(dtype));
    if (!tesk::truthy(dtype.attr("isnative"))) m->array = m->array.attr("astype")(dtype.attr("newbyteorder")("="));
    m->view = std::make_unique<View>(m->array, PyBUF_STRIDES | PyBUF_FORMAT);
    const Py_buffer& b = **m->view;
    m->marks = {m->view->data(), m->view->stride(), static_cast<std::size_t>(b.shape[0]),
                static_cast<std::size_t>(b.itemsize), kind == "i"};
    return m;
}

int shift_of(py::handle self) { return compare(self.attr("rfsoc_flag"), 0, Py_EQ) ? 0 : 2; }

// Runs `work` on n samples, without the GIL when there are many.
template <typename F>
void run(std::size_t n, F&& work) {
    if (n >= static_cast<std::size_t>(kReleaseGil)) {
        tesk::ReleaseGil nogil;
        work();
    } else {
        work();
    }
}

// A new bytes object of n int16 codes, filled by fill(codes).
template <typename F>
py::object content(std::size_t n, F&& fill) {
    if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX / 2)) throw std::bad_alloc();
    py::object out = steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(2 * n)));
    auto* codes = reinterpret_cast<std::int16_t*>(PyBytes_AS_STRING(out.ptr()));
    wv::prefer_huge_pages(codes, 2 * n);
    run(n, [&] {
        fill(codes);
        wv::to_little_endian(codes, n);
    });
    return out;
}

// ---- the numpy path, for every other wave ---------------------------------------

py::object numpy_codes(py::handle np, py::handle self, const Periods& p, py::handle wave, int shift) {
    py::object amplitude = self.attr("amplitude"), offset = self.attr("offset");
    py::object s;
    if (p.whole) {
        s = wave * amplitude + offset;
    } else {
        py::object tiled = np.attr("tile")(wave, p.reps);
        py::object cut = tiled[steal(PySlice_New(Py_None, p.ticks.ptr(), Py_None))];
        s = cut * amplitude + offset;
    }
    s = np.attr("clip")(s, -32768, 32767);
    if (py::isinstance(s, np.attr("ndarray")) && py::object(s.attr("dtype").attr("kind")).equal(py::str("f")))
        s[np.attr("isnan")(s)] = py::int_(0);  // NaN has no code: 0, as in the fused pass
    py::object codes = s.attr("astype")(np.attr("int16"));
    return shift ? py::object(codes >> py::int_(shift)) : codes;
}

// What getArray(cycle) computes from: the periods, the current wave and
// shift, and the fused pass with its sample count when it applies.
struct Source {
    Periods periods;
    py::object wave;
    int shift = 0;
    std::optional<Fused> fused;
    std::size_t n = 0;  // with fused: the number of samples
};

Source source_of(py::handle np, py::handle self, py::handle cycle) {
    Source src;
    src.periods = periods(self, cycle);
    src.wave = self.attr("wave");
    src.shift = shift_of(self);
    src.fused = fused(np, src.wave, self.attr("amplitude"), self.attr("offset"), src.shift);
    if (src.fused) src.n = sample_count(src.periods, static_cast<Py_ssize_t>(src.fused->samples.len));
    return src;
}

// The int16 codes of a source: fused when it can be, else through numpy.
py::object codes_of(py::handle np, py::handle self, const Source& src) {
    if (!src.fused) return numpy_codes(np, self, src.periods, src.wave, src.shift);
    py::object out = np.attr("empty")(src.n, np.attr("int16"));
    View o(out, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS);
    auto* codes = static_cast<std::int16_t*>(o->buf);
    run(src.n, [&] { wv::render(src.fused->samples, src.fused->scale, nullptr, codes, src.n); });
    return out;
}

// ---- SampleWaver ---------------------------------------------------------------------

py::object init(Call& c) {
    py::object self = c.self();
    c.super().attr("__init__")(c["name"]);
    self.attr("wave") = c["wave"];
    self.attr("amplitude") = c["amplitude"];
    self.attr("offset") = c["offset"];
    self.attr("phase") = c["phase"];
    self.attr("len") = py::int_(py::len(c["wave"]));
    self.attr("rfsoc_flag") = c["rfsoc_flag"];
    self.attr("cnt") = py::int_(1);
    self.attr("marker") = c["marker"];
    return py::none();
}

py::object set_wave(Call& c) {
    c.self().attr("wave") = c["wave"];
    c.self().attr("len") = py::int_(py::len(c["wave"]));
    return py::none();
}

// setAmplitude, setOffset, setPhase: the value as a float.
tesk::Body float_setter(const char* attr, const char* arg) {
    return [attr, arg](Call& c) {
        c.self().attr(attr) = steal(PyNumber_Float(c[arg].ptr()));
        return py::none();
    };
}

py::object get_ticks(Call& c) { return py::int_(c["cycle"] * c.self().attr("len")); }

py::object get_array(Call& c) {
    py::object np = tesk::global("np");
    return codes_of(np, c.self(), source_of(np, c.self(), c["cycle"]));
}

py::object get_content(Call& c) {
    py::object np = tesk::global("np"), self = c.self();
    std::unique_ptr<MarkSource> marks = marks_of(np, self.attr("marker"));
    const wv::Marks* m = marks ? &marks->marks : nullptr;
    py::object codes;
    if (c.overridden("getArray")) {
        codes = self.attr("getArray")(c["cycle"]);
    } else {
        Source src = source_of(np, self, c["cycle"]);
        if (src.fused) {  // straight from the caller's samples into the bytes
            const Fused& f = *src.fused;
            return content(src.n, [&](std::int16_t* out) { wv::render(f.samples, f.scale, m, out, src.n); });
        }
        codes = codes_of(np, self, src);
    }
    py::object a = np.attr("asarray")(codes, np.attr("int16")).attr("ravel")();
    if (!m) return a.attr("astype")("<i2", py::arg("copy") = false).attr("tobytes")();
    View v(a, PyBUF_STRIDES | PyBUF_FORMAT);
    std::size_t n = static_cast<std::size_t>(v->shape[0]);
    return content(n, [&](std::int16_t* out) { wv::mark(v.data(), v.stride(), *m, out, n); });
}

py::object set_count(Call& c) {
    tesk::require_exact(c["cnt"], &PyLong_Type, "cnt");
    c.self().attr("cnt") = py::object(c.self().attr("cnt")) * c["cnt"];
    return py::none();
}

py::object wave_add(Call& c) {
    py::object self = c.self(), other = c["other"];
    if (tesk::is_instance(other, "SampleWaver"))
        return tesk::global("SampleWaverFormular")(list_of({self, py::str("+"), other}));
    if (tesk::is_instance(other, "SampleWaverFormular")) return other + self;
    return py::none();
}

py::object wave_repr(Call& c) {
    py::object id = steal(PyLong_FromVoidPtr(c.self().ptr()));
    return py::str("SampleWaver") + py::str(id);
}

// ---- SampleWaverFormular -----------------------------------------------------------

py::object formula_init(Call& c) {
    tesk::require_exact(c["formular"], &PyList_Type, "formular");
    c.self().attr("_formular") = c["formular"];
    c.self().attr("cnt") = py::int_(1);
    return py::none();
}

py::object formula_add(Call& c) {
    py::object self = c.self(), other = c["other"];
    py::object terms = self.attr("_formular");
    py::object sum = tesk::global("SampleWaverFormular")(terms);
    if (tesk::is_instance(other, "SampleWaver")) {
        terms.attr("append")("+");  // shared with the left operand, which shows the new terms too
        terms.attr("append")(other);
    } else if (tesk::is_instance(other, "SampleWaverFormular")) {
        sum.attr("_formular") = terms + list_of({py::str("+")}) + other.attr("_formular");
    } else {
        tesk::raise(PyExc_TypeError, "类型错误");
    }
    return sum;
}

py::object formula_mul(Call& c) {
    py::object other = c["other"];
    if (!PyLong_Check(other.ptr())) return py::none();
    c.self().attr("cnt") = py::object(c.self().attr("cnt")) * other;
    return c.self();
}

py::object formula_repr(Call& c) {
    py::list texts;
    for (py::handle term : c.self().attr("_formular")) texts.append(py::str(term));
    return py::str(" ").attr("join")(texts);
}

}  // namespace

PYBIND11_MODULE(samplewaver, m) {
    tesk::Module mod(m);
    mod.import_as("numpy", "np");
    mod.from_import("src.wave.waver", {"Waver"});

    tesk::Class wave("SampleWaver", py::make_tuple(tesk::global("Waver")),
                     tesk::class_doc({"A waveform from one period of normalised samples in [-1, 1]."}));
    wave.def(Sig("__init__", {"self", "wave", {"name", py::str("sample_waver")}, {"amplitude", py::int_(32767)},
                              {"offset", py::int_(0)}, {"phase", py::int_(0)}, {"marker", py::none()},
                              {"rfsoc_flag", py::int_(0)}}),
             tesk::method_doc({":param wave: one period of samples, a one-dimensional numpy array, held without a copy",
                               ":param name: the wave's alias, unique among the waves of one SRAM image",
                               ":param amplitude: the DAC code of the sample value 1.0",
                               ":param offset: DAC codes added after scaling", ":param phase: stored only",
                               ":param marker: None, or integer marks 0 and 1 for bit 0 of the samples",
                               ":param rfsoc_flag: not 0: shift the samples right by 2 (\"v5\" boards)"}),
             init);
    wave.def(Sig("getName", {"self"}), "", [](Call& c) { return c.self().attr("name"_n); });
    wave.def(Sig("setWave", {"self", "wave"}), "", set_wave);
    wave.def(Sig("getWave", {"self"}), "", [](Call& c) { return c.self().attr("wave"); });
    wave.def(Sig("setAmplitude", {"self", "amplitude"}), "", float_setter("amplitude", "amplitude"));
    wave.def(Sig("setOffset", {"self", "offset"}), "", float_setter("offset", "offset"));
    wave.def(Sig("setPhase", {"self", "phase"}), "", float_setter("phase", "phase"));
    wave.def(Sig("getTicks", {"self", "cycle"}),
             tesk::method_doc({"The number of samples of `cycle` periods: cycle * len, truncated toward zero."}),
             get_ticks);
    wave.def(Sig("getArray", {"self", {"cycle", py::int_(1)}}),
             tesk::method_doc({"The int16 DAC codes of `cycle` periods: scaled, repeated or cut, clipped to",
                               "16 bits, truncated toward zero, shifted right by 2 on \"v5\" boards. A sample",
                               "whose scaled value is NaN gives the code 0."}),
             get_array);
    wave.def(Sig("getContent", {"self", {"cycle", py::int_(1)}}),
             tesk::method_doc({"The sample bytes of `cycle` periods: getArray(cycle) as little-endian int16,",
                               "with the marker in bit 0 of the first samples when there is one."}),
             get_content);
    wave.def(Sig("setCount", {"self", "cnt"}), "", set_count);
    wave.def(Sig("__add__", {"self", "other"}), "", wave_add);
    wave.def(Sig("__repr__", {"self"}), "", wave_repr);
    wave.create();

    tesk::Class formula("SampleWaverFormular", py::tuple(),
                        tesk::class_doc({"A symbolic sum of waves with a repeat count."}));
    formula.def(Sig("__init__", {"self", "formular"}), "", formula_init);
    formula.def(Sig("__add__", {"self", "other"}), "", formula_add);
    formula.def(Sig("__mul__", {"self", "other"}), "", formula_mul);
    formula.def(Sig("__rmul__", {"self", "other"}), "", formula_mul);
    formula.def(Sig("__repr__", {"self"}), "", formula_repr);
    formula.create();
}
