#include "rxloop.hpp"

#include "pyhelp.hpp"

#include "tesk/wait.hpp"
#include "tesk/gil.hpp"

#include <cerrno>
#include <climits>
#include <cmath>

namespace tesk::rx {

namespace {

constexpr std::size_t kChunk = 32;  // packets per read in a batch

const char* const kTimeout = "recvByType timeout: {}s";

// The time-out in seconds. What cannot be compared with a float fails as
// `elapsed > timeout` fails; NaN fails as the readiness wait (select) refuses it.
double seconds(py::handle timeout) {
    double t = PyFloat_AsDouble(timeout.ptr());
    if (t == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, "'>' not supported between instances of 'float' and '" + type_name(timeout) + "'");
    }
    if (std::isnan(t)) raise(PyExc_ValueError, "Invalid value NaN (not a number)");
    return t;
}

// o.__index__(), or a null object when `o` has none: only that TypeError is
// cleared, so MemoryError or KeyboardInterrupt raised inside it propagate.
py::object index_or_null(py::handle o) {
    PyObject* n = PyNumber_Index(o.ptr());
    if (n) return py::reinterpret_steal<py::object>(n);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

void log_to(py::handle self, Name level, const std::string& text) { log(py::getattr(self, "logger"_n), level, text); }

// The debug lines come once per packet: skip the call when it would do nothing.
void debug_to(py::handle self, const char* text) {
    py::object logger = py::getattr(self, "logger"_n);
    if (infra::debug_may_log(logger)) log(logger, "debug"_n, text);
}

// The descriptor of a socket-like object, with the errors select gives for a
// fileno() that is no C int. A closed socket (-1) fails as a read of it would.
int fd_of(py::handle sock) {
    py::object n = call_method(sock, "fileno"_n);
    if (!PyLong_Check(n.ptr())) raise(PyExc_TypeError, "fileno() returned a non-integer");
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v > INT_MAX || v < INT_MIN) raise(PyExc_OverflowError, "Python int too large to convert to C int");
    return static_cast<int>(v);
}

// The wait of one call: `timeout` seconds from its start on the monotonic
// clock, restarted by the batch after each accepted packet. Every pass waits
// only for what is left, so packets that are not taken never extend it.
class Deadline {
  public:
    explicit Deadline(double timeout) : timeout_(timeout) { restart(); }
    void restart() { start_ = monotonic(); }
    // Seconds left, or a negative number once the elapsed time is strictly
    // greater than the time-out.
    double left() const {
        double elapsed = monotonic() - start_;
        return elapsed > timeout_ ? -1.0 : timeout_ - elapsed;
    }

  private:
    double timeout_, start_ = 0;
};

// One non-blocking read of up to `max` packets, else a wait of up to what is
// left and a read. Returns the number of packets read (0 after a spurious
// wake-up) or -1 when the time is up. Signals are checked after every read,
// so a flood that never lets the loop wait cannot hold Ctrl-C back.
int read_or_wait(wire::Reader& r, py::handle sock, std::size_t max, const Deadline& deadline) {
    const double left = deadline.left();
    if (left < 0) return -1;
    const int fd = fd_of(sock);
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
        check_signals();
        return n;
    };
    int n = read();
    if (n > 0) return n;
    if (!wait_readable(fd, left)) return -1;
    return read();
}

}  // namespace

py::object recv_one(py::handle self, py::handle sock, py::object timeout, Source& src) {
    wire::Reader r(1);
    const Deadline deadline(seconds(timeout));
    for (;;) {
        int n = read_or_wait(r, sock, 1, deadline);
        if (n < 0) {
            log_to(self, "warning"_n, format(kTimeout, timeout));
            return py::none();
        }
        if (n == 0) continue;
        Verdict v = src.judge(r, 0);
        if (v.kind == Verdict::Dropped) {
            if (v.debug) debug_to(self, v.debug);
        } else if (v.kind == Verdict::WrongKind) {
            debug_to(self, "The received packet has a wrong packet type, continue");
        } else {
            debug_to(self, "The given type packet is captured");
            return infra::to_bytes(v.payload);
        }
    }
}

py::object recv_batch(py::handle self, py::handle sock, std::size_t want, py::object batch_size, py::object timeout,
                      Source& src) {
    wire::Reader r(want < kChunk ? want : kChunk);
    py::list got;
    std::size_t count = 0;
    Deadline deadline(seconds(timeout));
    while (count < want) {
        int n = read_or_wait(r, sock, want - count, deadline);
        if (n < 0) {
            log_to(self, "warning"_n, format(kTimeout, timeout));
            break;
        }
        for (int i = 0; i < n; ++i) {
            Verdict v = src.judge(r, static_cast<std::size_t>(i));
            if (v.kind == Verdict::Dropped && v.debug) debug_to(self, v.debug);
            if (v.kind != Verdict::Match) continue;
            got.append(infra::to_bytes(v.payload));
            ++count;
            deadline.restart();  // the deadline restarts after every accepted packet
        }
    }
    if (count != want)
        log_to(self, "warning"_n, format("{} pkts should be captured, but only {} captured", batch_size, count));
    return py::make_tuple(got, count);
}

std::size_t batch_count(py::handle type_len, py::handle batch_size) {
    py::object n = index_or_null(type_len);
    if (!n) raise(PyExc_TypeError, "cannot convert '" + type_name(type_len) + "' object to bytes");
    int negative = PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    if (negative) raise(PyExc_ValueError, "negative count");
    py::object b = index_or_null(batch_size);
    if (!b) raise(PyExc_TypeError, "can't multiply sequence by non-int of type '" + type_name(batch_size) + "'");
    Py_ssize_t size = PyNumber_AsSsize_t(b.ptr(), PyExc_OverflowError);
    if (size == -1 && PyErr_Occurred()) throw py::error_already_set();
    // a batch needs room for at least one packet
    if (size < 1) raise(PyExc_ValueError, format("batch_size must be at least 1, got {}", batch_size));
    return static_cast<std::size_t>(size);
}

long long expected_length(py::handle type_len) {
    if (py::object n = index_or_null(type_len)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
        if (overflow || v < 0) return -1;
        return v;
    }
    if (PyFloat_Check(type_len.ptr())) {
        double d = PyFloat_AS_DOUBLE(type_len.ptr());
        if (d >= 0 && d <= static_cast<double>(wire::kReadSize) && std::floor(d) == d) return static_cast<long long>(d);
    }
    return -1;
}

}  // namespace tesk::rx
