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
// anything else, a malformed or truncated pickle, a declared length beyond
// the bytes left (refused before anything is allocated), or an answer whose
// work would outgrow its length (an int or float text over 4300 characters,
// a LONG4 over 16 MiB, a key over 100 tuples or frozensets deep, hashing and
// comparing keys or a range past 8 steps a byte); EOFError for no bytes.
// Time and memory stay linear in the answer's length; Ctrl-C (any signal
// handler's error) ends it.
PyObject* load_answer(const std::uint8_t* data, std::size_t size, PyObject* (*refused)());

// What only tests and benchmarks set: where to write the steps of work the
// answer was charged.
struct Instruments {
    std::uint64_t* work = nullptr;
};
PyObject* load_answer(const std::uint8_t* data, std::size_t size, PyObject* (*refused)(), const Instruments& instruments);

}  // namespace remote
