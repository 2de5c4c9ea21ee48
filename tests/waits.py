"""Whether a thread of this process is blocked in a wait on an fd, read from
its current system call, so a test acts once a wait has begun."""
import platform
import threading

# The system calls of a blocking wait on an fd (poll, select, epoll), by processor.
WAIT_CALLS = {"x86_64": {"7", "23", "232", "270", "271", "281", "441"}, "aarch64": {"22", "72", "73", "441"}}


def waits(thread=None):
    """Whether `thread` (a threading.Thread, by default the main thread) is blocked in a wait on an fd."""
    thread = thread or threading.main_thread()
    with open("/proc/self/task/%d/syscall" % thread.native_id, encoding="ascii") as f:
        return f.read().split(" ", 1)[0] in WAIT_CALLS.get(platform.machine(), ())
