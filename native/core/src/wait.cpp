#include "tesk/wait.hpp"

#include "tesk/gil.hpp"
#include "tesk/pyutil.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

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

[[noreturn]] void raise_errno(int err) {
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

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
        if (rc < 0 && err != EINTR) raise_errno(err);
        check_signals();
        if (monotonic() >= end) return false;
    }
}
}  // namespace

bool wait_readable(int fd, double timeout) { return wait_for(fd, POLLIN, timeout); }

struct InterruptWatch::State {
    std::function<void()> interrupt, ending;
    int rd = -1, wr = -1, quit = -1;  // the wakeup pipe; the helper's end
    int previous = -1;                // the wakeup fd set before
    bool closing = false;             // with the GIL
    std::thread helper;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        for (int fd : {rd, wr, quit})
            if (fd >= 0) ::close(fd);
    }
};

namespace {

// signal.set_wakeup_fd(fd): the fd it replaced.
int set_wakeup_fd(int fd) { return call(import_name("signal", "set_wakeup_fd"), fd).cast<int>(); }

// The previous wakeup fd back, unless someone has set another since ours.
void put_back(const InterruptWatch::State& s) {
    int now;
    std::optional<py::error_already_set> gone;
    try {
        now = set_wakeup_fd(s.previous);
    } catch (py::error_already_set& e) {
        // It is gone (closed meanwhile, say). Ours closes now: Python must not
        // keep writing to its number, which the next open may take.
        gone = std::move(e);
        now = set_wakeup_fd(-1);
    }
    if (now != s.wr) set_wakeup_fd(now);
    if (gone) throw std::move(*gone);
}

// What `f` raises goes to sys.unraisablehook: no caller is there to take it.
template <typename F>
void unraisable(F&& f) {
    try {
        f();
    } catch (...) {
        set_python_error();
        PyErr_WriteUnraisable(nullptr);
    }
}

// Empties the wakeup pipe and passes what it held on to the previous fd, as
// Python's handler would have written it there (best effort, as it does):
// whether SIGINT was among it. The pipe does not block, so no signal
// interrupts a read.
bool pass_on(const InterruptWatch::State& s) {
    bool sigint = false;
    unsigned char got[64];
    for (;;) {
        ssize_t n = ::read(s.rd, got, sizeof got);
        if (n <= 0) return sigint;
        if (s.previous >= 0) (void)!::write(s.previous, got, static_cast<size_t>(n));
        if (std::memchr(got, SIGINT, static_cast<size_t>(n))) sigint = true;
    }
}

// The helper: it blocks every signal, so its poll is never interrupted.
void watch(InterruptWatch::State* s) {
    for (;;) {
        struct pollfd p[2] = {{s->rd, POLLIN, 0}, {s->quit, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) return;
        bool sigint = pass_on(*s);
        if (p[1].revents) return;
        if (!sigint) continue;
        PyGILState_STATE g = PyGILState_Ensure();
        if (!s->closing) unraisable(s->interrupt);
        PyGILState_Release(g);
    }
}

}  // namespace

InterruptWatch::InterruptWatch(std::function<void()> interrupt, std::function<void()> ending) {
    if (!_PyOS_IsMainThread()) return;  // signal handlers run on the main thread only
    auto s = std::make_unique<State>();
    s->interrupt = std::move(interrupt);
    s->ending = std::move(ending);
    int p[2];
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) raise_errno(errno);
    s->rd = p[0];
    s->wr = p[1];
    s->quit = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->quit < 0) raise_errno(errno);
    s->previous = set_wakeup_fd(s->wr);
    // The helper takes no signal: they keep going to the thread that waits.
    sigset_t all, mask;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &mask);
    try {
        s->helper = std::thread(watch, s.get());
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        put_back(*s);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    s_ = std::move(s);
}

InterruptWatch::~InterruptWatch() {
    if (!s_) return;
    s_->closing = true;
    PyObject *type, *value, *trace;  // an error on its way out waits
    PyErr_Fetch(&type, &value, &trace);
    unraisable([this] { put_back(*s_); });
    const std::uint64_t one = 1;
    (void)!::write(s_->quit, &one, sizeof one);
    {
        ReleaseGil unlocked;  // the helper may be waiting for the GIL
        s_->helper.join();
    }
    if (s_->ending) unraisable(s_->ending);
    pass_on(*s_);  // what a signal on another thread wrote as put_back ran, after the helper's last read
    PyErr_Restore(type, value, trace);
}

}  // namespace tesk
