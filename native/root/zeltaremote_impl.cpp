#include "zeltaremote_impl.hpp"

#include "tesk/pyutil.hpp"

#include <algorithm>
#include <iterator>

namespace remote {

namespace {

struct Global {
    std::string_view module, name;
};

// Everything the service's answers are made of; anything else is refused
// before it is imported or called.
constexpr Global kAllowed[] = {
    {"builtins", "bool"},       {"builtins", "int"},       {"builtins", "float"},
    {"builtins", "complex"},    {"builtins", "str"},       {"builtins", "bytes"},
    {"builtins", "bytearray"},  {"builtins", "tuple"},     {"builtins", "list"},
    {"builtins", "dict"},       {"builtins", "set"},       {"builtins", "frozenset"},
    {"builtins", "range"},      {"builtins", "slice"},
    {"collections", "OrderedDict"},
    {"numpy", "ndarray"},       {"numpy", "dtype"},
    {"numpy.core.multiarray", "_reconstruct"},  {"numpy._core.multiarray", "_reconstruct"},
    {"numpy.core.multiarray", "scalar"},        {"numpy._core.multiarray", "scalar"},
    // arrays pickled at protocol 5
    {"numpy.core.numeric", "_frombuffer"},      {"numpy._core.numeric", "_frombuffer"},
};

py::object int_of(const py::object& x) {
    PyObject* r = PyNumber_Long(x.ptr());  // int(x): truncates toward zero
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

bool allowed_global(std::string_view module, std::string_view name) {
    return std::any_of(std::begin(kAllowed), std::end(kAllowed),
                       [&](const Global& g) { return g.module == module && g.name == name; });
}

py::object progress_text(py::handle fraction) {
    py::object ret = py::reinterpret_borrow<py::object>(fraction);
    PyObject* percent = PyObject_Format((ret * py::int_(100)).ptr(), py::str(" .0f").ptr());
    if (!percent) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(percent) + py::str("% [");
    text = text + py::str("=") * int_of(ret * py::int_(50)) + py::str(">");
    return text + py::str("_") * int_of((py::int_(1) - ret) * py::int_(50)) + py::str("]");
}

py::handle name_of(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;
}

py::object attr(py::handle o, py::handle name) {
    PyObject* v = PyObject_GetAttr(o.ptr(), name.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::object global_named(py::handle name) {
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(tesk::this_module().ptr()), name.ptr());  // borrowed
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return tesk::global(PyUnicode_AsUTF8(name.ptr()));  // builtins, else NameError
}

py::object call_one(py::handle fn, py::handle arg) {
    PyObject* r = PyObject_CallOneArg(fn.ptr(), arg.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace remote
