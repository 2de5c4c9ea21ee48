// Blocking waits that release the GIL, survive EINTR and still let Ctrl-C
// through: the wait runs in slices with the GIL released, and between slices
// the GIL is taken back to run Python's signal handlers.
#pragma once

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

}  // namespace tesk
