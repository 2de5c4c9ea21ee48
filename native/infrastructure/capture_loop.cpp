/*
 * Lets the thread running a capture and a thread leaving the with block agree on who closes the
 * handle. Both reach the same Loop through a capsule stored on the Python handler. Under one
 * mutex, hand_over_close succeeds only if it comes before decide; the leaver then waits until Done
 * is destroyed. On the running side, resume and returned bracket each library loop and sort out
 * breaks and interrupts.
 */
#include "capture_loop.hpp"

#include "tesk/gil.hpp"
#include "tesk/wait.hpp"

#include <pythread.h>

#include <chrono>

namespace tesk::capture {

namespace {
// The private attribute a Python class would spell self.__loop.
constexpr Name kAttr = "_PcapHandlerTavo__loop"_n;
const char* const kCapsule = "tesk.capture.loop";
}  // namespace

Loop::Loop() : owner_(PyThread_get_thread_ident()) {}

bool Loop::on_this_thread() const { return owner_ == PyThread_get_thread_ident(); }

bool Loop::hand_over_close() {
    std::lock_guard<std::mutex> lk(m_);
    if (decided_) return false;
    close_ = true;
    return true;
}

bool Loop::decide() {
    std::lock_guard<std::mutex> lk(m_);
    decided_ = true;
    return close_;
}

Loop::Done::~Done() {
    {
        std::lock_guard<std::mutex> lk(loop_.m_);
        loop_.done_ = true;
    }
    loop_.cv_.notify_all();
}

bool Loop::resume() {
    if (interrupted_) {
        interrupted_ = false;
        return false;
    }
    phase_ = Phase::in_library;
    return true;
}

Loop::Ended Loop::returned(bool by_break) {
    bool stale = by_break && !broken_;
    phase_ = Phase::between;
    broken_ = false;
    bool heard = interrupted_;
    interrupted_ = false;
    // Ctrl-C heard in the library claims a break, so it never meets a stale one
    return heard ? Ended::interrupted : stale ? Ended::stale : Ended::done;
}

void Loop::raise_interrupt() {
    if (!interrupt_) return;
    py::error_already_set e = std::move(*interrupt_);
    interrupt_.reset();
    throw e;
}

void Loop::wait_until_done() {
    for (;;) {
        bool done;
        {
            // Declared before the lock so that the mutex is released before the GIL is taken back.
            // In the other order this thread could hold m_ while waiting for the GIL, and decide,
            // called with the GIL, would wait for m_.
            ReleaseGil unlocked;
            std::unique_lock<std::mutex> lk(m_);
            done = cv_.wait_for(lk, std::chrono::milliseconds(100), [this] { return done_; });
        }
        if (done) return;
        check_signals();
    }
}

std::shared_ptr<Loop> loop_of(py::handle self) {
    py::object held = py::getattr(self, kAttr, py::none());
    if (!PyCapsule_IsValid(held.ptr(), kCapsule)) return nullptr;
    return *static_cast<std::shared_ptr<Loop>*>(PyCapsule_GetPointer(held.ptr(), kCapsule));
}

std::shared_ptr<Loop> start_loop(py::handle self) {
    auto loop = std::make_shared<Loop>();
    // The capsule owns this heap copy, so forget_loop drops only the handler's share and a thread
    // still waiting keeps its Loop alive.
    auto* held = new std::shared_ptr<Loop>(loop);
    PyObject* cap = PyCapsule_New(held, kCapsule, [](PyObject* c) {
        delete static_cast<std::shared_ptr<Loop>*>(PyCapsule_GetPointer(c, kCapsule));
    });
    if (!cap) {
        delete held;
        throw py::error_already_set();
    }
    py::setattr(self, kAttr, py::reinterpret_steal<py::object>(cap));
    return loop;
}

void forget_loop(py::handle self) { py::setattr(self, kAttr, py::none()); }

}  // namespace tesk::capture
