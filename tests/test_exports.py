"""Every built extension library exports exactly PyInit_<module>."""
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
LIBS = sorted(ROOT.glob("src/**/*.so")) + sorted(ROOT.glob("tests/native/*.so"))


def test_libraries_were_built():
    assert LIBS, "no extension library built under src/ or tests/native/"


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
@pytest.mark.parametrize("lib", LIBS, ids=lambda p: str(p.relative_to(ROOT)))
def test_only_pyinit_is_exported(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", str(lib)], check=True, capture_output=True, text=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    module = lib.name.split(".")[0]
    assert names == {"PyInit_" + module}
