#include "tesk/gil.hpp"

#include <cxxabi.h>
#include <unistd.h>

namespace tesk {

namespace {
// The interpreter is going away: this thread must not touch it again. It
// holds no GIL, so parking it costs nothing; exit() ends the process around it.
[[noreturn]] void park() noexcept {
    for (;;) ::pause();
}
}  // namespace

void restore_thread(PyThreadState* ts) noexcept {
    if (_Py_IsFinalizing()) park();
    try {
        PyEval_RestoreThread(ts);
    } catch (abi::__forced_unwind&) {
        // Finalisation began while we waited for the GIL and CPython called
        // pthread_exit: stop the unwind here, before it reaches a noexcept frame.
        park();
    }
}

}  // namespace tesk
