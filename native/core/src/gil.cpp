#include "tesk/gil.hpp"

#include <unistd.h>

namespace tesk {

void park() noexcept {
    for (;;) ::pause();
}

// CPython itself ends any thread but the finalising one that takes the GIL
// back during finalisation; the finalising thread (a __del__ or a weakref
// callback run at exit) carries on, so it must not be parked here.
void restore_thread(PyThreadState* ts) noexcept {
    try {
        PyEval_RestoreThread(ts);
    } catch (...) {
        // Finalisation began while we waited for the GIL and CPython called
        // pthread_exit: stop the unwind here, before it reaches a noexcept frame.
        // The forced unwind is all that can leave this C function; it carries
        // no C++ object, so it is caught with `...` rather than bound to an
        // abi::__forced_unwind reference (a null reference to a sanitizer).
        park();
    }
}

}  // namespace tesk
