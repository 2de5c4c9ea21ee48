"""A stand-in capture library for running tavo_types' other platforms on
Linux: a small shared library, built with the system's C compiler, that
exports every function name the declarations read. Most functions return 0;
the few that tavo_pcap calls return a handle or remember what they got.

`simulate(platform, find, npcap, stub)` imports tavo_types in a fresh
interpreter with `sys.platform` and ctypes' loader patched first, the way the
module would meet a Windows machine; `code` then runs there and prints JSON."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NPCAP = "C:/Windows/System32/Npcap/wpcap.dll"

COMMON = """pcap_open_live pcap_open_dead pcap_open_offline pcap_dump_open pcap_setnonblock pcap_getnonblock
    pcap_findalldevs pcap_freealldevs pcap_lookupdev pcap_lookupnet pcap_dispatch pcap_loop pcap_next pcap_next_ex
    pcap_breakloop pcap_sendpacket pcap_dump pcap_dump_ftell pcap_compile pcap_compile_nopcap pcap_setfilter
    pcap_freecode pcap_datalink pcap_list_datalinks pcap_set_datalink pcap_datalink_name_to_val
    pcap_datalink_val_to_name pcap_datalink_val_to_description pcap_snapshot pcap_is_swapped pcap_major_version
    pcap_minor_version pcap_file pcap_stats pcap_perror pcap_geterr pcap_strerror pcap_lib_version pcap_close
    pcap_dump_file pcap_dump_flush pcap_dump_close""".split()
WINDOWS = """pcap_offline_filter pcap_live_dump pcap_live_dump_ended pcap_stats_ex pcap_setbuff pcap_setmode
    pcap_setmintocopy pcap_getevent pcap_sendqueue_alloc pcap_sendqueue_destroy pcap_sendqueue_queue
    pcap_sendqueue_transmit pcap_findalldevs_ex pcap_createsrcstr pcap_parsesrcstr pcap_open pcap_setsampling
    pcap_remoteact_accept pcap_remoteact_close pcap_remoteact_cleanup pcap_remoteact_list pcap_setuserbuffer""".split()

# What the handler's calls need: a handle, and a record of the sizes asked for.
STATE = textwrap.dedent("""
    static char device[64];
    static long long seen_setbuff = -1, seen_userbuffer = -1;
    long long stub_seen_setbuff(void) { return seen_setbuff; }
    long long stub_seen_userbuffer(void) { return seen_userbuffer; }
""")
SPECIAL = {
    "pcap_open_live": "void *pcap_open_live(const char *n, int s, int p, int t, char *e) { return device; }",
    "pcap_setbuff": "int pcap_setbuff(void *p, int size) { seen_setbuff = size; return 0; }",
    "pcap_setuserbuffer": "int pcap_setuserbuffer(void *p, int size) { seen_userbuffer = size; return 0; }",
    "pcap_lib_version": 'const char *pcap_lib_version(void) { return "stub capture library"; }',
}


def compiler():
    return shutil.which("gcc") or shutil.which("cc")


def build(directory, omit=()):
    """The stub library in `directory`, without the names in `omit`."""
    body = [SPECIAL.get(n, "int %s(void) { return 0; }" % n) for n in COMMON + WINDOWS if n not in omit]
    name = "stub-" + ("-".join(omit) or "full")
    c_file, so_file = os.path.join(directory, name + ".c"), os.path.join(directory, name + ".so")
    with open(c_file, "w") as f:
        f.write(STATE + "\n".join(body) + "\n")
    subprocess.run([compiler(), "-shared", "-fPIC", "-o", so_file, c_file], check=True, capture_output=True)
    return so_file


PRELUDE = textwrap.dedent("""
    import ctypes, ctypes.util, json, sys
    platform, find, npcap = sys.argv[1], sys.argv[2], sys.argv[3]
    sys.platform = platform
    real_CDLL = ctypes.CDLL
    asked = []

    class CDLL(real_CDLL):
        # Windows' loader: no name is refused, the Npcap path is wherever the test says
        def __init__(self, name, *args, **kwargs):
            asked.append(name)
            if name is None and platform.startswith("win"):
                raise TypeError("LoadLibrary() argument 1 must be str, not None")
            if name == %(npcap)r:
                if npcap == "none":
                    raise FileNotFoundError("Could not find module '%%s' (or one of its dependencies)" %% name)
                name = npcap
            super().__init__(name, *args, **kwargs)

    real_find = ctypes.util.find_library
    ctypes.CDLL = CDLL
    ctypes.util.find_library = lambda name: None if find == "none" else (real_find(name) if find == "real" else find)
    from src.infrastructure import %(module)s as t
""")


def simulate(platform, find, npcap="none", code="print(json.dumps(None))", module="tavo_types"):
    """Imports `module` as t, then runs `code`, in a fresh interpreter; `find`
    is what the library lookup answers ("none", "real" or a path), `npcap` the
    library at Npcap's fixed path ("none" or a path)."""
    script = PRELUDE % {"npcap": NPCAP, "module": module} + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", script, platform, find, npcap], cwd=ROOT, capture_output=True,
                          text=True, timeout=60)


def facts(out):
    """The JSON printed last by a simulated run, and the lines printed before it."""
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    return lines[:-1], json.loads(lines[-1])
