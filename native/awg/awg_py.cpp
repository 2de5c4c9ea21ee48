/*
 * Carries data between Python objects and the plain byte functions of the codec. A reply becomes a
 * view over memory that the Reply object keeps alive, and module constants become C++ offsets or
 * setter arguments. Python errors raised during these conversions are passed on as C++ exceptions.
 */
#include "awg_py.hpp"

namespace tesk::awg {

Reply::Reply(py::handle payload) {
    if (PyObject_CheckBuffer(payload.ptr())) {
        buffer_ = std::make_unique<Buffer>(payload);
        view_ = View(buffer_->data(), buffer_->size());
        return;
    }
    // PyBytes_FromObject would also accept plain iterables such as sets and generators, so
    // non-sequences are turned away first.
    if (!PySequence_Check(payload.ptr()))
        raise(PyExc_TypeError, "'" + type_name(payload) + "' object is not subscriptable");
    copy_ = py::reinterpret_steal<py::object>(PyBytes_FromObject(payload.ptr()));
    if (!copy_) throw py::error_already_set();
    // The view points into the bytes object held by copy_, so it is valid only as long as that
    // member is.
    view_ = View(PyBytes_AS_STRING(copy_.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(copy_.ptr())));
}

std::size_t length_of(py::handle payload) {
    Py_ssize_t n = PyObject_Length(payload.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<std::size_t>(n);
}

std::int64_t slice_bound(py::handle at) {
    Py_ssize_t v = PyNumber_AsSsize_t(at.ptr(), nullptr);
    // -1 is also a legitimate bound, so only a pending Python error marks a failure.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

std::int64_t index_value(py::handle at) {
    Py_ssize_t v = PyNumber_AsSsize_t(at.ptr(), PyExc_IndexError);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

void put(py::handle self, Name setter, Name offset, py::handle value) { call_method(self, setter, global(offset), value); }

Body packet_init(int pkt_len) {
    // The length is captured by value because the returned body runs long after packet_init has
    // returned.
    return [pkt_len](Call& c) {
        call_args(c.super().attr("__init__"_n), {py::int_(pkt_len)}, {}, c.kwargs());
        return py::object(py::none());
    };
}

py::object new_table() {
    py::list headers;
    for (const char* h : {"字节", "字段", "字段值"}) headers.append(py::str(h));
    return tesk::call(tesk::global("PrettyTable"_n), headers);
}

void add_row(py::handle table, const std::string& label, const char* name, py::object value) {
    // The cells must follow the column order of the headers in new_table.
    py::list row;
    row.append(py::str(label));
    row.append(py::str(name));
    row.append(std::move(value));
    tesk::call_method(table, "add_row"_n, row);
}

std::string warn_length(py::handle self, std::size_t got, std::size_t expected) {
    std::string text = length_warning(got, expected);
    log(self.attr("logger"_n), "warning", text);
    return text;
}

}  // namespace tesk::awg
