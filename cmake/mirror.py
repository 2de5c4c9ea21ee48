"""python mirror.py <checkout> <tree>

Makes <tree> a copy of the package in <checkout> for the sanitizer build:
everything but the libraries (which that build puts into the tree), the
native sources, the build directories, the virtual environment and caches.

Only what differs is written, and each file at once (a whole new file renamed
over the old one), so that a test run working in the tree meanwhile sees each
file either as it was or as it is now; a file gone from the checkout goes from
the tree too.
"""
import filecmp
import os
import shutil
import sys
import tempfile

TOP_LEVEL = {".git", ".venv", "build", "build-asan", "native"}
CACHES = {"__pycache__", ".pytest_cache"}


def skipped(rel_dir, name):
    return name in CACHES or (rel_dir == "." and name in TOP_LEVEL)


def files(root):
    """The relative paths of the files (and symbolic links) under `root` that the mirror holds."""
    found = set()
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        links = [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]
        dirnames[:] = [d for d in dirnames if d not in links and not skipped(rel, d)]
        for name in filenames + links:
            if not skipped(rel, name) and not name.endswith(".so"):
                found.add(os.path.normpath(os.path.join(rel, name)))
    return found


def same(a, b):
    if os.path.islink(a) or os.path.islink(b):
        return os.path.islink(a) and os.path.islink(b) and os.readlink(a) == os.readlink(b)
    return (os.path.isfile(b) and os.stat(a).st_mode == os.stat(b).st_mode
            and filecmp.cmp(a, b, shallow=False))


def put(a, b):
    if os.path.isdir(b) and not os.path.islink(b):
        shutil.rmtree(b)
    os.makedirs(os.path.dirname(b), exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(b), prefix=".mirror-")
    os.close(fd)
    try:
        if os.path.islink(a):
            os.unlink(tmp)
            os.symlink(os.readlink(a), tmp)
        else:
            shutil.copy2(a, tmp)
        os.replace(tmp, b)
    except BaseException:
        if os.path.lexists(tmp):
            os.unlink(tmp)
        raise


def main(checkout, tree):
    wanted = files(checkout)
    gone = files(tree) - wanted if os.path.isdir(tree) else set()
    for rel in sorted(gone):
        os.unlink(os.path.join(tree, rel))
    written = 0
    for rel in sorted(wanted):
        a, b = os.path.join(checkout, rel), os.path.join(tree, rel)
        if not os.path.lexists(b) or not same(a, b):
            put(a, b)
            written += 1
    print("mirror %s: %d files written, %d removed" % (tree, written, len(gone)))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.split("\n\n")[0])
    main(*sys.argv[1:])
