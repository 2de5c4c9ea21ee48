// The parts of the remote client that are not plain forwarding: which globals
// an answer's pickle may name, and the progress text of a delay query.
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

}  // namespace remote
