// A one-dimensional numpy float64 array read from the array object itself:
// what a buffer view of it would give (memory, stride, length), without
// asking numpy for one. numpy builds, and for a view asked before compares,
// a format string per buffer view: on short inputs that costs as much as the
// pass. The memory stays put only while the caller holds the GIL and runs no
// Python code; a pass that releases the GIL takes a Buffer (buffer.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>

namespace tesk {
namespace py = pybind11;

struct DoubleVector {
    char* data;
    std::ptrdiff_t stride;  // bytes; negative for a reversed view, 0 for a broadcast one
    std::size_t length;
    bool writable;
};

// `o` when it is exactly a numpy.ndarray (a subclass may index otherwise) of
// one dimension and native-order float64; else nothing. The first call loads
// numpy's C API (and raises if numpy cannot be imported).
std::optional<DoubleVector> double_vector(py::handle o);

}  // namespace tesk
