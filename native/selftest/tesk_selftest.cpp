// Exercises the shared layer from Python: byte codecs, the class technique,
// argument binding, exact-type checks, call-time globals and GIL-free waits.
#include "tesk/buffer.hpp"
#include "tesk/bytes.hpp"
#include "tesk/module.hpp"
#include "tesk/pyclass.hpp"
#include "tesk/wait.hpp"
#include "../root/zeltaremote_answer.hpp"

#include <csignal>
#include <cstring>

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;

TESK_MODULE(tesk_selftest, m) {
    tesk::Module mod(m, tesk::module_doc({"selftest module"}));
    mod.from_import("os.path", {"join"});
    mod.from_import("collections", {"OrderedDict"});

    mod.def(Sig("get_le", {"data", "off", "width"}), "", [](Call& c) {
        tesk::Buffer b(c["data"]);
        return py::int_(tesk::bytes::View(b.data(), b.size()).le(c["off"].cast<std::size_t>(), c["width"].cast<std::size_t>()));
    });
    mod.def(Sig("le_present", {"data", "off", "width"}), "", [](Call& c) {
        tesk::Buffer b(c["data"]);
        return py::int_(
            tesk::bytes::View(b.data(), b.size()).le_present(c["off"].cast<std::size_t>(), c["width"].cast<std::size_t>()));
    });
    mod.def(Sig("put", {"buf", "off", "width", "value", {"order", py::str("little")}}), "", [](Call& c) {
        py::bytearray ba = c["buf"].cast<py::bytearray>();
        auto* p = reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(ba.ptr()));
        std::size_t n = static_cast<std::size_t>(PyByteArray_GET_SIZE(ba.ptr()));
        auto put = c["order"].cast<std::string>() == "big" ? tesk::bytes::put_be : tesk::bytes::put_le;
        put(p, n, c["off"].cast<std::size_t>(), c["width"].cast<std::size_t>(), c["value"].cast<std::uint64_t>());
        return py::none();
    });
    mod.def(Sig("fits", {"value", "width"}), "", [](Call& c) {
        const std::size_t width = c["width"].cast<std::size_t>();
        const long long v = c["value"].cast<long long>();
        return py::make_tuple(tesk::bytes::fits_signed(v, width),
                              v >= 0 && tesk::bytes::fits_unsigned(static_cast<std::uint64_t>(v), width));
    });
    mod.def(Sig("mac_to_text", {"mac"}), "", [](Call& c) {
        tesk::Buffer b(c["mac"]);
        return py::str(tesk::bytes::mac_to_text(b.data(), b.size()));
    });
    mod.def(Sig("mac_from_text", {"text"}), "", [](Call& c) -> py::object {
        auto mac = tesk::bytes::mac_from_text(c["text"].cast<std::string>());
        if (!mac) return py::none();
        return py::bytes(reinterpret_cast<const char*>(mac->data()), mac->size());
    });
    // Calls the module attribute `join` as it is bound now.
    mod.def(Sig("call_join", {"a", "b"}), "", [](Call& c) { return tesk::global("join"_n)(c["a"], c["b"]); });
    // The same through an interned name and a tuple-free call.
    mod.def(Sig("call_join_fast", {"a", "b"}), "", [](Call& c) { return tesk::call(tesk::global("join"_n), c["a"],
                                                                                   c["b"]); });
    // A name from one reused buffer: the same address carries other texts.
    mod.def(Sig("global_from_buffer", {"name"}), "", [](Call& c) {
        static char buffer[64];
        std::string name = tesk::utf8(c["name"]).substr(0, sizeof buffer - 1);
        std::memcpy(buffer, name.c_str(), name.size() + 1);
        return tesk::global(buffer);
    });
    // Names where pybind11 converts a C++ value: a call argument, a key test, a cast.
    mod.def(Sig("names_as_values", {"f", "d"}), "", [](Call& c) {
        return py::make_tuple(tesk::call(c["f"], "x"_n), py::reinterpret_borrow<py::dict>(c["d"]).contains("k"_n),
                              py::cast("y"_n));
    });
    mod.def(Sig("is_ordered", {"o"}), "", [](Call& c) { return py::bool_(tesk::is_instance(c["o"], "OrderedDict"_n)); });
    mod.def(Sig("equals", {"a", "b"}), "", [](Call& c) { return py::bool_(tesk::equals(c["a"], c["b"])); });
    mod.def(Sig("import_name", {"dotted", "name"}), "", [](Call& c) {
        return tesk::import_name(tesk::utf8(c["dotted"]).c_str(), tesk::utf8(c["name"]).c_str());
    });
    // A caller's text through the layer's std::string helpers and back.
    mod.def(Sig("complain", {"x"}), "", [](Call& c) -> py::object {
        tesk::raise(PyExc_ValueError, tesk::format("bad {!r}", c["x"]) + "; " + tesk::str(c["x"]));
    });
    mod.def(Sig("new_function"), "", [](Call&) {
        return tesk::make_function(Sig("lonely", {"x"}), "", [](Call& c) { return c["x"]; });
    });
    // A class that only its caller holds: class -> method -> owner class is a cycle.
    mod.def(Sig("make_class"), "", [](Call&) {
        tesk::Class k("Transient", py::tuple(), "");
        k.def(Sig("method", {"self"}), "", [](Call& c) { return c.self(); });
        py::object cls = k.create();
        py::delattr(tesk::this_module(), "Transient");
        return cls;
    });
    mod.def(Sig("wait_readable", {"fd", "timeout"}), "", [](Call& c) {
        return py::bool_(tesk::wait_readable(c["fd"].cast<int>(), c["timeout"].cast<double>()));
    });
    // body() while an interrupt watch lives; interrupt() for each Ctrl-C it
    // hears, ending() as it ends, after its helper's last read of the pipe.
    mod.def(Sig("interrupt_watch", {"body", {"ending", py::none()}, {"interrupt", py::none()}}), "", [](Call& c) {
        py::object ending = c["ending"], interrupt = c["interrupt"];
        auto call_if = [](const py::object& f) {
            if (!f.is_none()) tesk::call(f);
        };
        tesk::InterruptWatch watch([&] { call_if(interrupt); }, [&] { call_if(ending); });
        return tesk::call(c["body"]);
    });
    // The remote client's answer decoder on data, reached from a test with no
    // Python code, and so no signal check, on the way; refusals are ValueError.
    // With `work`, the answer comes with the steps of work it was charged.
    mod.def(Sig("load_answer", {"data", {"work", py::bool_(false)}}), "", [](Call& c) {
        tesk::Buffer bytes(c["data"]);
        std::uint64_t work = 0;
        remote::Instruments instruments;
        instruments.work = &work;
        py::object value = tesk::steal(remote::load_answer(bytes.data(), bytes.size(), [] {
            Py_INCREF(PyExc_ValueError);
            return PyExc_ValueError;
        }, instruments));
        return c["work"].cast<bool>() ? py::object(py::make_tuple(value, work)) : value;
    });
    // A signal handler that counts its runs and sends its signal again, so
    // that each look for signals runs it once more: it counts the looks made
    // inside a long step. Being C, it returns straight to the look, with no
    // Python code after the signal is sent to hear it at once. `look`, if
    // set, is called first, with nothing pending: Python code run at each look.
    struct Resending {
        int signum = 0;
        bool armed = false;
        std::uint64_t runs = 0;
        py::object look;
    };
    static Resending& resending = *new Resending;  // never destroyed: it may hold Python objects at exit
    mod.def(Sig("resend", {"signum", "frame"}), "", [](Call&) {
        ++resending.runs;
        if (resending.look && !resending.look.is_none()) tesk::call(resending.look);
        if (resending.armed) std::raise(resending.signum);
        return py::none();
    });
    // call() with `signum` pending and `resend` its handler: the runs of the
    // handler meanwhile, and what call() returned or raised.
    mod.def(Sig("count_looks", {"signum", "call", {"look", py::none()}}), "", [](Call& c) {
        resending = Resending{c["signum"].cast<int>(), true, 0, c["look"]};
        std::raise(resending.signum);
        PyObject* result = PyObject_CallNoArgs(c["call"].ptr());
        PyObject *type = nullptr, *error = nullptr, *trace = nullptr;
        if (!result) {
            PyErr_Fetch(&type, &error, &trace);
            PyErr_NormalizeException(&type, &error, &trace);
        }
        resending.armed = false;
        resending.look = py::none();
        Py_XDECREF(type);
        Py_XDECREF(trace);
        return py::make_tuple(resending.runs, tesk::steal(result ? result : error));
    });
    // f() from C++: through the layer's call, and through the C API alone,
    // which leaves only the function type's call entry to stop an unwind.
    mod.def(Sig("call", {"f"}), "", [](Call& c) { return tesk::call(c["f"]); });
    mod.def(Sig("call_raw", {"f"}), "", [](Call& c) {
        PyObject* f = c["f"].ptr();  // borrowed from the caller: nothing to release on the way out
        return tesk::steal(PyObject_CallNoArgs(f));
    });
    // get_logger_pair with `f` bound as this module's getLogger.
    mod.def(Sig("logger_pair", {"f"}), "", [](Call& c) {
        py::setattr(tesk::this_module(), "getLogger"_n, c["f"]);
        return tesk::get_logger_pair(py::str("x"), py::str("INFO"));
    });
    mod.def(Sig("format_with", {"f"}), "", [](Call& c) { return py::str(tesk::format("{}", c["f"])); });
    mod.def(Sig("call_with_keywords", {"f", "obj"}), "", [](Call& c) {
        py::object plain = tesk::call(c["f"], 1, tesk::kw("b"_n, 2));
        py::object method = tesk::call_method(c["obj"], "method"_n, 3, tesk::kw("c"_n, "x"), tesk::kw("d"_n, c["f"]));
        return py::make_tuple(plain, method);
    });
    mod.def(Sig("assertions"), "", [](Call&) { return py::bool_(tesk::assertions_enabled()); });
    mod.def(Sig("binds", {"a", {"b", py::int_(2)}}).star().kw_only({"k", {"j", py::none()}}).starstar(), "", [](Call& c) {
        return py::make_tuple(c["a"], c["b"], c.args(), c["k"], c["j"], c.kwargs());
    });
    mod.def(Sig("strict", {"a", {"b", py::int_(2)}}).kw_only({"k", {"j", py::none()}}), "", [](Call& c) {
        return py::make_tuple(c["a"], c["b"], c["k"], c["j"], c.args(), c.kwargs());
    });

    tesk::Class base("Base", py::tuple(), tesk::class_doc({"A base class."}));
    base.def(Sig("__init__", {"self", "x"}), tesk::method_doc({"init", "", ":param x: value"}), [](Call& c) {
        c.self().attr("x"_n) = c["x"];
        return py::none();
    });
    base.def(Sig("twice", {"self"}), "", [](Call& c) { return py::object(c.self().attr("x"_n)) * py::int_(2); });
    base.def(Sig("need_int", {"self", "n"}), "", [](Call& c) {
        tesk::require_exact(c["n"], &PyLong_Type, "n");
        return c["n"];
    });
    // twice() done in place when nothing overrides it, else called through Python
    base.def(Sig("via_sibling", {"self"}), "", [](Call& c) {
        if (c.overridden("twice"_n)) return py::make_tuple("called", tesk::call_method(c.self(), "twice"_n));
        return py::make_tuple("direct", py::object(c.self().attr("x"_n)) * py::int_(2));
    });
    base.def(Sig("recurse", {"self"}), "", [](Call& c) { return tesk::call_method(c.self(), "recurse"_n); });
    py::object Base = base.create();

    tesk::Class derived("Derived", py::make_tuple(Base), "");
    derived.def(Sig("__init__", {"self", "x", "y"}), "", [](Call& c) {
        c.super().attr("__init__"_n)(c["x"]);
        c.self().attr("_Derived__y"_n) = c["y"];
        return py::none();
    });
    derived.attr("KIND", py::str("derived"));
    derived.create();

    py::object abc = py::module_::import("abc");
    tesk::Class shape("Shape", py::tuple(), "", abc.attr("ABCMeta"_n));
    shape.def_abstract(Sig("area", {"self"}), "", [](Call&) { return py::none(); });
    shape.def_static(Sig("unit"), "", [](Call&) { return py::int_(1); });
    shape.def_classmethod(Sig("kind", {"cls"}), "", [](Call& c) { return c.self().attr("__name__"_n); });
    shape.create();

    tesk::Class hidden("_Hidden", py::tuple(), "");
    hidden.def_private(Sig("__secret", {"self"}), "", [](Call&) { return py::str("secret"); });
    hidden.def_private(Sig("__dunder__", {"self"}), "", [](Call&) { return py::none(); });
    hidden.def(Sig("reveal", {"self"}), "", [](Call& c) { return tesk::call_method(c.self(), "_Hidden__secret"_n); });
    hidden.create();
}
