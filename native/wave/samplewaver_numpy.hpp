// The numpy side of the sample-array waveform: what getArray and getContent
// compute from, when the fused C++ pass gives numpy's result, and the numpy
// expressions for everything else. The binding file calls these.
#pragma once

#include "samplewaver_impl.hpp"

#include "tesk/gil.hpp"
#include "tesk/pyutil.hpp"

#include <cstddef>
#include <memory>
#include <new>
#include <optional>

namespace tesk::wave {

// `cycle` periods are either the whole current wave once, or the wave
// repeated `reps` times end to end and cut at `ticks` samples (self.getTicks).
struct Periods {
    bool whole = true;
    py::object reps, ticks;
};
Periods periods(py::handle self, py::handle cycle);

// The caller's samples and the arithmetic numpy would apply to them, when the
// fused pass gives numpy's result: an exact numpy array of one dimension of
// native float64 or float32, and factors numpy would turn into a float64 or
// float32 scalar of that arithmetic.
struct Fused {
    Buffer view;
    Samples samples;
    Scale scale;
};

// What getArray(cycle) computes from: the periods, the current wave and
// shift, and the fused pass with its sample count when it applies.
struct Source {
    Periods periods;
    py::object wave;
    int shift = 0;
    std::optional<Fused> fused;
    std::size_t n = 0;  // with fused: the number of samples
};
Source source_of(py::handle np, py::handle self, py::handle cycle);

// The marks of a marker, or nothing for None. An empty marker marks nothing,
// whatever the type numpy gives it.
struct MarkSource {
    py::object array;
    Buffer view;
    Marks marks;
};
std::unique_ptr<MarkSource> marks_of(py::handle np, py::handle marker);

// The int16 codes of getArray as a numpy array: the fused pass where it
// applies and raised nothing numpy would report, else the numpy expression
// (which then warns or raises as numpy's errstate says).
py::object codes_of(py::handle np, py::handle self, const Source& src);

// The sample bytes straight from the caller's samples (src.fused must be set),
// or nothing when the pass raised a floating-point exception numpy would
// report: the caller then takes the numpy path.
std::optional<py::object> fused_content(py::handle np, const Source& src, const Marks* marks);

// The sample bytes of int16 codes given as any numpy array, marked.
py::object marked_content(py::handle np, py::handle codes, const Marks& marks);

}  // namespace tesk::wave
