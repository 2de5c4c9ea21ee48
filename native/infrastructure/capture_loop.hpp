// The capture loop of a handler as seen from the other side of the with
// block: who closes the handle when the block is left while the library's
// loop still runs on it, and how the leaving thread waits for that; and as
// seen from Ctrl-C: when a break reaches a library loop, and the interrupt a
// frame's callback raised.
#pragma once

#include "tesk/pyutil.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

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

    // All of the following with the GIL.
    // The one gate of every pcap_breakloop: whether to call it now. Only while
    // a library loop of the run takes it (in one, or before the first, which
    // always runs; not between two), and only once per loop, since a second
    // break would outlive the loop that takes the first. So run knows whether
    // a loop was broken by its own break.
    bool claim_break() {
        if (phase_ == Phase::between || broken_) return false;
        broken_ = true;
        return true;
    }
    // The interrupt watch heard Ctrl-C: whether to break the library loop now.
    bool heard_interrupt() {
        interrupted_ = true;
        return phase_ == Phase::in_library && claim_break();
    }
    // Run side: the library loop may start, unless Ctrl-C was heard since the
    // last loop returned (its handlers run first).
    bool resume();
    // How a library loop ended, as run sees it.
    enum class Ended {
        done,         // by its count, by a break of its own (stop, leaving the block), or by an error
        interrupted,  // Ctrl-C was heard meanwhile: its handlers run, then run may go on
        // by a break that no gate claimed for it: one that reached a loop
        // already returning by its count, which libpcap keeps for the next
        // loop; run starts that loop again, for what its limit leaves
        stale,
    };
    // Run side: the library loop returned; `by_break` when it said a break
    // ended it (PCAP_ERROR_BREAK, after which libpcap holds no break).
    Ended returned(bool by_break);

    // packet_handler called by the library loop, on the loop's thread (not a
    // call from a frame's callback): Frame counts it while it is handled.
    bool serving() const { return phase_ == Phase::in_library && depth_ == 0 && on_this_thread(); }
    class Frame {
      public:
        explicit Frame(Loop& l) : loop_(l) {
            ++loop_.depth_;
            ++loop_.frames_;
        }
        ~Frame() { --loop_.depth_; }
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;

      private:
        Loop& loop_;
    };
    long long frames() const { return frames_; }
    // A frame's callback raised KeyboardInterrupt: run raises the first one
    // once the library has returned.
    void keep_interrupt(const py::error_already_set& e) {
        if (!interrupt_) interrupt_ = e;
    }
    void raise_interrupt();

  private:
    unsigned long owner_;
    std::mutex m_;
    std::condition_variable cv_;
    bool decided_ = false, close_ = false, done_ = false;
    // Where run is: before its first library loop, in one, or between two.
    enum class Phase { starting, in_library, between } phase_ = Phase::starting;
    bool broken_ = false, interrupted_ = false;
    int depth_ = 0;
    long long frames_ = 0;
    std::optional<py::error_already_set> interrupt_;
};

// The loop in flight on the handler `self`, or null.
std::shared_ptr<Loop> loop_of(py::handle self);
// Publishes a new loop on `self`, owned by the calling thread.
std::shared_ptr<Loop> start_loop(py::handle self);
// No loop in flight on `self`.
void forget_loop(py::handle self);

}  // namespace tesk::capture
