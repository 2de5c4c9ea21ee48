#include "adc_buffers.hpp"

#include "tesk/gil.hpp"

#include <stdexcept>

namespace tesk::adc {

namespace {
// Below this many values releasing the GIL costs more than it frees.
constexpr std::size_t kReleaseGil = std::size_t(1) << 15;
}  // namespace

std::size_t length_of(py::handle data) {
    Py_ssize_t n = PyObject_Length(data.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<std::size_t>(n);
}

py::object item_of(py::handle data, std::size_t i) {
    PyObject* o = data.ptr();
    auto at = static_cast<Py_ssize_t>(i);
    if (PyList_CheckExact(o) && at < PyList_GET_SIZE(o)) return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, at));
    if (PyTuple_CheckExact(o) && at < PyTuple_GET_SIZE(o)) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(o, at));
    py::int_ key(at);
    PyObject* v = PyObject_GetItem(o, key.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

bytes::View Packets::add(py::object packet) {
    bytes::View v;
    if (PyBytes_CheckExact(packet.ptr())) {
        // immutable: its bytes stay put while we hold the object
        v = bytes::View(PyBytes_AS_STRING(packet.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(packet.ptr())));
    } else {
        held_.push_back(std::make_unique<Buffer>(packet));
        v = bytes::View(held_.back()->data(), held_.back()->size());
    }
    items_.push_back(std::move(packet));
    views_.push_back(v);
    return v;
}

Result::Result(std::size_t n) : size(n) {
    py::object np = global("np");
    array = np.attr("empty")(n, np.attr("float64"));
    Py_buffer b;
    if (PyObject_GetBuffer(array.ptr(), &b, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    values = static_cast<double*>(b.buf);  // the array we hold owns it
    PyBuffer_Release(&b);
}

void fill(const std::vector<Run>& runs, Result& result) {
    std::size_t words = 0;
    for (const Run& r : runs) words += r.words;
    if (words > result.size) throw std::logic_error("ADC result: more values than the array holds");
    if (result.size >= kReleaseGil) {
        ReleaseGil nogil;
        convert(runs, result.values);
    } else {
        convert(runs, result.values);
    }
}

}  // namespace tesk::adc
