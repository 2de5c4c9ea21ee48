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

py::object int_of(const py::object& x) { return tesk::steal(PyNumber_Long(x.ptr())); }  // int(x): truncates toward zero

}  // namespace

bool allowed_global(std::string_view module, std::string_view name) {
    return std::any_of(std::begin(kAllowed), std::end(kAllowed),
                       [&](const Global& g) { return g.module == module && g.name == name; });
}

py::object progress_text(py::handle fraction) {
    py::object ret = py::reinterpret_borrow<py::object>(fraction);
    py::object text = tesk::steal(PyObject_Format((ret * py::int_(100)).ptr(), py::str(" .0f").ptr())) + py::str("% [");
    text = text + py::str("=") * int_of(ret * py::int_(50)) + py::str(">");
    return text + py::str("_") * int_of((py::int_(1) - ret) * py::int_(50)) + py::str("]");
}

}  // namespace remote
