"""The C floors of the benchmarks: small C extension modules under bench/,
compiled here with the system's C compiler at full optimisation for this
processor and without fused multiply-add (-O3 -march=native
-ffp-contract=off), so they compute what numpy computes, to the bit.

    module, how = cfloor.build("samplepass_ref")   # bench/samplepass_ref.c

gives the loaded module and the compiler line, or None and the reason there
is none (no compiler, or it failed).
"""
import importlib.util
import os
import subprocess
import sysconfig
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FLAGS = ["-O3", "-march=native", "-ffp-contract=off"]


def build(name):
    """bench/<name>.c as the module <name>, or (None, why not)."""
    out = tempfile.mkdtemp(prefix=name + "-")
    lib = os.path.join(out, name + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler = os.environ.get("CC", "cc")
    cmd = [compiler, *FLAGS, "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"],
           os.path.join(HERE, name + ".c"), "-o", lib]
    try:
        subprocess.run(cmd, check=True, capture_output=True, text=True)
    except (OSError, subprocess.CalledProcessError) as e:
        return None, "no C compiler run ({})".format(getattr(e, "stderr", "") or e)
    spec = importlib.util.spec_from_file_location(name, lib)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module, " ".join([compiler, *FLAGS])
