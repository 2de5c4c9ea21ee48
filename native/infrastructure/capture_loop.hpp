// The capture loop of a handler as seen from the other side of the with
// block: who closes the handle when the block is left while the library's
// loop still runs on it, and how the leaving thread waits for that.
#pragma once

#include "tesk/pyutil.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tesk::capture {

class Loop {
  public:
    Loop();
    bool on_this_thread() const;

    // Leaving side, with the GIL, after the loop was asked to break: true when
    // the loop will close the handle itself (it has not returned yet).
    bool hand_over_close();
    // Blocks, with the GIL released, until the loop has returned and closed
    // the handle; signals still run (Ctrl-C ends the wait, the loop still closes).
    void wait_until_done();

    // Loop side, with the GIL, once the library's loop has returned: whether
    // the handle was handed over to be closed.
    bool decide();
    // Releases the waiters when it goes out of scope, whatever happened.
    class Done {
      public:
        explicit Done(Loop& l) : loop_(l) {}
        ~Done();
        Done(const Done&) = delete;
        Done& operator=(const Done&) = delete;

      private:
        Loop& loop_;
    };

  private:
    unsigned long owner_;
    std::mutex m_;
    std::condition_variable cv_;
    bool decided_ = false, close_ = false, done_ = false;
};

// The loop in flight on the handler `self`, or null.
std::shared_ptr<Loop> loop_of(py::handle self);
// Publishes a new loop on `self`, owned by the calling thread.
std::shared_ptr<Loop> start_loop(py::handle self);
// No loop in flight on `self`.
void forget_loop(py::handle self);

}  // namespace tesk::capture
