// Releasing the GIL around C++ that touches no Python object, and surviving
// the end of the interpreter.
//
// py::gil_scoped_release is not safe at interpreter exit: CPython 3.9 ends a
// thread that takes the GIL back during finalisation with pthread_exit, whose
// forced unwind cannot pass the guard's noexcept destructor, and the process
// aborts ("terminate called without an active exception"). ReleaseGil parks
// such a thread instead: it never runs Python again and the process exits
// around it. Every GIL-released region of the package uses this guard.
#pragma once

#include <Python.h>

#include <cxxabi.h>

namespace tesk {

// The interpreter is going away: the calling thread must not touch it again.
// It holds no GIL, so parking it costs nothing; exit() ends the process around it.
[[noreturn]] void park() noexcept;

// PyEval_RestoreThread(ts), or park the calling thread for good when CPython
// ends it because another thread is finalising the interpreter.
void restore_thread(PyThreadState* ts) noexcept;

class ReleaseGil {
  public:
    ReleaseGil() noexcept : ts_(PyEval_SaveThread()) {}
    ~ReleaseGil() { restore_thread(ts_); }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

  private:
    PyThreadState* ts_;
};

// call(), a Python call that may give the GIL up and take it back (a ctypes
// call, a user callback, a put that waits). If CPython ends the thread while
// it takes the GIL back during finalisation, the thread parks here rather
// than unwinding through frames that must not see it. tesk::call,
// call_method and call_args (pyutil.hpp) run their calls through it; the
// function type's call entry parks a thread that any other call lets through.
// (The forced unwind carries no object; the sanitizer would call the catch a
// null reference.)
template <typename F>
__attribute__((no_sanitize("undefined"))) auto or_park(F&& call) -> decltype(call()) {
    try {
        return call();
    } catch (abi::__forced_unwind&) {
        park();
    }
}

}  // namespace tesk
