// The progress text of a delay query, the one answer the remote client
// reworks besides adcwrite's (zeltaremote_answer.hpp).
#pragma once

#include <pybind11/pybind11.h>

namespace remote {
namespace py = pybind11;

// " 50% [=====...>_____...]" for a completed fraction, with the arithmetic and
// number formatting of the answer's own Python type.
py::object progress_text(py::handle fraction);

}  // namespace remote
