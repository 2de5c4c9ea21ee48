// The parts of the remote client that are not plain forwarding: which globals
// an answer's pickle may name, the progress text of a delay query, and the
// lookups and calls of the forwarding path without making names each call.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace remote {
namespace py = pybind11;

// Whether an answer's pickle may name module.name: the built-in value and
// container types, OrderedDict, and numpy's array, dtype and scalar
// reconstruction (under numpy 1's and numpy 2's module names).
bool allowed_global(std::string_view module, std::string_view name);

// " 50% [=====...>_____...]" for a completed fraction, with the arithmetic and
// number formatting of the answer's own Python type.
py::object progress_text(py::handle fraction);

// An interned name made once and never released (no destructor runs after
// the interpreter has gone), for lookups that skip making the text each call.
py::handle name_of(const char* text);
// getattr(o, name)
py::object attr(py::handle o, py::handle name);
// tesk::global for a name made by name_of: the module's binding of the moment.
py::object global_named(py::handle name);
// fn(arg)
py::object call_one(py::handle fn, py::handle arg);

}  // namespace remote
