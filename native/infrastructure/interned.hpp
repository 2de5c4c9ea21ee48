// Attribute names of the per-frame paths, interned once per process: a read
// or write through them skips building and hashing a new string each time,
// as the names of a Python code object do.
#pragma once

#include "tesk/pyutil.hpp"

namespace tesk::infra {

class Name {
  public:
    constexpr explicit Name(const char* text) : text_(text) {}
    // Made on first use, with the GIL held; never released (a process-long name).
    PyObject* ptr() const {
        if (!obj_) {
            obj_ = PyUnicode_InternFromString(text_);
            if (!obj_) throw py::error_already_set();
        }
        return obj_;
    }

  private:
    const char* text_;
    mutable PyObject* obj_ = nullptr;
};

// o.<name>
inline py::object get(py::handle o, const Name& n) {
    PyObject* r = PyObject_GetAttr(o.ptr(), n.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// o.<name> = v
inline void set(py::handle o, const Name& n, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), n.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// The name as this module binds it now (then as a builtin), as tesk::global.
inline py::object global(const Name& n) {
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(this_module().ptr()), n.ptr());
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(PyEval_GetBuiltins(), n.ptr());
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", n.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

}  // namespace tesk::infra
