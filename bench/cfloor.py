"""The C floor of a benchmark: a small C extension under bench/, compiled at
bench time with the system's C compiler at full optimisation for this
processor (-O3 -march=native) and no fused multiply-add, so its numbers are
the ones numpy's (and ours) rounding gives."""
import importlib.util
import os
import subprocess
import sysconfig
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def build(name):
    """bench/<name>.c built and loaded as the module <name> (it defines
    PyInit_<name>): (module, how it was compiled), or (None, the reason there is none)."""
    out = tempfile.mkdtemp(prefix=name + "-")
    lib = os.path.join(out, name + sysconfig.get_config_var("EXT_SUFFIX"))
    cmd = [os.environ.get("CC", "cc"), "-O3", "-march=native", "-ffp-contract=off", "-shared", "-fPIC",
           "-I" + sysconfig.get_paths()["include"], os.path.join(HERE, name + ".c"), "-o", lib]
    try:
        subprocess.run(cmd, check=True, capture_output=True, text=True)
    except (OSError, subprocess.CalledProcessError) as e:
        return None, "no C compiler run ({})".format(getattr(e, "stderr", "") or e)
    spec = importlib.util.spec_from_file_location(name, lib)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module, " ".join(cmd[:4])
