// src.wave.samplewaver: the sample-array waveform and the symbolic sum of waves.
#include "samplewaver_numpy.hpp"

#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"
#include "tesk/simd.hpp"

#include <initializer_list>
#include <memory>

namespace py = pybind11;
namespace wv = tesk::wave;
using tesk::Call;
using tesk::Sig;
using tesk::steal;

namespace {

// Appending gives the list its own reference to each item, so borrowed handles and temporaries
// such as py::str("+") need to live only until this call returns.
py::list list_of(std::initializer_list<py::handle> items) {
    py::list l;
    for (py::handle i : items) l.append(i);
    return l;
}

// ---- SampleWaver ---------------------------------------------------------------------

py::object init(Call& c) {
    py::object self = c.self();
    // The base initialiser receives the name alone; getName later reads it back as an attribute,
    // while every other argument is stored below.
    tesk::call_method(c.super(), "__init__"_n, c["name"]);
    self.attr("wave"_n) = c["wave"];
    self.attr("amplitude"_n) = c["amplitude"];
    self.attr("offset"_n) = c["offset"];
    self.attr("phase"_n) = c["phase"];
    // A stored copy of the period's length, which get_ticks multiplies by. It must change together
    // with the wave, as set_wave does.
    self.attr("len"_n) = py::int_(py::len(c["wave"]));
    self.attr("rfsoc_flag"_n) = c["rfsoc_flag"];
    // One is the neutral start value, because set_count multiplies into it.
    self.attr("cnt"_n) = py::int_(1);
    self.attr("marker"_n) = c["marker"];
    return py::none();
}

py::object set_wave(Call& c) {
    c.self().attr("wave"_n) = c["wave"];
    c.self().attr("len"_n) = py::int_(py::len(c["wave"]));
    return py::none();
}

// setAmplitude, setOffset, setPhase: the value as a float.
tesk::Body float_setter(const char* attr, const char* arg) {
    // The closure keeps the two pointers, not the text, so callers must pass strings that outlive
    // the class, such as literals. PyNumber_Float returns a new reference, hence steal; an int 100
    // is stored as 100.0.
    return [attr, arg](Call& c) {
        c.self().attr(attr) = steal(PyNumber_Float(c[arg].ptr()));
        return py::none();
    };
}

// The product is formed by Python's own multiplication before it is cut to an int: 1.5 cycles of 5
// samples is 7.5, giving 7.
py::object get_ticks(Call& c) { return py::int_(c["cycle"] * c.self().attr("len"_n)); }

py::object get_array(Call& c) {
    py::object np = tesk::global("np"_n);
    return wv::codes_of(np, c.self(), wv::source_of(np, c.self(), c["cycle"]));
}

py::object get_content(Call& c) {
    py::object np = tesk::global("np"_n), self = c.self();
    // The unique_ptr owns the marks until the method returns; m merely points into it and is null
    // for a wave without a marker.
    std::unique_ptr<wv::MarkSource> marks = wv::marks_of(np, self.attr("marker"_n));
    const wv::Marks* m = marks ? &marks->marks : nullptr;
    py::object codes;
    // A subclass's own getArray must decide the bytes, so it is looked for before the direct path,
    // which would bypass it.
    if (c.overridden("getArray"_n)) {
        codes = tesk::call_method(self, "getArray"_n, c["cycle"]);
    } else {
        wv::Source src = wv::source_of(np, self, c["cycle"]);
        if (src.fused) {  // straight from the caller's samples into the bytes
            // An empty result means the direct path declined, and the codes are then built as an
            // array. Bytes it does return already include the marks, since m was passed in.
            if (auto bytes = wv::fused_content(np, src, m)) return *bytes;
        }
        codes = wv::codes_of(np, self, src);
    }
    if (m) return wv::marked_content(np, codes, *m);
    // An overriding getArray may return another type or shape, so the codes are brought to flat
    // int16 first.
    py::object flat = tesk::call_method(tesk::call_method(np, "asarray"_n, codes, np.attr("int16"_n)), "ravel"_n);
    // "<i2" fixes the byte order whatever the host: code 1 becomes the bytes 01 00. With
    // copy=False, codes already in that layout aren't duplicated.
    return tesk::call_method(tesk::call_method(flat, "astype"_n, "<i2", tesk::kw("copy"_n, false)), "tobytes"_n);
}

// Scales the count instead of replacing it: setCount(2) followed by setCount(3) on a new wave
// leaves 6.
py::object set_count(Call& c) {
    tesk::require_exact(c["cnt"], &PyLong_Type, "cnt");
    c.self().attr("cnt"_n) = py::object(c.self().attr("cnt"_n)) * c["cnt"];
    return py::none();
}

py::object wave_add(Call& c) {
    py::object self = c.self(), other = c["other"];
    if (tesk::is_instance(other, "SampleWaver"_n))
        return tesk::call(tesk::global("SampleWaverFormular"_n), list_of({self, py::str("+"), other}));
    // The operands are swapped so that formula_add does the work: a + (b + c) reads b + c + a, and
    // the wave is appended to the right operand's own term list.
    if (tesk::is_instance(other, "SampleWaverFormular"_n)) return other + self;
    // Any other operand yields None here, whereas formula_add raises TypeError.
    return py::none();
}

// The number is the object's address, so the text differs between live waves and isn't stable from
// run to run.
py::object wave_repr(Call& c) {
    py::object id = steal(PyLong_FromVoidPtr(c.self().ptr()));
    return py::str("SampleWaver") + py::str(id);
}

// ---- SampleWaverFormular -----------------------------------------------------------

py::object formula_init(Call& c) {
    tesk::require_exact(c["formular"], &PyList_Type, "formular");
    // The list is held, not copied, so formulas built from one list share their terms. formula_add
    // relies on this.
    c.self().attr("_formular"_n) = c["formular"];
    c.self().attr("cnt"_n) = py::int_(1);
    return py::none();
}

// The result starts on the left operand's list with a fresh count of 1; neither operand's cnt is
// carried over.
py::object formula_add(Call& c) {
    py::object self = c.self(), other = c["other"];
    py::object terms = self.attr("_formular"_n);
    py::object sum = tesk::call(tesk::global("SampleWaverFormular"_n), terms);
    if (tesk::is_instance(other, "SampleWaver"_n)) {
        tesk::call_method(terms, "append"_n, "+");  // shared with the left operand, which shows the new terms too
        tesk::call_method(terms, "append"_n, other);
    } else if (tesk::is_instance(other, "SampleWaverFormular"_n)) {
        // List concatenation builds a new list, so here both operands keep their terms: three
        // terms, "+" and three terms give seven.
        sum.attr("_formular"_n) = terms + list_of({py::str("+")}) + other.attr("_formular"_n);
    } else {
        tesk::raise(PyExc_TypeError, "类型错误");
    }
    return sum;
}

// Changes the formula in place and returns that same object: after g = f * 3, f has the count 3
// too, and 2 * g makes it 6 for both. A non-integer gives None.
py::object formula_mul(Call& c) {
    py::object other = c["other"];
    if (!PyLong_Check(other.ptr())) return py::none();
    c.self().attr("cnt"_n) = py::object(c.self().attr("cnt"_n)) * other;
    return c.self();
}

// Terms are joined by single spaces, the "+" strings being terms themselves; cnt doesn't appear in
// the text.
py::object formula_repr(Call& c) {
    py::list texts;
    for (py::handle term : c.self().attr("_formular"_n)) texts.append(py::str(term));
    return tesk::call_method(py::str(" "), "join"_n, texts);
}

}  // namespace

TESK_MODULE(samplewaver, m) {
    tesk::Module mod(m);
    // The name np must be bound in this module, since getArray and getContent look it up as a
    // global on each call.
    mod.import_as("numpy", "np");
    // Has to come before the SampleWaver class below, which fetches Waver from the globals as its
    // base.
    mod.from_import("src.wave.waver", {"Waver"});
    // which vector path the sample passes run, for scripts and tests to see
    mod.attr("SIMD_PATH", py::str(tesk::simd_name()));

    tesk::Class wave("SampleWaver", py::make_tuple(tesk::global("Waver"_n)),
                     tesk::class_doc({"A waveform from one period of normalised samples in [-1, 1]."}));
    // With the default amplitude, 1.0 maps to 32767, the top of int16, so a positive offset clips
    // there: 1.0 with offset 100 gives 32867, stored as 32767.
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
    wave.def(Sig("getWave", {"self"}), "", [](Call& c) { return c.self().attr("wave"_n); });
    wave.def(Sig("setAmplitude", {"self", "amplitude"}), "", float_setter("amplitude", "amplitude"));
    wave.def(Sig("setOffset", {"self", "offset"}), "", float_setter("offset", "offset"));
    wave.def(Sig("setPhase", {"self", "phase"}), "", float_setter("phase", "phase"));
    wave.def(Sig("getTicks", {"self", "cycle"}),
             tesk::method_doc({"The number of samples of `cycle` periods: cycle * len, truncated toward zero."}),
             get_ticks);
    // Truncation comes before the arithmetic shift, which rounds down: a scaled value of -5.7
    // becomes -5, then -2 after the shift by 2.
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
    // Python tries this when the integer stands on the left, as in 3 * f; sharing formula_mul
    // makes both orders equivalent.
    formula.def(Sig("__rmul__", {"self", "other"}), "", formula_mul);
    formula.def(Sig("__repr__", {"self"}), "", formula_repr);
    formula.create();
}
