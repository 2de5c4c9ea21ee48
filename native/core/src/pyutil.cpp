#include "tesk/pyutil.hpp"

namespace tesk {

namespace {
// Strong reference kept for the life of the process: modules are never unloaded,
// and a static py::object would be released after the interpreter is gone.
PyObject* g_module = nullptr;
}  // namespace

void set_this_module(py::handle module) {
    Py_XINCREF(module.ptr());
    g_module = module.ptr();
}

py::handle this_module() { return g_module; }

py::object global(const char* name) {
    PyObject* dict = PyModule_GetDict(g_module);
    PyObject* v = PyDict_GetItemString(dict, name);  // borrowed
    if (v) return py::reinterpret_borrow<py::object>(v);
    // builtins next, as Python's name lookup does
    PyObject* b = PyEval_GetBuiltins();
    if (b && (v = PyDict_GetItemString(b, name))) return py::reinterpret_borrow<py::object>(v);
    raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
}

py::object import(const char* dotted) { return py::module_::import(dotted); }

py::object import_name(const char* dotted, const char* name) {
    py::object src = py::module_::import(dotted);
    if (py::hasattr(src, name)) return src.attr(name);
    try {
        return py::module_::import((std::string(dotted) + "." + name).c_str());
    } catch (py::error_already_set&) {
        raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + dotted + "'");
    }
}

py::object get(const py::dict& d, const char* key, py::object def) {
    PyObject* v = PyDict_GetItemString(d.ptr(), key);  // borrowed
    return v ? py::reinterpret_borrow<py::object>(v) : def;
}

bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

std::string type_name(py::handle o) { return Py_TYPE(o.ptr())->tp_name; }

void require_exact(py::handle o, PyTypeObject* t, const char* argname) {
    if (Py_TYPE(o.ptr()) == t) return;
    raise(PyExc_TypeError, std::string("Argument '") + argname + "' has incorrect type (expected " + t->tp_name +
                               ", got " + type_name(o) + ")");
}

void raise(PyObject* exc_type, const std::string& msg) {
    PyErr_SetString(exc_type, msg.c_str());
    throw py::error_already_set();
}

void raise_args(PyObject* exc_type, py::tuple args) {
    PyErr_SetObject(exc_type, args.ptr());
    throw py::error_already_set();
}

void raise_wrapping(PyObject* exc_type, PyObject* inner_type, const std::string& inner_msg) {
    py::object inner = py::reinterpret_borrow<py::object>(inner_type)(inner_msg);
    PyErr_SetObject(exc_type, inner.ptr());
    throw py::error_already_set();
}

bool assertions_enabled() {
    // sys.flags.optimize, read at call time
    py::object flags = py::module_::import("sys").attr("flags");
    return flags.attr("optimize").cast<long>() == 0;
}

std::string str(py::handle o) { return py::str(o).cast<std::string>(); }

void log(py::handle logger, const char* level, const std::string& msg) { logger.attr(level)(msg); }

py::object get_logger_pair(py::object name, py::object log_level) {
    PyObject* dict = PyModule_GetDict(g_module);
    PyObject* f = PyDict_GetItemString(dict, "getLogger");
    py::object fn = f ? py::reinterpret_borrow<py::object>(f)
                      : py::module_::import("src.infrastructure.TeskLogHandlers").attr("getLogger");
    return fn(py::arg("name") = name, py::arg("log_level") = log_level);
}

std::string doc(int indent, std::initializer_list<const char*> lines) {
    std::string pad(static_cast<std::size_t>(indent), ' ');
    std::string out = "\n";
    for (const char* l : lines) {
        if (*l) out += pad + l;
        out += "\n";
    }
    out += pad;
    return out;
}

}  // namespace tesk
