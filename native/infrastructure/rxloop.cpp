#include "rxloop.hpp"

#include "pyhelp.hpp"

#include "tesk/wait.hpp"
#include "tesk/gil.hpp"

#include <cerrno>
#include <cmath>

namespace tesk::rx {

namespace {

constexpr std::size_t kChunk = 32;  // packets per read in a batch

const char* const kTimeout = "recvByType timeout: {}s";

double seconds(py::handle timeout) {
    double t = PyFloat_AsDouble(timeout.ptr());
    if (t == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_TypeError, "'>' not supported between instances of 'float' and '" + type_name(timeout) + "'");
    }
    return t;
}

void log_to(py::handle self, const char* level, const std::string& text) { log(self.attr("logger"), level, text); }

// One non-blocking read, or a wait of up to `timeout` and a read. Returns the
// number of packets read; 0 after a spurious wake-up; -1 when the wait ran out.
int read_or_wait(wire::Reader& r, py::handle sock, std::size_t max, double timeout) {
    int fd = sock.attr("fileno")().cast<int>();
    auto read = [&]() {
        int n;
        if (fd < 0) {
            n = -EBADF;
        } else {
            tesk::ReleaseGil nogil;
            n = r.read(fd, max);
        }
        if (n < 0) {
            errno = -n;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        return n;
    };
    int n = read();
    if (n > 0) return n;
    if (!wait_readable(fd, timeout)) return -1;
    return read();
}

}  // namespace

py::object recv_one(py::handle self, py::handle sock, py::object timeout, Source& src) {
    wire::Reader r(1);
    const double start = wall_time();
    const double t = seconds(timeout);
    for (;;) {
        int n = wall_time() - start > t ? -1 : read_or_wait(r, sock, 1, t);
        if (n < 0) {
            log_to(self, "warning", format(kTimeout, timeout));
            return py::none();
        }
        if (n == 0) continue;
        Verdict v = src.judge(r, 0);
        if (v.kind == Verdict::Dropped) {
            if (v.debug) log_to(self, "debug", v.debug);
        } else if (v.kind == Verdict::WrongKind) {
            log_to(self, "debug", "The received packet has a wrong packet type, continue");
        } else {
            log_to(self, "debug", "The given type packet is captured");
            return infra::to_bytes(v.payload);
        }
    }
}

py::object recv_batch(py::handle self, py::handle sock, std::size_t want, py::object batch_size, py::object timeout,
                      Source& src) {
    wire::Reader r(want < kChunk ? want : kChunk);
    py::list got;
    std::size_t count = 0;
    double start = wall_time();
    const double t = seconds(timeout);
    while (count < want) {
        int n = wall_time() - start > t ? -1 : read_or_wait(r, sock, want - count, t);
        if (n < 0) {
            log_to(self, "warning", format(kTimeout, timeout));
            break;
        }
        for (int i = 0; i < n; ++i) {
            Verdict v = src.judge(r, static_cast<std::size_t>(i));
            if (v.kind == Verdict::Dropped && v.debug) log_to(self, "debug", v.debug);
            if (v.kind != Verdict::Match) continue;
            got.append(infra::to_bytes(v.payload));
            ++count;
            start = wall_time();  // the deadline restarts after every accepted packet
        }
    }
    if (count != want)
        log_to(self, "warning", format("{} pkts should be captured, but only {} captured", batch_size, count));
    return py::make_tuple(got, count);
}

std::size_t batch_count(py::handle type_len, py::handle batch_size) {
    PyObject* n = PyNumber_Index(type_len.ptr());
    if (!n) {
        PyErr_Clear();
        raise(PyExc_TypeError, "cannot convert '" + type_name(type_len) + "' object to bytes");
    }
    int negative = PyObject_RichCompareBool(n, py::int_(0).ptr(), Py_LT);
    Py_DECREF(n);
    if (negative < 0) throw py::error_already_set();
    if (negative) raise(PyExc_ValueError, "negative count");
    PyObject* b = PyNumber_Index(batch_size.ptr());
    if (!b) {
        PyErr_Clear();
        raise(PyExc_TypeError, "can't multiply sequence by non-int of type '" + type_name(batch_size) + "'");
    }
    Py_ssize_t size = PyNumber_AsSsize_t(b, PyExc_OverflowError);
    Py_DECREF(b);
    if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
    // a batch needs room for at least one packet
    if (size < 1) raise(PyExc_ValueError, format("batch_size must be at least 1, got {}", batch_size));
    return static_cast<std::size_t>(size);
}

long long expected_length(py::handle type_len) {
    PyObject* n = PyNumber_Index(type_len.ptr());
    if (n) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
        Py_DECREF(n);
        if (overflow || v < 0) return -1;
        return v;
    }
    PyErr_Clear();
    if (PyFloat_Check(type_len.ptr())) {
        double d = PyFloat_AS_DOUBLE(type_len.ptr());
        if (d >= 0 && d <= static_cast<double>(wire::kReadSize) && std::floor(d) == d) return static_cast<long long>(d);
    }
    return -1;
}

}  // namespace tesk::rx
