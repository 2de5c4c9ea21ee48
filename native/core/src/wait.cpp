#include "tesk/wait.hpp"

#include "tesk/gil.hpp"

#include <pybind11/pybind11.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cmath>

namespace tesk {
namespace py = pybind11;

namespace {
constexpr double kSlice = 0.1;  // seconds between signal checks

double mono() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool wait_for(int fd, short events, double timeout) {
    if (!(timeout > 0)) timeout = 0;  // NaN and negatives: poll once
    const double end = mono() + timeout;
    for (;;) {
        double left = end - mono();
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
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (mono() >= end) return false;
    }
}
}  // namespace

double wall_time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool wait_readable(int fd, double timeout) { return wait_for(fd, POLLIN, timeout); }
bool wait_writable(int fd, double timeout) { return wait_for(fd, POLLOUT, timeout); }

}  // namespace tesk
