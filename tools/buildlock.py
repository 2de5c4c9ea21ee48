"""The lock of a checkout's build, build/setup.lock: scripts/setup holds it
while it sets up and builds. A test that builds, or that lists the built
libraries, takes it too, so that runs side by side in one checkout never see
half a build, nor the stale library another run's test puts in place for a
moment."""
import contextlib
import fcntl
import pathlib


def path(tree):
    """The lock of the checkout whose build made `tree` (the checkout itself,
    or the sanitizer build's mirror of it), or None where there is none."""
    for d in (tree, *tree.parents):
        lock = d / "build" / "setup.lock"
        if lock.exists():
            return lock
    return None


@contextlib.contextmanager
def held(tree, shared=False):
    """Holds the lock of `tree`'s build for the block: shared, to read the
    build; else alone, to change it."""
    lock = path(pathlib.Path(tree).resolve())
    if lock is None:
        yield
        return
    with open(lock, "a") as f:
        fcntl.flock(f, fcntl.LOCK_SH if shared else fcntl.LOCK_EX)
        yield
