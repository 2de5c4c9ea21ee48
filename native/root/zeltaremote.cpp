// src.zeltaremote: the client of a remote device service over RPyC.
#include "zeltaremote_impl.hpp"

#include "tesk/module.hpp"
#include "tesk/pyclass.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;
using tesk::Body;
using tesk::Call;
using tesk::Sig;
using tesk::global;

namespace {

py::object conn(const Call& c) { return c.self().attr("conn"_n); }

// conn.<member>(*args, **kwargs), the member looked up anew. The call waits
// on the connection's socket with the GIL given up, so it parks the thread
// should the interpreter end meanwhile.
py::object call_member(const Call& c, py::handle member, py::handle args, py::handle kwargs) {
    py::object fn = conn(c).attr(member);
    PyObject* kw = kwargs && PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
    return tesk::steal(tesk::or_park([&] { return PyObject_Call(fn.ptr(), args.ptr(), kw); }));
}

// Forwards with the caller's positional and keyword arguments.
Body forwarding(const char* member) {
    py::handle name = tesk::Name(member).handle();  // interned for good: the method keeps it
    return [name](Call& c) { return call_member(c, name, c.args(), c.kwargs()); };
}

// A service control: the answer is dropped.
Body control(const char* member) {
    py::handle name = tesk::Name(member).handle();
    return [name](Call& c) {
        call_member(c, name, py::tuple(), py::handle());
        return py::none();
    };
}

// The connection options, a new dictionary each time: the service reads
// jt_settings and arrays through the client's references and takes values by
// pickle, so these are the peer's contract.
py::dict settings() {
    py::dict d;
    d["allow_public_attrs"] = true;
    d["allow_pickle"] = true;
    d["sync_request_timeout"] = 600;
    return d;
}

// conn is replaced only when both the connection and its root are had.
void open_connection(py::handle self) {
    py::object connection =
        tesk::call(tesk::global("rpyc_connect"_n), tesk::kw("host"_n, self.attr("host"_n)),
                   tesk::kw("port"_n, self.attr("port"_n)), tesk::kw("config"_n, settings()));
    py::object root = connection.attr("root"_n);
    self.attr("conn"_n) = root;
}

py::object init(Call& c) {
    py::object self = c.self(), host = c["host"], port = c["port"];
    tesk::require_exact(host, &PyUnicode_Type, "host");
    tesk::require_exact(port, &PyLong_Type, "port");
    self.attr("host"_n) = host;
    self.attr("port"_n) = port;
    open_connection(self);
    return py::none();
}

Body text_form(const char* pattern) {
    return [pattern](Call& c) { return py::str(pattern).format(c.self().attr("host"_n), c.self().attr("port"_n)); };
}

py::object restart_service(Call& c) {
    py::object member = conn(c).attr("restart_service"_n);
    tesk::call_method(tesk::call_method(global("threading"_n), "Thread"_n, tesk::kw("target"_n, member)), "start"_n);
    return py::none();
}

bool is_query(const Call& c) {
    py::handle query = "query"_n;
    if (tesk::equals(tesk::get(c.kwargs(), "name"_n), query)) return true;
    int found = PySequence_Contains(c.args().ptr(), query.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object idelay(Call& c) {
    py::object ret = call_member(c, "idelay"_n, c.args(), c.kwargs());
    if (!is_query(c)) return ret;
    int is_dict = PyObject_IsInstance(ret.ptr(), reinterpret_cast<PyObject*>(&PyDict_Type));
    if (is_dict < 0) throw py::error_already_set();
    return is_dict ? ret : remote::progress_text(ret);
}

// write and dcwrite: name and value go first by position, however they came.
py::object name_value_call(Call& c, py::handle member, py::object value) {
    return call_member(c, member, py::make_tuple(c["name"], std::move(value)), c.kwargs());
}

py::object write_value(Call& c) {
    py::object name = c["name"], value = c["value"];
    tesk::require_exact(name, &PyUnicode_Type, "name");
    if (PyUnicode_CompareWithASCIIString(name.ptr(), "IIR_FILTER_COE") == 0 || PyUnicode_CompareWithASCIIString(name.ptr(), "IIR") == 0)
        value = tesk::call_method(global("json"_n), "dumps"_n, value);
    return name_value_call(c, "write"_n, std::move(value));
}

py::object dcwrite(Call& c) {
    tesk::require_exact(c["name"], &PyUnicode_Type, "name");
    return name_value_call(c, "dcwrite"_n, c["value"]);
}

py::object run(Call& c) {
    const py::dict& kwargs = c.kwargs();  // the call's own copy: the caller's mapping stays as it was
    py::object jt = tesk::get(kwargs, "jt_settings"_n);
    if (!jt.is_none()) kwargs["jt_settings"_n] = tesk::call(global("OrderedDict"_n), jt);
    return call_member(c, "run"_n, c.args(), kwargs);
}

// The answer's pickle, loaded through the allow-list unpickler.
py::object load_answer(py::handle data) {
    PyObject* loaded = PyImport_GetModule("io"_n.ptr());  // io comes up with the interpreter
    py::object io_module = loaded ? py::reinterpret_steal<py::object>(loaded) : py::module_::import("io");
    py::object reader = tesk::call(global("_AnswerUnpickler"_n), tesk::call_method(io_module, "BytesIO"_n, data));
    return tesk::call_method(reader, "load"_n);
}

py::object adcwrite(Call& c) {
    py::object name = c["name"];
    tesk::require_exact(name, &PyUnicode_Type, "name");
    py::object dumps = global("pickle"_n).attr("dumps"_n);
    const py::tuple& values = c.args();
    py::tuple args(values.size() + 1);
    args[0] = name;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* bytes = PyObject_CallOneArg(dumps.ptr(), PyTuple_GET_ITEM(values.ptr(), i));
        if (!bytes) throw py::error_already_set();
        PyTuple_SET_ITEM(args.ptr(), i + 1, bytes);
    }
    py::object data = call_member(c, "adcwrite"_n, args, c.kwargs());
    return data.is_none() ? py::none() : load_answer(data);
}

// A pickle's module or global name as text; nothing for one that is no str
// or has no strict UTF-8 (no allowed name is among them).
std::optional<std::string_view> text_of(py::handle name) {
    return PyUnicode_Check(name.ptr()) ? tesk::strict_utf8(name) : std::nullopt;
}

py::object unpickling_error() { return global("pickle"_n).attr("UnpicklingError"_n); }

// Every refusal of an answer is the loader's own error.
[[noreturn]] void refuse(const std::string& why) { tesk::raise(unpickling_error().ptr(), why); }

// Unpickler.find_class, for allow-listed globals only: nothing else is
// imported or called.
py::object find_class(Call& c) {
    py::object module = c["module"], name = c["name"];
    std::optional<std::string_view> m = text_of(module), n = text_of(name);
    if (!m || !n || !remote::allowed_global(*m, *n))
        refuse(tesk::format("global '{}.{}' is forbidden", module, name));
    // super().find_class(module, name): the base is pickle's Unpickler
    py::handle base = reinterpret_cast<PyObject*>(reinterpret_cast<PyTypeObject*>(c.owner().ptr())->tp_base);
    py::object found = tesk::call(base.attr("find_class"_n), c.self(), module, name);
    // ndarray(shape, "O", buffer) reads the buffer as object pointers, so an
    // answer never gets the class to call: it gets a token that only
    // _reconstruct takes, which is where numpy's own pickles use it.
    if (*n == "ndarray") return tesk::call(global("_ArrayClass"_n));
    if (*n != "_reconstruct") return found;
    return tesk::make_function(Sig("_reconstruct", {"cls", "shape", "typecode"}), "", [found](Call& r) {
        py::object cls = r["cls"];
        if (Py_TYPE(cls.ptr()) != reinterpret_cast<PyTypeObject*>(global("_ArrayClass"_n).ptr()))
            refuse("numpy _reconstruct refused: its class is not ndarray");
        return tesk::call(found, py::module_::import("numpy").attr("ndarray"_n), r["shape"], r["typecode"]);
    });
}

// numpy's dtype.__setstate__ trusts the state it is given (its flags, field
// offsets, the tuple's length): a forged one makes raw bytes read as object
// pointers, or crashes at once. So an answer's dtype is held back at REDUCE
// as a pending placeholder and made at its BUILD by numpy's own constructor,
// only when numpy gives that dtype exactly this state; no state is ever set
// on a dtype already made. Everything else loads as pickle's own code does.

py::object numpy_dtype() {  // numpy.dtype, or nothing while numpy is not loaded
    PyObject* np = PyImport_GetModule("numpy"_n.ptr());
    if (!np) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return tesk::steal(np).attr("dtype"_n);
}

[[noreturn]] void refuse_dtype(const std::string& why) {
    refuse("numpy dtype refused: " + why);
}

// The dtype numpy makes for dtype(*args) with this state, refused unless the
// dtype's own state is exactly the given one.
py::object dtype_from_state(py::handle dtype, py::handle args, py::handle state) {
    try {
        if (!PyTuple_CheckExact(state.ptr()) || (PyTuple_GET_SIZE(state.ptr()) != 8 && PyTuple_GET_SIZE(state.ptr()) != 9))
            refuse_dtype("its state is no tuple of 8 or 9 items");
        py::tuple st = py::reinterpret_borrow<py::tuple>(state);
        py::object base = tesk::steal(PyObject_Call(dtype.ptr(), args.ptr(), nullptr));
        std::vector<py::object> made;
        if (!st[3].is_none()) {  // fields: names, then {name: (dtype, offset[, title])}
            py::list formats, offsets, titles;
            py::object fields = st[4];
            for (py::handle name : st[3]) {
                py::tuple field = py::reinterpret_borrow<py::tuple>(tesk::steal(PySequence_Tuple(fields[name].ptr())));
                formats.append(field[0]);
                offsets.append(field[1]);
                titles.append(field.size() > 2 ? py::object(field[2]) : py::none());
            }
            py::dict spec;
            spec["names"] = py::list(st[3]);
            spec["formats"] = formats;
            spec["offsets"] = offsets;
            spec["titles"] = titles;
            spec["itemsize"] = st[5];
            for (bool align : {false, true}) {  // packed or aligned: the one numpy can make that way
                try {
                    made.push_back(tesk::call(dtype, spec, tesk::kw("align"_n, py::bool_(align))));
                } catch (py::error_already_set&) {
                    if (align && made.empty()) throw;
                }
            }
        } else if (!st[2].is_none()) {  // a subarray: (dtype, shape)
            made.push_back(tesk::call(dtype, st[2]));
        } else {
            made.push_back(tesk::call_method(base, "newbyteorder"_n, st[1]));
            if (st.size() == 9) {  // datetime units: (unit, count, ...)
                py::tuple unit = py::reinterpret_borrow<py::tuple>(tesk::steal(PySequence_Tuple(st[8][py::int_(1)].ptr())));
                py::object text = py::str("{}[{}{}]").format(py::reinterpret_borrow<py::tuple>(args)[0], unit[1], tesk::call_method(unit[0], "decode"_n));
                made.push_back(tesk::call_method(tesk::call(dtype, text), "newbyteorder"_n, st[1]));
            }
        }
        for (const py::object& d : made) {
            py::tuple own = py::reinterpret_borrow<py::tuple>(tesk::call_method(d, "__reduce__"_n));
            if (tesk::equals(own[1], args) && tesk::equals(own[2], state)) return d;
        }
    } catch (py::error_already_set& e) {
        if (e.matches(unpickling_error())) throw;
        refuse_dtype(tesk::format("{}", e.value()));
    }
    refuse_dtype("its state is not the one numpy gives it");
}

// pickle's REDUCE, dtypes held back
py::object load_reduce(Call& c, py::handle original) {
    py::object self = c.self();
    py::list stack = self.attr("stack"_n);
    py::object dtype = numpy_dtype();
    Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
    if (dtype && n >= 2 && PyList_GET_ITEM(stack.ptr(), n - 2) == dtype.ptr()) {
        py::object args = stack.attr("pop"_n)();
        if (!PyTuple_CheckExact(args.ptr())) refuse_dtype("its arguments are no tuple");
        py::object pending = tesk::call(global("_PendingDtype"_n));
        pending.attr("args"_n) = args;
        stack[n - 2] = pending;
        return py::none();
    }
    return tesk::call(original, self);
}

// pickle's BUILD; a pending dtype is made here, in the stack and the memo
py::object load_build(Call& c, py::handle original) {
    py::object self = c.self();
    py::list stack = self.attr("stack"_n);
    Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
    py::object dtype = numpy_dtype();
    if (n >= 2 && dtype) {
        py::object inst = stack[n - 2];
        if (Py_TYPE(inst.ptr()) == reinterpret_cast<PyTypeObject*>(global("_PendingDtype"_n).ptr())) {
            py::object made = dtype_from_state(dtype, inst.attr("args"_n), stack.attr("pop"_n)());
            stack[n - 2] = made;
            py::dict memo = self.attr("memo"_n);
            for (auto item : py::list(memo.attr("items"_n)())) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                if (PyTuple_GET_ITEM(kv.ptr(), 1) == inst.ptr()) memo[kv[0]] = made;
            }
            return py::none();
        }
        int made = PyObject_IsInstance(inst.ptr(), dtype.ptr());
        if (made < 0) throw py::error_already_set();
        if (made) refuse_dtype("a state for a dtype already made");
    }
    return tesk::call(original, self);
}

const char* const kRest[] = {"readback", "read", "waveform", "adcread", "adcrun", "dcread"};

void init_module(py::module_& m) {
    tesk::Module mod(m);
    mod.import_as("pickle", "pickle");
    mod.import_as("threading", "threading");
    // from .rpyc6 import connect as rpyc_connect
    std::string package = m.attr("__name__"_n).cast<std::string>();
    std::size_t dot = package.rfind('.');
    if (dot == std::string::npos) tesk::raise(PyExc_ImportError, "attempted relative import with no known parent package");
    package = package.substr(0, dot) + ".rpyc6";
    mod.attr("rpyc_connect", tesk::import_name(package.c_str(), "connect"));
    mod.import_as("json", "json");
    mod.from_import("collections", {"OrderedDict"});

    tesk::Class zelta("ZeltaRemote", py::tuple(),
                      tesk::class_doc({"Client of a remote device service over RPyC, for a trusted network only: the",
                                       "connection lets the service read and call public attributes of the objects",
                                       "passed to it and have them pickled, and RPyC itself unpickles a service's",
                                       "array handed to numpy. adcwrite answers are loaded only through an",
                                       "allow-list of value, container and numpy types; a pickle naming any other",
                                       "global raises pickle.UnpicklingError."}));
    zelta.attr("raw_mode", py::str("raw_mode"));
    zelta.attr("avg_mode", py::str("avg_mode"));
    zelta.attr("demodulation_mode", py::str("demodulation_mode"));
    zelta.def(Sig("__init__", {"self", "host", {"port", py::int_(9904)}}), "", init);
    zelta.def(Sig("connect", {"self"}), "", [](Call& c) {
        open_connection(c.self());
        return py::none();
    });
    zelta.def(Sig("__repr__", {"self"}), "", text_form("<Zelta Device [{}:{}]>"));
    zelta.def(Sig("restart_service", {"self"}), "", restart_service);
    zelta.def(Sig("poweroff", {"self"}), "", control("poweroff"));
    zelta.def(Sig("reboot", {"self"}), "", control("reboot"));
    zelta.def(Sig("idelay", {"self"}).star().starstar(), "", idelay);
    zelta.def(Sig("write", {"self", "name", "value"}).starstar(), "", write_value);
    zelta.def(Sig("run", {"self"}).star().starstar(), "", run);
    zelta.def(Sig("adcwrite", {"self", "name"}).star().starstar(), "", adcwrite);
    zelta.def(Sig("dcwrite", {"self", "name", "value"}).starstar(), "", dcwrite);
    for (const char* member : kRest) zelta.def(Sig(member, {"self"}).star().starstar(), "", forwarding(member));
    zelta.property("numpy", [](Call& c) { return conn(c).attr("numpy"_n); });
    zelta.property("waveforms", [](Call& c) { return conn(c).attr("waveforms"_n); });
    py::object cls = zelta.create();

    py::dict str_name;
    str_name["name"] = "str";
    py::dict init_annotations;
    init_annotations["host"] = "str";
    init_annotations["port"] = "int";
    cls.attr("__init__"_n).attr("__annotations__"_n) = init_annotations;
    cls.attr("__init__"_n).attr("__defaults__"_n) = py::make_tuple(9904);
    for (const char* method : {"write", "adcwrite", "dcwrite"})
        cls.attr(method).attr("__annotations__"_n) = tesk::call_method(str_name, "copy"_n);

    tesk::Class driver("RemoteDriver", py::make_tuple(cls), "");
    driver.def(Sig("__repr__", {"self"}), "", text_form("<Remote Device [{}:{}]>"));
    driver.create();

    for (const char* mode : {"raw_mode", "avg_mode", "demodulation_mode"}) mod.attr(mode, cls.attr(mode));

    tesk::Class("_PendingDtype", py::tuple(), "").create();
    tesk::Class("_ArrayClass", py::tuple(), "").create();
    // pickle's own Unpickler in Python, whose opcodes a subclass can take over
    py::object base = global("pickle"_n).attr("_Unpickler"_n);
    py::dict dispatch = tesk::call_method(base.attr("dispatch"_n), "copy"_n);
    for (auto [opcode, load] : {std::pair<char, py::object (*)(Call&, py::handle)>{'R', load_reduce}, {'b', load_build}}) {
        py::int_ key(static_cast<unsigned char>(opcode));
        py::handle original = py::object(dispatch[key]).release();  // kept for good, as the method is
        dispatch[key] = tesk::make_function(Sig(opcode == 'R' ? "load_reduce" : "load_build", {"self"}), "",
                                            [load, original](Call& c) { return load(c, original); },
                                            "_AnswerUnpickler.load", m.attr("__name__"_n));
    }
    tesk::Class unpickler("_AnswerUnpickler", py::make_tuple(base), "");
    unpickler.def(Sig("find_class", {"self", "module", "name"}), "", find_class);
    unpickler.attr("dispatch", dispatch);
    unpickler.create();
}

}  // namespace

TESK_MODULE(zeltaremote, m) { init_module(m); }
