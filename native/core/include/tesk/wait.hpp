// Blocking waits that release the GIL, survive EINTR and still let Ctrl-C
// through: the wait runs in slices with the GIL released, and between slices
// the GIL is taken back to run Python's signal handlers.
#pragma once

#include <functional>
#include <memory>

namespace tesk {

// Seconds on the monotonic clock (time.monotonic()): deadlines are counted on
// it, so a change of the system time neither ends nor stretches a wait.
double monotonic();

// Runs Python's signal handlers now (call with the GIL held); raises
// (error_already_set) what a handler raises, e.g. KeyboardInterrupt. Long C++
// loops call it now and then, as the interpreter would between statements.
void check_signals();

// Waits until `fd` is readable, for at most `timeout` seconds (<= 0 or NaN:
// just polls once). Call with the GIL held. Returns true when readable, false
// on time-out; raises (error_already_set) when a signal handler raises, e.g.
// KeyboardInterrupt.
bool wait_readable(int fd, double timeout);

// For a call that waits inside a library's own loop, where check_signals()
// cannot run between slices: while it lives on the main thread, every SIGINT
// that reaches Python's handler runs `interrupt` with the GIL, on a helper
// thread; `interrupt` makes the library return, and the caller then runs
// check_signals(). It hears signals through Python's wakeup fd and passes
// every byte on to the fd set before it (asyncio's, say), which it puts back
// when it goes (unless other code has set another meanwhile, which stays).
// On any other thread it does nothing. Make and drop it with the GIL;
// `interrupt` is never called once its destructor has begun. `ending`, for
// tests, runs with the GIL as it ends: once its helper has stopped, before
// the bytes left in its pipe are passed on.
class InterruptWatch {
  public:
    explicit InterruptWatch(std::function<void()> interrupt, std::function<void()> ending = {});
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    struct State;

  private:
    std::unique_ptr<State> s_;
};

}  // namespace tesk
