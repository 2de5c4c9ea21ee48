// Releasing the GIL around C++ that touches no Python object.
//
// py::gil_scoped_release is not safe at interpreter exit: CPython 3.9 ends a
// thread that takes the GIL back during finalisation with pthread_exit, whose
// forced unwind cannot pass the guard's noexcept destructor, and the process
// aborts ("terminate called without an active exception"). ReleaseGil parks
// such a thread instead: it never runs Python again and the process exits
// around it. Every GIL-released region of the package uses this guard.
#pragma once

#include <Python.h>

namespace tesk {

// PyEval_RestoreThread(ts), or park the calling thread for good when the
// interpreter is finalising (or ends it while we wait for the GIL).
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

}  // namespace tesk
