// src.zeltaremote: the client of a remote device service over RPyC.
#include "zeltaremote_answer.hpp"
#include "zeltaremote_impl.hpp"

#include "tesk/module.hpp"
#include "tesk/pyclass.hpp"

#include <string>
#include <utility>

namespace py = pybind11;
using tesk::Body;
using tesk::Call;
using tesk::Sig;
using tesk::global;

namespace {

// Holds the root object of the connection, not the connection itself. It is read at each call, so
// calls made after connect() use the new one.
py::object conn(const Call& c) { return c.self().attr("conn"_n); }

// conn.<member>(*args, **kwargs), the member looked up anew. The call waits
// on the connection's socket with the GIL given up, so it parks the thread
// should the interpreter end meanwhile.
py::object call_member(const Call& c, py::handle member, py::handle args, py::handle kwargs) {
    py::object fn = conn(c).attr(member);
    // Absent or empty keywords become null, which PyObject_Call accepts as no keywords; control
    // passes an empty handle for this reason.
    PyObject* kw = kwargs && PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
    return tesk::steal(tesk::or_park([&] { return PyObject_Call(fn.ptr(), args.ptr(), kw); }));
}

// Forwards with the caller's positional and keyword arguments.
Body forwarding(const char* member) {
    py::handle name = tesk::Name(member).handle();  // interned for good: the method keeps it
    // The arguments hold only what the signature did not bind, so self is not sent to the service.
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
    // In seconds: how long a synchronous request waits for its answer before it fails.
    d["sync_request_timeout"] = 600;
    return d;
}

// conn is replaced only when both the connection and its root are had.
void open_connection(py::handle self) {
    py::object connection =
        tesk::call(tesk::global("rpyc_connect"_n), tesk::kw("host"_n, self.attr("host"_n)),
                   tesk::kw("port"_n, self.attr("port"_n)), tesk::kw("config"_n, settings()));
    // Fetching the root can fail after the connection was made. Since conn is assigned afterwards,
    // a failed connect() leaves the earlier one in use.
    py::object root = connection.attr("root"_n);
    self.attr("conn"_n) = root;
}

// Both types are checked before an attribute is set or the network is touched. Constructing the
// object connects, so a host that cannot be reached raises from the constructor.
py::object init(Call& c) {
    py::object self = c.self(), host = c["host"], port = c["port"];
    tesk::require_exact(host, &PyUnicode_Type, "host");
    tesk::require_exact(port, &PyLong_Type, "port");
    self.attr("host"_n) = host;
    self.attr("port"_n) = port;
    open_connection(self);
    return py::none();
}

// The pattern is captured as a bare pointer, so it must be a string literal or live as long as the
// class. Host "box" and port 9904 give "<Zelta Device [box:9904]>".
Body text_form(const char* pattern) {
    return [pattern](Call& c) { return py::str(pattern).format(c.self().attr("host"_n), c.self().attr("port"_n)); };
}

// The member is looked up on the calling thread, so a failing lookup still raises here. The call
// runs on a thread of its own: the caller does not wait for an answer, and an error of the call
// does not reach it.
py::object restart_service(Call& c) {
    py::object member = conn(c).attr("restart_service"_n);
    tesk::call_method(tesk::call_method(global("threading"_n), "Thread"_n, tesk::kw("target"_n, member)), "start"_n);
    return py::none();
}

// Counts as a query when the keyword name is "query" or any positional argument equals it,
// whatever its position: idelay(3, "query") qualifies. The search uses Python's ==, which can
// itself raise for some arguments, hence the check for a negative result.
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
    // isinstance also consults __class__, so a remote proxy of a dict can pass as one, where a
    // check of the C type would not see it. Dictionaries are returned as they are; another answer
    // to a query becomes progress text.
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
    // Must come before the comparisons below, which require a str object.
    tesk::require_exact(name, &PyUnicode_Type, "name");
    // These two names send their value as JSON text: [0.5, 1] goes out as the string "[0.5, 1]". A
    // value json cannot encode raises before the service is called.
    if (PyUnicode_CompareWithASCIIString(name.ptr(), "IIR_FILTER_COE") == 0 || PyUnicode_CompareWithASCIIString(name.ptr(), "IIR") == 0)
        value = tesk::call_method(global("json"_n), "dumps"_n, value);
    return name_value_call(c, "write"_n, std::move(value));
}

// Differs from write in that the value goes out unchanged for every name.
py::object dcwrite(Call& c) {
    tesk::require_exact(c["name"], &PyUnicode_Type, "name");
    return name_value_call(c, "dcwrite"_n, c["value"]);
}

py::object run(Call& c) {
    const py::dict& kwargs = c.kwargs();  // the call's own copy: the caller's mapping stays as it was
    py::object jt = tesk::get(kwargs, "jt_settings"_n);
    // The settings are rebuilt as an OrderedDict, a new mapping whose values are still the
    // caller's objects. When they are missing or None the keywords stay untouched. The const
    // reference does not prevent the assignment, as py::dict is only a handle to the dictionary.
    if (!jt.is_none()) kwargs["jt_settings"_n] = tesk::call(global("OrderedDict"_n), jt);
    return call_member(c, "run"_n, c.args(), kwargs);
}

// pickle.UnpicklingError as the module binds it now (a new reference), or
// null with the error of its lookup.
PyObject* unpickling_error() noexcept {
    // The function is noexcept, so a failed lookup cannot leave as a C++ exception; restore makes
    // it the pending Python error and null reports it.
    try {
        return py::getattr(global("pickle"_n), "UnpicklingError"_n).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

py::object load_answer(py::handle data) {
    tesk::Buffer bytes(data);  // held while the decoder reads it
    // The error class is passed as a function, so it is looked up when the decoder calls for it
    // and not on every answer.
    return tesk::steal(remote::load_answer(bytes.data(), bytes.size(), unpickling_error));
}

// Only the positional values are pickled, each on its own: adcwrite("x", a, b) sends "x",
// dumps(a), dumps(b). The name and the keywords go out as they are.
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
        // The macro takes over the new reference, so bytes must not be released here. If a later
        // dumps fails, the tuple frees the slots already filled.
        PyTuple_SET_ITEM(args.ptr(), i + 1, bytes);
    }
    py::object data = call_member(c, "adcwrite"_n, args, c.kwargs());
    // None is an answer without data and is returned directly; anything else must offer a buffer
    // for the decoder.
    return data.is_none() ? py::none() : load_answer(data);
}

// Members that need no treatment of arguments or answer; each becomes a plain forwarding method in
// the loop below.
const char* const kRest[] = {"readback", "read", "waveform", "adcread", "adcrun", "dcread"};

void init_module(py::module_& m) {
    tesk::Module mod(m);
    // The names bound here are the ones the methods fetch through global, so renaming a binding
    // means changing those lookups too.
    mod.import_as("pickle", "pickle");
    mod.import_as("threading", "threading");
    // from .rpyc6 import connect as rpyc_connect
    std::string package = m.attr("__name__"_n).cast<std::string>();
    // The sibling package is derived from the module's own name: "src.zeltaremote" gives
    // "src.rpyc6". A name without a dot has no parent package and is refused, as Python does for a
    // relative import.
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
                                       "array handed to numpy. adcwrite answers are decoded by the client, never",
                                       "run: None, bool, int, float, complex, str, bytes, bytearray, tuple, list,",
                                       "dict, set, frozenset, range, slice, OrderedDict, and numpy arrays, scalars",
                                       "and dtypes of bool, integer, float and complex items, each checked against",
                                       "the answer's own bytes; anything else raises pickle.UnpicklingError."}));
    zelta.attr("raw_mode", py::str("raw_mode"));
    zelta.attr("avg_mode", py::str("avg_mode"));
    zelta.attr("demodulation_mode", py::str("demodulation_mode"));
    // The default port is stated again in __defaults__ further down, and the two must agree.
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
    // Fetched from the service at each access, so the result is the remote object and not a local
    // import.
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
    // Each method gets its own copy; with a shared dictionary, editing the annotations of one
    // would change all three.
    for (const char* method : {"write", "adcwrite", "dcwrite"})
        cls.attr(method).attr("__annotations__"_n) = tesk::call_method(str_name, "copy"_n);

    // Inherits everything from ZeltaRemote and changes only the printed form.
    tesk::Class driver("RemoteDriver", py::make_tuple(cls), "");
    driver.def(Sig("__repr__", {"self"}), "", text_form("<Remote Device [{}:{}]>"));
    driver.create();

    // Repeats the class's mode strings as module attributes, taken from the class so the two
    // cannot differ at import.
    for (const char* mode : {"raw_mode", "avg_mode", "demodulation_mode"}) mod.attr(mode, cls.attr(mode));
}

}  // namespace

TESK_MODULE(zeltaremote, m) { init_module(m); }
