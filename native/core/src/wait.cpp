#include "tesk/wait.hpp"

#include "tesk/gil.hpp"

#include <pybind11/pybind11.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cmath>

namespace tesk {
namespace py = pybind11;

double monotonic() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

namespace {
constexpr double kSlice = 0.1;  // seconds between signal checks

bool wait_for(int fd, short events, double timeout) {
    if (!(timeout > 0)) timeout = 0;  // NaN and negatives: poll once
    const double end = monotonic() + timeout;
    for (;;) {
        double left = end - monotonic();
        if (left < 0) left = 0;
        double slice = left < kSlice ? left : kSlice;
        int ms = static_cast<int>(std::ceil(slice * 1000.0));
        struct pollfd p{fd, events, 0};
        int rc, err;
        {
            tesk::ReleaseGil nogil;
            rc = ::poll(&p, 1, ms);
            err = errno;
        }
        if (rc > 0) return true;  // readable, or an error/hang-up the next read will report
        if (rc < 0 && err != EINTR) {
            errno = err;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        check_signals();
        if (monotonic() >= end) return false;
    }
}
}  // namespace

bool wait_readable(int fd, double timeout) { return wait_for(fd, POLLIN, timeout); }

}  // namespace tesk
