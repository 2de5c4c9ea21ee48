// The loader of adcwrite answers: a decoder of the pickle opcodes that a
// device service's answers are made of, which builds the values itself and
// never imports, calls or hands numpy anything it has not checked. C API only.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace remote {

// The value the answer's pickle holds: None, bool, int, float, complex, str,
// bytes, bytearray, tuple, list, dict, set, frozenset, range, slice,
// OrderedDict, and numpy arrays, scalars and dtypes of bool, integer, float
// and complex items. A new reference, or null with the Python error set: the
// class `refused()` gives (a new reference, or null with its own error set) for
// anything else, a malformed or truncated pickle, or a declared length beyond
// the bytes left (refused before anything is allocated); EOFError for no bytes.
PyObject* load_answer(const std::uint8_t* data, std::size_t size, PyObject* (*refused)());

}  // namespace remote
