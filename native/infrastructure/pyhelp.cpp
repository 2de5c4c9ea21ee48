/*
 * Carries out in C++ the packing, logging and socket steps of the transports while keeping the
 * exceptions Python code would raise. frame_of() passes the addresses, length and payload through
 * the small checks before it joins them. open_packet_sockets() stores each socket on the object as
 * soon as it exists, which lets close_quietly() find it when a later step fails. The functions
 * work on Python objects, so the GIL must be held.
 */
#include "pyhelp.hpp"

namespace tesk::infra {

namespace {
[[noreturn]] void struct_error(const char* msg) {
    PyErr_SetString(py::module_::import("struct").attr("error"_n).ptr(), msg);
    throw py::error_already_set();
}
}  // namespace

void require_6s(py::handle o) {
    if (!PyBytes_Check(o.ptr()) && !PyByteArray_Check(o.ptr())) struct_error("argument for 's' must be a bytes object");
}

Buffer struct_6s(py::handle o) {
    require_6s(o);
    return Buffer(o);
}

// 65535 still fits the two-byte field; 65536 raises instead of wrapping to 0.
std::uint16_t struct_ushort(std::size_t n) {
    if (n > 0xFFFF) struct_error("'H' format requires 0 <= number <= 65535");
    return static_cast<std::uint16_t>(n);
}

bool buffer_copy(py::handle o, std::string& out) {
    // An object without a buffer leaves `out` untouched and sets no Python error, so the caller
    // can choose a substitute.
    if (!PyObject_CheckBuffer(o.ptr())) return false;
    Buffer b(o);
    out.assign(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
}

bool debug_may_log(py::handle logger) {
    static PyObject* const k_logging = "logging"_n.ptr();
    static PyObject* const k_logger = "Logger"_n.ptr();
    static PyObject* const k_disabled = "disabled"_n.ptr();
    static PyObject* const k_cache = "_cache"_n.ptr();
    static PyObject* const k_debug = PyLong_FromLong(10);  // logging.DEBUG
    if (!k_debug) {
        PyErr_Clear();
        return true;
    }
    // Looks only among modules already imported, so a log check never triggers an import.
    PyObject* module = PyImport_GetModule(k_logging);
    if (!module) {
        PyErr_Clear();
        return true;
    }
    PyObject* cls = PyObject_GetAttr(module, k_logger);
    Py_DECREF(module);
    if (!cls) {
        PyErr_Clear();
        return true;
    }
    // The exact type is required because a subclass may override isEnabledFor() and ignore this
    // state.
    const bool standard = reinterpret_cast<PyObject*>(Py_TYPE(logger.ptr())) == cls;
    Py_DECREF(cls);
    PyObject** dict = standard ? _PyObject_GetDictPtr(logger.ptr()) : nullptr;
    if (!dict || !*dict) return true;
    PyObject* disabled = PyDict_GetItemWithError(*dict, k_disabled);  // borrowed, as the rest
    if (disabled == Py_True) return false;
    PyObject* cache = disabled == Py_False ? PyDict_GetItemWithError(*dict, k_cache) : nullptr;
    PyObject* decided = cache && PyDict_CheckExact(cache) ? PyDict_GetItemWithError(cache, k_debug) : nullptr;
    PyErr_Clear();
    // Only a stored False suppresses the line. With no entry for DEBUG yet, `decided` is null and
    // the answer is true, so the real debug() call runs and fills the cache.
    return decided != Py_False;
}

}  // namespace tesk::infra

namespace tesk::infra {

py::handle concatenable(py::handle o) {
    if (!PyObject_CheckBuffer(o.ptr())) raise(PyExc_TypeError, "can't concat " + type_name(o) + " to bytes");
    return o;
}

py::bytes frame_of(py::handle dst, py::handle src, py::handle payload) {
    // The length is taken first and the concatenation check comes last, the order in which Python
    // evaluates the expression, so the same error wins when several arguments are bad.
    std::size_t length = py::len(payload);
    Buffer d = struct_6s(dst), s = struct_6s(src);
    std::uint16_t field = struct_ushort(length);
    Buffer body(concatenable(payload));
    return to_bytes(wire::frame(view_of(d), view_of(s), field, view_of(body)));
}

void close_quietly(py::handle sock) noexcept {
    try {
        call_method(sock, "close"_n);
    } catch (const std::exception&) {  // error_already_set, or no memory for the name
    }
    PyErr_Clear();
}

void close_quietly(py::handle self, Name attr) noexcept {
    try {
        close_quietly(self.attr(attr));
    } catch (const std::exception&) {  // no such attribute
    }
    PyErr_Clear();
}

void open_packet_sockets(py::handle self, Name send_attr, Name recv_attr, py::handle netif, py::handle proto) {
    py::object socket = global("socket"_n);
    auto packet_socket = [&]() {
        return call_method(socket, "socket"_n, socket.attr("PF_PACKET"_n), socket.attr("SOCK_RAW"_n), proto);
    };
    try {
        self.attr(send_attr) = packet_socket();
        self.attr(recv_attr) = packet_socket();
        call_method(self.attr(send_attr), "bind"_n, py::make_tuple(netif, proto));
    } catch (...) {
        close_quietly(self, send_attr);
        close_quietly(self, recv_attr);
        // The C++ exception owns the Python error by now, so the clearing inside close_quietly()
        // cannot lose it.
        throw;
    }
}

}  // namespace tesk::infra
