"""Every built extension library exports exactly PyInit_<module>."""
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

from tools import buildlock

ROOT = pathlib.Path(__file__).resolve().parent.parent
with buildlock.held(ROOT, shared=True):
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


def module_name(lib):
    rel = lib.relative_to(ROOT)
    return ".".join(rel.parts[:-1] + (lib.name.split(".")[0],))


def test_each_module_body_runs_once():
    """Reloading is a no-op; a second module object for the same library is
    refused rather than built over the state the first one holds."""
    names = [module_name(lib) for lib in LIBS]
    script = textwrap.dedent("""
        import importlib, sys
        names = %r
        modules = [importlib.import_module(name) for name in names]
        for name, m in zip(names, modules):
            assert importlib.reload(m) is m
            del sys.modules[name]
            try:
                importlib.import_module(name)
            except RuntimeError as e:
                print(e)
            else:
                print(name, "imported twice")
            sys.modules[name] = m
    """) % names
    p = subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True, text=True)
    short = [n.rsplit(".", 1)[-1] for n in names]
    assert (p.returncode, p.stdout.splitlines()) == (
        0, ["Module '%s' has already been imported. Re-initialisation is not supported." % n for n in short]), p.stderr


def test_a_failing_module_body_fails_the_import_with_its_own_error():
    # the packet base is gone: the module's `from ... import Generator` fails as Python's would
    script = ("import sys; sys.modules['src.infrastructure.generator'] = None\n"
              "try:\n    import src.awg.registry\n"
              "except ImportError as e:\n    print(type(e).__name__, e.name, 'src.awg.registry' in sys.modules)\n")
    p = subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True, text=True)
    assert p.stdout == "ModuleNotFoundError src.infrastructure.generator False\n", p.stderr
