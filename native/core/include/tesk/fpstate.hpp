// Floating-point exceptions of C++ array passes, under numpy's error state.
//
// The rule every pass that stands in for numpy arithmetic follows: run the
// pass watching the exceptions it raises; when it raised one that numpy's
// errstate does not ignore, discard its result and run the numpy (or Python)
// path instead, which then warns, raises or calls as numpy is told to. A pass
// that raised nothing numpy would report keeps its result.
#pragma once

#include "tesk/gil.hpp"

#include <pybind11/pybind11.h>

#include <cfenv>

namespace tesk {
namespace py = pybind11;

// numpy's four error categories.
enum FpFlag : int { kFpDivide = 1, kFpOver = 2, kFpUnder = 4, kFpInvalid = 8 };

// Watches the calling thread's floating-point exceptions from construction:
// raised() gives the FpFlag bits raised since. The caller's own exception
// flags are put back when the watch ends. Plain C++: use it without the GIL.
class FpWatch {
  public:
    FpWatch() noexcept;
    ~FpWatch();
    FpWatch(const FpWatch&) = delete;
    FpWatch& operator=(const FpWatch&) = delete;
    int raised() const noexcept;

  private:
#if defined(__SSE__) && (defined(__x86_64__) || defined(_M_X64))
    unsigned saved_;  // MXCSR
#else
    std::fexcept_t saved_;
#endif
};

// Runs `work`, C++ that touches no Python object, under an FpWatch and,
// when `release` (a long pass: below some size releasing the GIL costs more
// than it frees), without the GIL; returns the FpFlag bits it raised.
template <typename F>
int run_watched(bool release, F&& work) {
    auto watched = [&] {
        FpWatch watch;
        work();
        return watch.raised();
    };
    if (!release) return watched();
    ReleaseGil nogil;
    return watched();
}

// True when numpy's errstate (np.geterr() now) reports one of `flags`, i.e.
// does not "ignore" it. No flags: false, and numpy is not asked.
bool numpy_reports(py::handle np, int flags);

}  // namespace tesk
