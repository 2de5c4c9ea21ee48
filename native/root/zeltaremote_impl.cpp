/*
 * Turns a completed fraction into a percentage and a bar, computing the filled and empty parts
 * separately.
 */
#include "zeltaremote_impl.hpp"

#include "tesk/pyutil.hpp"

namespace remote {

namespace {

py::object int_of(const py::object& x) { return tesk::steal(PyNumber_Long(x.ptr())); }  // int(x): truncates toward zero

}  // namespace

py::object progress_text(py::handle fraction) {
    py::object ret = py::reinterpret_borrow<py::object>(fraction);
    // The format's leading space holds the sign's place.
    py::object text = tesk::steal(PyObject_Format((ret * py::int_(100)).ptr(), py::str(" .0f").ptr())) + py::str("% [");
    text = text + py::str("=") * int_of(ret * py::int_(50)) + py::str(">");
    // Both parts truncate, so 0.25 gives 12 and 37 cells, 49 rather than 50.
    return text + py::str("_") * int_of((py::int_(1) - ret) * py::int_(50)) + py::str("]");
}

}  // namespace remote
