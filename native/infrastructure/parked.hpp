// Python calls that may give the GIL up and take it back: a ctypes call (the
// library's capture loop, whose frame callbacks take the GIL again), a user
// callback, a put that waits. When the interpreter is finalising, CPython ends
// a daemon thread that comes back with pthread_exit; that unwind would reach
// frames that must not see it (and end the process). The thread is parked
// here instead, holding no GIL, as tesk::ReleaseGil parks its own threads.
#pragma once

#include "tesk/pyutil.hpp"

#include <cxxabi.h>
#include <unistd.h>

namespace tesk::infra {

// The new reference `call()` returns, or the thread parks for good when it
// was ended during the call.
template <typename F>
PyObject* or_park(F call) {
    try {
        return call();
    } catch (abi::__forced_unwind&) {
        for (;;) ::pause();
    }
}

inline py::object checked(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// fn(*args)
template <typename... A>
py::object call_or_park(py::handle fn, A&&... args) {
    py::tuple t = py::make_tuple(std::forward<A>(args)...);
    return checked(or_park([&] { return PyObject_Call(fn.ptr(), t.ptr(), nullptr); }));
}

}  // namespace tesk::infra
