// src.infrastructure.tavo_pcap: one capture device of the packet-capture
// library in a with block. Every library call goes through the declarations
// of tavo_types (bound here as `wtypes`), looked up when it is made; the
// capture loop itself runs inside the library, called through ctypes.
#include "capture_loop.hpp"
#include "interned.hpp"
#include "parked.hpp"
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"

#include <climits>
#include <cstdint>
#include <cstring>

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;
using tesk::global;
using tesk::truthy;

namespace {

using tesk::infra::Name;
using tesk::infra::get;

const Name kCallback("_callback"), kNotCallable("CallbackIsNotCallable"), kCallable("Callable"), kContents("contents"),
    kCaplen("caplen"), kTypeAttr("_type_"), kStringAt("string_at");

// Large enough to take whatever the 805306368-byte driver buffer hands over
// in one read, and small enough for the call's 32-bit size parameter.
constexpr long long kUserBufferSize = 1LL << 30;
constexpr long long kDriverBufferSize = 805306368;

py::object wtypes(const char* name) { return global("wtypes").attr(name); }

// wtypes.<name>(args...): every library call releases the GIL inside ctypes.
template <typename... A>
py::object library(const char* name, A&&... args) {
    return tesk::infra::call_or_park(wtypes(name), std::forward<A>(args)...);
}

[[noreturn]] void not_open(py::handle self) {
    PyErr_SetNone(self.attr("DeviceIsNotOpen").ptr());
    throw py::error_already_set();
}

// The nested exception classes: class name(base): [docstring]
py::object nested_exception(const char* name, py::handle base, const std::string& doc) {
    py::dict ns;
    ns["__module__"] = tesk::this_module().attr("__name__");
    ns["__qualname__"] = std::string("PcapHandlerTavo.") + name;
    if (!doc.empty()) ns["__doc__"] = doc;
    return py::type::of(base)(name, py::make_tuple(base), ns);
}

// What the per-frame path checks its arguments against, taken when the module
// loads and held for the life of the process: the genuine Callable, the
// metaclass of ctypes pointer types, and the header record with the offset of
// its caplen field.
struct FrameTypes {
    PyObject* callable = nullptr;
    PyObject* pointer_meta = nullptr;
    PyObject* header = nullptr;
    Py_ssize_t caplen_at = 0;
} g_types;

// isinstance(callback, Callable); plain functions and methods answer at once
// while the module's Callable is the genuine one.
bool is_callable(py::handle callback) {
    PyTypeObject* t = Py_TYPE(callback.ptr());
    if ((t == &PyFunction_Type || t == &PyMethod_Type || t == &PyCFunction_Type) &&
        tesk::infra::global(kCallable).ptr() == g_types.callable)
        return true;
    int ok = PyObject_IsInstance(callback.ptr(), tesk::infra::global(kCallable).ptr());
    if (ok < 0) throw py::error_already_set();
    return ok != 0;
}

// The address a ctypes pointer object holds, or false when `o` is none.
bool pointer_value(py::handle o, const unsigned char*& at) {
    if (Py_TYPE(Py_TYPE(o.ptr())) != reinterpret_cast<PyTypeObject*>(g_types.pointer_meta)) return false;
    tesk::Buffer slot(o);  // a pointer object's own storage: the address
    if (slot.size() != sizeof at) return false;
    std::memcpy(&at, slot.data(), sizeof at);
    return true;
}

// header.contents.caplen
py::object caplen_of(py::handle header) {
    const unsigned char* at = nullptr;
    if (pointer_value(header, at) && at &&
        _PyType_Lookup(Py_TYPE(header.ptr()), kTypeAttr.ptr()) == g_types.header) {
        std::uint32_t caplen;
        std::memcpy(&caplen, at + g_types.caplen_at, sizeof caplen);
        return py::int_(caplen);
    }
    return get(get(header, kContents), kCaplen);
}

// ctypes.string_at(pkt_pointer, caplen): the captured bytes, copied once.
py::object frame_bytes(py::handle pkt_pointer, py::handle caplen) {
    const unsigned char* at = nullptr;
    long long n = tesk::is_exact_int(caplen) ? PyLong_AsLongLong(caplen.ptr()) : -1;
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    if (n < 0 || n > INT_MAX || !pointer_value(pkt_pointer, at))
        return get(global("ctypes"), kStringAt)(pkt_pointer, caplen);
    if (!at && n > 0) tesk::raise(PyExc_ValueError, "NULL pointer access");
    return tesk::infra::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(at), static_cast<Py_ssize_t>(n)));
}

// The end of run(), as a finally block: the flags are cleared, the handle is
// closed when the with block was left meanwhile, and a waiting __exit__ is released.
void end_loop(py::handle self, py::handle handle, tesk::capture::Loop& loop) {
    tesk::capture::Loop::Done signal(loop);
    bool close = loop.decide();
    self.attr("_runflag") = false;
    tesk::capture::forget_loop(self);
    if (close) library("pcap_close", handle);
}

py::object init(Call& c) {
    py::object self = c.self();
    self.attr("_handle") = py::none();
    self.attr("_name") = c["device_name"].attr("encode")("utf-8");
    self.attr("_src_mac") = c["src_mac"];
    self.attr("_snap_length") = c["snap_length"];
    self.attr("_promiscuous") = c["promiscuous"];
    self.attr("_timeout") = c["timeout"];
    self.attr("_err_buffer") = global("ctypes").attr("create_string_buffer")(wtypes("PCAP_ERRBUF_SIZE"));
    self.attr("_callback") = py::none();
    self.attr("_callback_wrapper") = self.attr("HANDLER_SIGNATURE")(self.attr("packet_handler"));
    self.attr("_runflag") = false;
    tesk::capture::forget_loop(self);
    return py::none();
}

py::object enter(Call& c) {
    py::object self = c.self();
    if (tesk::assertions_enabled() && !self.attr("_handle").is_none()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object handle = library("pcap_open_live", self.attr("_name"), self.attr("_snap_length"), self.attr("_promiscuous"),
                                                 self.attr("_timeout"), self.attr("_err_buffer"));
    if (truthy(handle)) self.attr("_handle") = handle;
    return self;
}

// Leaving the with block while a loop runs on the handle: the loop is stopped,
// and the handle is closed only once the library has left it.
py::object leave(Call& c) {
    py::object self = c.self();
    py::object handle = self.attr("_handle");
    if (handle.is_none()) return py::none();
    self.attr("_handle") = py::none();
    auto loop = tesk::capture::loop_of(self);
    if (!loop) {
        library("pcap_close", handle);
        return py::none();
    }
    self.attr("_runflag") = false;
    library("pcap_breakloop", handle);
    if (loop->hand_over_close()) {
        if (!loop->on_this_thread()) loop->wait_until_done();
        return py::none();
    }
    library("pcap_close", handle);  // the loop had already returned
    return py::none();
}

py::object packet_handler(Call& c) {
    py::object self = c.self();
    py::object callback = get(self, kCallback);
    if (!is_callable(callback)) {
        PyErr_SetNone(get(self, kNotCallable).ptr());
        throw py::error_already_set();
    }
    py::object param = c[1], header = c[2];
    py::object pkt_data = frame_bytes(c[3], caplen_of(header));
    PyObject* args[] = {self.ptr(), param.ptr(), header.ptr(), pkt_data.ptr()};
    return tesk::infra::checked(tesk::infra::or_park([&] { return PyObject_Vectorcall(callback.ptr(), args, 4, nullptr); }));
}

py::object stop(Call& c) {
    py::object self = c.self();
    if (!truthy(self.attr("_runflag"))) return py::none();
    self.attr("_runflag") = false;
    py::object handle = self.attr("_handle");
    if (handle.is_none()) not_open(self);
    library("pcap_breakloop", handle);
    return py::none();
}

py::object run(Call& c) {
    py::object self = c.self();
    py::object handle = self.attr("_handle");
    if (handle.is_none()) not_open(self);
    // A loop still in flight (even one that stop() has just asked to end)
    // owns the handle: a second one would share its ring with it.
    if (truthy(self.attr("_runflag")) || tesk::capture::loop_of(self)) return py::none();
    self.attr("_runflag") = true;
    self.attr("_callback") = c["callback"];
    auto loop = tesk::capture::start_loop(self);
    try {
        library("pcap_setbuff", handle, kDriverBufferSize);
        library("pcap_setuserbuffer", handle, kUserBufferSize);
        library("pcap_loop", handle, c["limit"], self.attr("_callback_wrapper"), py::none());
    } catch (...) {
        end_loop(self, handle, *loop);
        throw;
    }
    end_loop(self, handle, *loop);
    return py::none();
}

py::object send(Call& c) {
    py::object self = c.self(), packet = c["packet_buffer"];
    py::object handle = self.attr("_handle");
    if (handle.is_none()) not_open(self);
    py::int_ length(py::len(packet));
    py::object ctypes = global("ctypes");
    py::object buf = ctypes.attr("create_string_buffer")(packet, length);
    py::object buf_send = ctypes.attr("cast")(buf, ctypes.attr("POINTER")(ctypes.attr("c_ubyte")));
    library("pcap_sendpacket", handle, buf_send, length);
    return py::none();
}

}  // namespace

TESK_MODULE(tavo_pcap, m) {
    tesk::Module mod(m);
    // from . import tavo_types as wtypes: a failed load fails this import with its own error
    m.attr("wtypes") = py::module_::import("src.infrastructure.tavo_types");
    mod.import_as("ctypes", "ctypes");
    mod.from_import("collections.abc", {"Callable"});

    py::object ctypes = global("ctypes");
    py::object ubyte_p = ctypes.attr("POINTER")(ctypes.attr("c_ubyte"));
    py::object header = wtypes("pcap_pkthdr");
    g_types.callable = global("Callable").release().ptr();
    g_types.pointer_meta = py::type::of(ubyte_p).release().ptr();
    g_types.header = header.inc_ref().ptr();
    g_types.caplen_at = header.attr("caplen").attr("offset").cast<Py_ssize_t>();
    tesk::Class cls("PcapHandlerTavo", py::tuple(),
                    tesk::class_doc({"A Class to access WinPcap interface functionality.",
                                     "Wrapping device opening / closing using the 'with' statement"}));
    cls.attr("HANDLER_SIGNATURE", ctypes.attr("CFUNCTYPE")(py::none(), ubyte_p,
                                                           ctypes.attr("POINTER")(header), ubyte_p));
    py::object base = nested_exception("PcapHandlerException", PyExc_Exception, "");
    cls.attr("PcapHandlerException", base);
    cls.attr("CallbackIsNotCallable", nested_exception("CallbackIsNotCallable", base, ""));
    cls.attr("DeviceIsNotOpen",
             nested_exception("DeviceIsNotOpen", base,
                              tesk::method_doc({"Exception raised when trying to use the underlying device without opening it first.",
                                                "Can eb resolved by calling the sought method within a 'with' statement."})));

    cls.def(Sig("__init__", {"self", "device_name", "src_mac", {"snap_length", py::int_(65535)},
                             {"promiscuous", py::int_(0)}, {"timeout", py::int_(100)}}),
            tesk::method_doc({":param device_name: the name of the device to open on context enter",
                              ":param snap_length: specifies the snapshot length to be set on the handle.",
                              ":param promiscuous:  specifies if the interface is to be put into promiscuous mode(0 or 1).",
                              ":param timeout: specifies the read timeout in milliseconds."}),
            init);
    cls.def(Sig("__enter__", {"self"}), "", enter);
    cls.def(Sig("__exit__", {"self", "exc_type", "exc_val", "exc_tb"}), "", leave);
    cls.def(Sig("packet_handler", {"self", "param", "header", "pkt_pointer"}), "", packet_handler);
    cls.def(Sig("stop", {"self"}), "", stop);
    cls.def(Sig("run", {"self", {"callback", py::none()}, {"limit", py::int_(0)}}),
            tesk::method_doc({"Start pcap's loop over the interface, calling the given callback for each packet",
                              ":param callback: a function receiving (win_pcap, param, header, pkt_data) for each packet intercepted",
                              ":param limit: how many packets to capture (A value of -1 or 0 is equivalent to infinity)",
                              ":note: the user buffer is set to 1073741824 bytes (2**30), the largest power of two its 32-bit size holds"}),
            run);
    cls.def(Sig("send", {"self", "packet_buffer"}),
            tesk::method_doc({"send a buffer as a packet to the network interface",
                              ":param packet_buffer: buffer to send (length shouldn't exceed MAX_INT)"}),
            send);
    cls.create();
}
