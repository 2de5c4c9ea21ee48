// `a, b = value` as CPython 3.9 runs it: exactly N items taken from any
// iterable, with the interpreter's own errors for a wrong count or a value
// that cannot be unpacked.
#pragma once

#include "tesk/pyutil.hpp"

#include <array>
#include <string>

namespace tesk {

template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        PyTypeObject* tp = Py_TYPE(value.ptr());
        if (PyErr_ExceptionMatches(PyExc_TypeError) && tp->tp_iter == nullptr && !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name(value) + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::array<py::object, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError,
                  "not enough values to unpack (expected " + std::to_string(N) + ", got " + std::to_string(i) + ")");
        }
        out[i] = py::reinterpret_steal<py::object>(item);
    }
    if (PyObject* extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(N) + ")");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

}  // namespace tesk
