// Python-facing helpers shared by every module: module globals looked up at
// call time, exact-type checks, Python-style errors and texts, logging,
// assertions that vanish under `python -O`, and docstring layout.
#pragma once

#include "tesk/buffer.hpp"  // Buffer, the one buffer-protocol view

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace tesk {
namespace py = pybind11;

// ---- module globals -------------------------------------------------------
// Each extension module has its own copy of this layer, so "this module" is
// per library. Module::Module (pyclass.hpp) records it at init.
void set_this_module(py::handle module);
py::handle this_module();
// A name bound in this module's namespace, looked up now (as Python code
// would), so a script that replaces the attribute is seen on the next call.
// Raises NameError when the name is gone.
py::object global(const char* name);

// `import <dotted>` returning the leaf module.
py::object import(const char* dotted);
// `from <dotted> import <name>`, run now: the attribute, else the submodule,
// else ImportError "cannot import name ..." as Python words it.
py::object import_name(const char* dotted, const char* name);

// ---- types ----------------------------------------------------------------
inline bool is_exact(py::handle o, PyTypeObject* t) { return Py_TYPE(o.ptr()) == t; }
inline bool is_exact_int(py::handle o) { return Py_TYPE(o.ptr()) == &PyLong_Type; }
inline bool is_exact_bytes(py::handle o) { return Py_TYPE(o.ptr()) == &PyBytes_Type; }
inline bool is_exact_str(py::handle o) { return Py_TYPE(o.ptr()) == &PyUnicode_Type; }
inline bool is_exact_list(py::handle o) { return Py_TYPE(o.ptr()) == &PyList_Type; }
// The short type name Python shows in messages ("bool", "NoneType").
std::string type_name(py::handle o);
// TypeError "Argument 'name' has incorrect type (expected int, got bool)"
// unless `o` is exactly of type `t` (no subclass, no None).
void require_exact(py::handle o, PyTypeObject* t, const char* argname);

// d.get(key, default)
py::object get(const py::dict& d, const char* key, py::object def = py::none());

// Python's truth test (`if o:`), raising what __bool__/__len__ raise.
bool truthy(py::handle o);

// ---- errors ---------------------------------------------------------------
[[noreturn]] void raise(PyObject* exc_type, const std::string& msg);
// exc_type(*args): for exceptions that carry several arguments.
[[noreturn]] void raise_args(PyObject* exc_type, py::tuple args);
// exc_type(inner): an exception whose one argument is another exception.
[[noreturn]] void raise_wrapping(PyObject* exc_type, PyObject* inner_type, const std::string& inner_msg);

// ---- assertions -------------------------------------------------------------
// False under `python -O`: host assertions are skipped there.
bool assertions_enabled();

// ---- text ------------------------------------------------------------------
// str(o), as Python prints it (3, 0.5, 2.0).
std::string str(py::handle o);
// "{}".format(...) with Python's formatting of each argument.
template <typename... A>
std::string format(const char* pattern, A&&... args) {
    return py::str(pattern).attr("format")(std::forward<A>(args)...).template cast<std::string>();
}

// ---- logging ---------------------------------------------------------------
// logger.<level>(msg); call with the GIL held.
void log(py::handle logger, const char* level, const std::string& msg);
// getLogger of src.infrastructure.TeskLogHandlers, bound in this module as
// `getLogger` when the module imported it, else looked up in that module.
py::object get_logger_pair(py::object name, py::object log_level);

// ---- docstrings --------------------------------------------------------------
// A docstring laid out as the Python source would hold it: it begins with a
// line break, each line indented to the body (0 module, 4 class, 8 method),
// empty lines left empty, and it ends with a line break and that indentation.
std::string doc(int indent, std::initializer_list<const char*> lines);
inline std::string module_doc(std::initializer_list<const char*> l) { return doc(0, l); }
inline std::string class_doc(std::initializer_list<const char*> l) { return doc(4, l); }
inline std::string method_doc(std::initializer_list<const char*> l) { return doc(8, l); }

}  // namespace tesk
