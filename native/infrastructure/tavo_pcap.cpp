// src.infrastructure.tavo_pcap: one capture device of the packet-capture
// library in a with block. Every library call goes through the declarations
// of tavo_types (bound here as `wtypes`), looked up when it is made; the
// capture loop itself runs inside the library, called through ctypes.
#include "capture_loop.hpp"
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"
#include "tesk/wait.hpp"

#include <climits>
#include <cstdint>
#include <cstring>

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;
using tesk::global;
using tesk::steal;
using tesk::truthy;

namespace {

// Large enough to take whatever the 805306368-byte driver buffer hands over
// in one read, and small enough for the call's 32-bit size parameter.
constexpr long long kUserBufferSize = 1LL << 30;
constexpr long long kDriverBufferSize = 805306368;
// pcap_loop's PCAP_ERROR_BREAK
constexpr long kBreak = -2;

py::object wtypes(tesk::Name name) { return global("wtypes"_n).attr(name); }

// wtypes.<name>(args...): every library call releases the GIL inside ctypes
// (the layer's call parks the thread should the interpreter end meanwhile).
template <typename... A>
py::object library(tesk::Name name, A&&... args) {
    return tesk::call(wtypes(name), std::forward<A>(args)...);
}

[[noreturn]] void not_open(py::handle self) {
    PyErr_SetNone(self.attr("DeviceIsNotOpen"_n).ptr());
    throw py::error_already_set();
}

// The nested exception classes: class name(base): [docstring]
py::object nested_exception(const char* name, py::handle base, const std::string& doc) {
    py::dict ns;
    ns["__module__"] = tesk::this_module().attr("__name__"_n);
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
        global("Callable"_n).ptr() == g_types.callable)
        return true;
    int ok = PyObject_IsInstance(callback.ptr(), global("Callable"_n).ptr());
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
        _PyType_Lookup(Py_TYPE(header.ptr()), "_type_"_n.ptr()) == g_types.header) {
        std::uint32_t caplen;
        std::memcpy(&caplen, at + g_types.caplen_at, sizeof caplen);
        return py::int_(caplen);
    }
    return py::getattr(py::getattr(header, "contents"_n), "caplen"_n);
}

// ctypes.string_at(pkt_pointer, caplen): the captured bytes, copied once.
py::object frame_bytes(py::handle pkt_pointer, py::handle caplen) {
    const unsigned char* at = nullptr;
    long long n = tesk::is_exact_int(caplen) ? PyLong_AsLongLong(caplen.ptr()) : -1;
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    if (n < 0 || n > INT_MAX || !pointer_value(pkt_pointer, at))
        return tesk::call_method(global("ctypes"_n), "string_at"_n, pkt_pointer, caplen);
    if (!at && n > 0) tesk::raise(PyExc_ValueError, "NULL pointer access");
    return steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(at), static_cast<Py_ssize_t>(n)));
}

// pcap_breakloop on the handle of `self`, unless its run has broken the
// library loop already or is between two of them (Ctrl-C's handlers
// running, after which run reads _runflag): the break would outlive the loop,
// and the next one would return for it at once.
void break_loop(py::handle self, py::handle handle) {
    auto loop = tesk::capture::loop_of(self);
    if (loop && !loop->claim_break()) return;
    library("pcap_breakloop"_n, handle);
}

// The frames a loop that goes on may still take: `limit` itself when it sets
// none, else what the frames handled so far leave of it; None when nothing is
// left, or when a subclass's own packet_handler took the frames uncounted.
py::object frames_left(py::handle limit, const tesk::capture::Loop& loop, bool counted) {
    if (!tesk::compare(limit, 0, Py_GT)) return py::reinterpret_borrow<py::object>(limit);
    if (!counted) return py::none();
    py::object left = steal(PyNumber_Subtract(limit.ptr(), py::int_(loop.frames()).ptr()));
    return tesk::compare(left, 0, Py_GT) ? left : py::none();
}

// For tests: the module's _watch_hook, unless None, is called with "listening"
// once run's interrupt watch listens, before its first library loop, and with
// "heard" on the watch's thread once a Ctrl-C it heard has been dealt with.
void watch_hook(const char* moment) {
    py::object hook = global("_watch_hook"_n);
    if (!hook.is_none()) tesk::call(hook, moment);
}

// run's library loop. Ctrl-C breaks it (the interrupt watch, or a frame's
// callback that raised KeyboardInterrupt) and its handlers run here: what
// they raise ends run; when they raise nothing the loop goes on. A loop ended
// by a stale break starts again: a run ends only by its limit, stop or Ctrl-C.
void capture(py::handle self, py::handle handle, py::handle limit, bool counted, tesk::capture::Loop& loop) {
    tesk::InterruptWatch watch([&] {
        if (loop.heard_interrupt()) library("pcap_breakloop"_n, handle);
        watch_hook("heard");
    });
    watch_hook("listening");
    py::object left = py::reinterpret_borrow<py::object>(limit);
    for (bool first = true;; first = false) {
        do {
            tesk::check_signals();
            // a stop() before the first loop has broken it already: that loop takes the break
            if (!first && (!truthy(self.attr("_runflag"_n)) || left.is_none())) return;
        } while (!loop.resume());
        py::object rc = library("pcap_loop"_n, handle, left, self.attr("_callback_wrapper"_n), py::none());
        auto ended = loop.returned(tesk::compare(rc, kBreak, Py_EQ));
        loop.raise_interrupt();
        if (ended == tesk::capture::Loop::Ended::done) return;
        // a stale break may land once the loop took frames: where run counts
        // them, it goes on for what the limit leaves, not the whole count again
        if (counted || ended == tesk::capture::Loop::Ended::interrupted) left = frames_left(limit, loop, counted);
    }
}

// The end of run(), as a finally block: the flags are cleared, the handle is
// closed when the with block was left meanwhile, and a waiting __exit__ is released.
void end_loop(py::handle self, py::handle handle, tesk::capture::Loop& loop) {
    tesk::capture::Loop::Done signal(loop);
    bool close = loop.decide();
    self.attr("_runflag"_n) = false;
    tesk::capture::forget_loop(self);
    if (close) library("pcap_close"_n, handle);
}

py::object init(Call& c) {
    py::object self = c.self();
    self.attr("_handle"_n) = py::none();
    self.attr("_name"_n) = tesk::call_method(c["device_name"], "encode"_n, "utf-8");
    self.attr("_src_mac"_n) = c["src_mac"];
    self.attr("_snap_length"_n) = c["snap_length"];
    self.attr("_promiscuous"_n) = c["promiscuous"];
    self.attr("_timeout"_n) = c["timeout"];
    self.attr("_err_buffer"_n) = tesk::call_method(global("ctypes"_n), "create_string_buffer"_n, wtypes("PCAP_ERRBUF_SIZE"_n));
    self.attr("_callback"_n) = py::none();
    self.attr("_callback_wrapper"_n) = tesk::call_method(self, "HANDLER_SIGNATURE"_n, self.attr("packet_handler"_n));
    self.attr("_runflag"_n) = false;
    tesk::capture::forget_loop(self);
    return py::none();
}

py::object enter(Call& c) {
    py::object self = c.self();
    if (tesk::assertions_enabled() && !self.attr("_handle"_n).is_none()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object handle = library("pcap_open_live"_n, self.attr("_name"_n), self.attr("_snap_length"_n), self.attr("_promiscuous"_n),
                                                 self.attr("_timeout"_n), self.attr("_err_buffer"_n));
    if (truthy(handle)) self.attr("_handle"_n) = handle;
    return self;
}

// Leaving the with block while a loop runs on the handle: the loop is stopped,
// and the handle is closed only once the library has left it.
py::object leave(Call& c) {
    py::object self = c.self();
    py::object handle = self.attr("_handle"_n);
    if (handle.is_none()) return py::none();
    self.attr("_handle"_n) = py::none();
    auto loop = tesk::capture::loop_of(self);
    if (!loop) {
        library("pcap_close"_n, handle);
        return py::none();
    }
    self.attr("_runflag"_n) = false;
    break_loop(self, handle);
    if (loop->hand_over_close()) {
        if (!loop->on_this_thread()) loop->wait_until_done();
        return py::none();
    }
    library("pcap_close"_n, handle);  // the loop had already returned
    return py::none();
}

py::object handle_frame(Call& c) {
    py::object self = c.self();
    py::object callback = py::getattr(self, "_callback"_n);
    if (!is_callable(callback)) {
        PyErr_SetNone(self.attr("CallbackIsNotCallable"_n).ptr());
        throw py::error_already_set();
    }
    py::object param = c[1], header = c[2];
    py::object pkt_data = frame_bytes(c[3], caplen_of(header));
    return tesk::call(callback, self, param, header, pkt_data);
}

// A frame's exceptions cannot leave the library's loop (ctypes reports them
// and the loop goes on), but Ctrl-C ends it: run raises it.
py::object packet_handler(Call& c) {
    auto loop = tesk::capture::loop_of(c.self());
    if (!loop || !loop->serving()) return handle_frame(c);
    tesk::capture::Loop::Frame frame(*loop);
    try {
        return handle_frame(c);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        loop->keep_interrupt(e);
        py::object handle = c.self().attr("_handle"_n);
        if (!handle.is_none()) break_loop(c.self(), handle);  // None: the with block was left, which broke it
        return py::none();
    }
}

py::object stop(Call& c) {
    py::object self = c.self();
    if (!truthy(self.attr("_runflag"_n))) return py::none();
    self.attr("_runflag"_n) = false;
    py::object handle = self.attr("_handle"_n);
    if (handle.is_none()) not_open(self);
    break_loop(self, handle);
    return py::none();
}

py::object run(Call& c) {
    py::object self = c.self();
    py::object handle = self.attr("_handle"_n);
    if (handle.is_none()) not_open(self);
    // A loop still in flight (even one that stop() has just asked to end)
    // owns the handle: a second one would share its ring with it.
    if (truthy(self.attr("_runflag"_n)) || tesk::capture::loop_of(self)) return py::none();
    self.attr("_runflag"_n) = true;
    self.attr("_callback"_n) = c["callback"];
    // frames are counted by this class's packet_handler, not by a subclass's
    bool counted = !c.overridden("packet_handler"_n);
    auto loop = tesk::capture::start_loop(self);
    try {
        library("pcap_setbuff"_n, handle, kDriverBufferSize);
        library("pcap_setuserbuffer"_n, handle, kUserBufferSize);
        capture(self, handle, c["limit"], counted, *loop);
    } catch (...) {
        end_loop(self, handle, *loop);
        throw;
    }
    end_loop(self, handle, *loop);
    return py::none();
}

py::object send(Call& c) {
    py::object self = c.self(), packet = c["packet_buffer"];
    py::object handle = self.attr("_handle"_n);
    if (handle.is_none()) not_open(self);
    py::int_ length(py::len(packet));
    py::object ctypes = global("ctypes"_n);
    py::object buf = tesk::call_method(ctypes, "create_string_buffer"_n, packet, length);
    py::object buf_send = tesk::call_method(ctypes, "cast"_n, buf, tesk::call_method(ctypes, "POINTER"_n, ctypes.attr("c_ubyte"_n)));
    library("pcap_sendpacket"_n, handle, buf_send, length);
    return py::none();
}

}  // namespace

TESK_MODULE(tavo_pcap, m) {
    tesk::Module mod(m);
    // from . import tavo_types as wtypes: a failed load fails this import with its own error
    m.attr("wtypes"_n) = py::module_::import("src.infrastructure.tavo_types");
    mod.import_as("ctypes", "ctypes");
    mod.from_import("collections.abc", {"Callable"});
    m.attr("_watch_hook"_n) = py::none();  // for tests: see watch_hook

    py::object ctypes = global("ctypes"_n);
    py::object ubyte_p = tesk::call_method(ctypes, "POINTER"_n, ctypes.attr("c_ubyte"_n));
    py::object header = wtypes("pcap_pkthdr"_n);
    g_types.callable = global("Callable"_n).release().ptr();
    g_types.pointer_meta = py::type::of(ubyte_p).release().ptr();
    g_types.header = header.inc_ref().ptr();
    g_types.caplen_at = header.attr("caplen"_n).attr("offset"_n).cast<Py_ssize_t>();
    tesk::Class cls("PcapHandlerTavo", py::tuple(),
                    tesk::class_doc({"A Class to access WinPcap interface functionality.",
                                     "Wrapping device opening / closing using the 'with' statement"}));
    cls.attr("HANDLER_SIGNATURE", tesk::call_method(ctypes, "CFUNCTYPE"_n, py::none(), ubyte_p,
                                                           tesk::call_method(ctypes, "POINTER"_n, header), ubyte_p));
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
