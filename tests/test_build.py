"""The build: it removes the libraries of modules it no longer makes, and the
sanitizer run imports only the instrumented libraries."""
import importlib
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from tools import buildlock

ROOT = pathlib.Path(__file__).resolve().parent.parent
CMAKE = pathlib.Path(sys.executable).parent / "cmake"


@pytest.mark.skipif(not CMAKE.exists(), reason="no cmake beside the interpreter")
def test_prune_removes_only_the_libraries_no_target_makes(tmp_path):
    tree = tmp_path / "tree"
    files = {
        "kept": "src/awg/registry.cpython-39-x86_64-linux-gnu.so",
        "dropped": "src/awg/gone.cpython-39-x86_64-linux-gnu.so",
        "dropped_deep": "src/a/b/old.so",
        "dropped_test": "tests/native/tesk_old.cpython-39-x86_64-linux-gnu.so",
        "python": "src/awg/gone.py",
        "outside": "tools/helper.so",
    }
    for rel in files.values():
        (tree / rel).parent.mkdir(parents=True, exist_ok=True)
        (tree / rel).write_bytes(b"")
    keep = tmp_path / "keep.txt"
    keep.write_text(str(tree / files["kept"]) + "\n")
    subprocess.run([str(CMAKE), "-DROOT=%s" % tree, "-DKEEP=%s" % keep, "-P", str(ROOT / "cmake" / "prune.cmake")],
                   check=True, capture_output=True)
    left = {k for k, rel in files.items() if (tree / rel).exists()}
    assert left == {"kept", "python", "outside"}


@pytest.mark.skipif(not CMAKE.exists(), reason="no cmake beside the interpreter")
def test_the_build_removes_a_library_no_module_makes():
    # the in-place build, or the sanitizer build whose tree this is
    build = next((d for d in (ROOT / "build", ROOT.parent) if (d / "build.ninja").exists()), None)
    if build is None:
        pytest.skip("no build directory for this tree")
    stale = ROOT / "src" / "sram" / "dropped.cpython-39-x86_64-linux-gnu.so"
    with buildlock.held(ROOT):   # no other run builds, or lists the libraries, meanwhile
        stale.write_bytes(b"")
        try:
            subprocess.run([str(CMAKE), "--build", str(build), "--target", "tesk_prune"], check=True, capture_output=True)
            assert not stale.exists()
        finally:
            if stale.exists():
                stale.unlink()


@pytest.mark.skipif("libasan" not in os.environ.get("LD_PRELOAD", ""), reason="only in the sanitizer run (scripts/test --sanitize)")
@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
def test_the_sanitizer_run_loads_only_instrumented_libraries():
    with buildlock.held(ROOT, shared=True):
        libs = sorted(ROOT.glob("src/**/*.so"))
    for lib in libs:
        importlib.import_module(".".join(lib.relative_to(ROOT).parent.parts + (lib.name.split(".")[0],)))
    ours = [m.__file__ for name, m in list(sys.modules.items())
            if (name.startswith("src.") or name == "tesk_selftest") and (getattr(m, "__file__", None) or "").endswith(".so")]
    assert len(ours) >= len(libs)
    for f in ours:
        assert pathlib.Path(f).resolve().is_relative_to(ROOT), f
        undefined = subprocess.run(["nm", "-D", "--undefined-only", f], check=True, capture_output=True, text=True).stdout
        assert "__asan_init" in undefined, f
