"""tavo_types: the capture library declared to ctypes. On Linux against
Debian's libpcap; Windows and the failing loads in fresh interpreters with the
platform and the loader patched, against a stub library built here."""
import ctypes
import ctypes.util

import pytest

import pcap_stub
from pcap_stub import COMMON, NPCAP, WINDOWS
from src.infrastructure import tavo_types as t

WINDOWS_CONSTANTS = {
    "PCAP_SRC_FILE": 2, "PCAP_SRC_IFLOCAL": 3, "PCAP_SRC_IFREMOTE": 4, "PCAP_SRC_FILE_STRING": "file://",
    "PCAP_SRC_IF_STRING": "rpcap://", "PCAP_OPENFLAG_PROMISCUOUS": 1, "PCAP_OPENFLAG_DATATX_UDP": 2,
    "PCAP_OPENFLAG_NOCAPTURE_RPCAP": 4, "PCAP_OPENFLAG_NOCAPTURE_LOCAL": 8, "PCAP_OPENFLAG_MAX_RESPONSIVENESS": 16,
    "PCAP_SAMP_NOSAMP": 0, "PCAP_SAMP_1_EVERY_N": 1, "PCAP_SAMP_FIRST_AFTER_N_MS": 2, "RPCAP_RMTAUTH_NULL": 0,
    "RPCAP_RMTAUTH_PWD": 1, "PCAP_BUF_SIZE": 1024, "RPCAP_HOSTLIST_SIZE": 1024,
}
WINDOWS_RECORDS = {
    "pcap_send_queue": [["maxlen", "c_uint"], ["len", "c_uint"], ["buffer", "c_char_p"]],
    "pcap_rmtauth": [["type", "c_int"], ["username", "c_char_p"], ["password", "c_char_p"]],
    "pcap_samp": [["method", "c_int"], ["value", "c_int"]],
}


@pytest.fixture(scope="session")
def stubs(tmp_path_factory):
    """Builds stub libraries on demand: stubs() is the full one, stubs("name") lacks that function."""
    if pcap_stub.compiler() is None:
        pytest.skip("no C compiler to build the stub capture library")
    directory, built = tmp_path_factory.mktemp("pcapstub"), {}

    def get(*omit):
        if omit not in built:
            built[omit] = pcap_stub.build(str(directory), omit)
        return built[omit]

    return get


def fields(record):
    return [(name, typ) for name, typ in record._fields_]


class TestLinux:
    def test_platform_and_library(self):
        assert (t.WIN32, t.HAVE_REMOTE, t.SOCKET) == (False, False, ctypes.c_int)
        assert type(t._lib) is ctypes.CDLL and t._lib._name == ctypes.util.find_library("pcap")
        # the star import of ctypes, and the two other names of the first step
        for name in ("c_int", "c_uint", "POINTER", "Structure", "CFUNCTYPE", "CDLL", "create_string_buffer", "cast"):
            assert getattr(t, name) is getattr(ctypes, name)
        assert t.find_library is ctypes.util.find_library and t.sys.platform == "linux"

    def test_aliases_are_the_ctypes_types_themselves(self):
        same = [(t.pcap_t, t.pcap, t.pcap_dumper, t.pcap_dumper_t, t.FILE, ctypes.c_void_p),
                (t.bpf_u_int32, t.u_int, ctypes.c_uint), (t.u_short, ctypes.c_ushort), (t.bpf_int32, ctypes.c_int),
                (t.u_char, ctypes.c_ubyte), (t.STRING, ctypes.c_char_p), (t.pcap_if_t, t.pcap_if),
                (t.pcap_addr_t, t.pcap_addr)]
        for group in same:
            assert all(x is group[0] for x in group), group

    def test_records(self):
        c = ctypes
        P = c.POINTER
        expected = {
            "bpf_insn": [("code", c.c_ushort), ("jt", c.c_ubyte), ("jf", c.c_ubyte), ("k", c.c_uint)],
            "bpf_program": [("bf_len", c.c_uint), ("bf_insns", P(t.bpf_insn))],
            "bpf_version": [("bv_major", c.c_ushort), ("bv_minor", c.c_ushort)],
            "timeval": [("tv_sec", c.c_long), ("tv_usec", c.c_long)],
            "sockaddr": [("sa_family", c.c_ushort), ("sa_data", c.c_char * 14)],
            "pcap_file_header": [("magic", c.c_uint), ("version_major", c.c_ushort), ("version_minor", c.c_ushort),
                                 ("thiszone", c.c_int), ("sigfigs", c.c_uint), ("snaplen", c.c_uint),
                                 ("linktype", c.c_uint)],
            "pcap_pkthdr": [("ts", t.timeval), ("caplen", c.c_uint), ("len", c.c_uint)],
            "pcap_stat": [("ps_recv", c.c_uint), ("ps_drop", c.c_uint), ("ps_ifdrop", c.c_uint)],
            "pcap_addr": [("next", P(t.pcap_addr)), ("addr", P(t.sockaddr)), ("netmask", P(t.sockaddr)),
                          ("broadaddr", P(t.sockaddr)), ("dstaddr", P(t.sockaddr))],
            "pcap_if": [("next", P(t.pcap_if)), ("name", c.c_char_p), ("description", c.c_char_p),
                        ("addresses", P(t.pcap_addr)), ("flags", c.c_uint)],
        }
        for name, want in expected.items():
            rec = getattr(t, name)
            assert rec.__bases__ == (ctypes.Structure,) and fields(rec) == want, name
            assert (rec.__module__, rec.__qualname__, rec.__doc__) == ("src.infrastructure.tavo_types", name, None)
            assert not hasattr(rec, "_pack_"), name
        assert t.pcap_stat._fields_ is t._tmpList
        # native layout: the platform's own struct timeval and pcap_pkthdr
        assert (ctypes.sizeof(t.timeval), t.pcap_pkthdr.caplen.offset, t.pcap_pkthdr.len.offset) == (16, 16, 20)
        # the names bound while the records were made keep their order
        order = [n for n in vars(t) if n in expected or n == "_tmpList"]
        assert order == list(expected)[:8] + ["_tmpList", "pcap_addr", "pcap_if"]

    def test_constants_and_callback_type(self):
        assert (t.PCAP_VERSION_MAJOR, t.PCAP_VERSION_MINOR, t.PCAP_ERRBUF_SIZE, t.PCAP_IF_LOOPBACK, t.MODE_CAPT,
                t.MODE_STAT) == (2, 4, 256, 1, 0, 1)
        P = ctypes.POINTER
        assert t.pcap_handler is ctypes.CFUNCTYPE(None, P(ctypes.c_ubyte), P(t.pcap_pkthdr), P(ctypes.c_ubyte))

    def test_declarations(self):
        assert [n for n in vars(t) if n.startswith("pcap_") and n in COMMON] == COMMON
        for name in COMMON:
            assert getattr(t, name) is getattr(t._lib, name), name
        assert not [n for n in ["HANDLE", "pcap_send_queue", "pcap_rmtauth", "pcap_samp"] + WINDOWS
                    + list(WINDOWS_CONSTANTS) if hasattr(t, n)]
        P = ctypes.POINTER
        assert (t.pcap_open_live.restype, t.pcap_open_live.argtypes) == (
            P(t.pcap_t), [t.STRING, ctypes.c_int, ctypes.c_int, ctypes.c_int, t.STRING])
        assert t.pcap_loop.argtypes == [P(t.pcap_t), ctypes.c_int, t.pcap_handler, P(t.u_char)]
        assert (t.pcap_findalldevs.argtypes[0], t.pcap_freealldevs.restype) == (P(P(t.pcap_if_t)), None)
        assert (t.pcap_list_datalinks.restype, t.pcap_list_datalinks.argtypes) == (ctypes.c_int, None)
        assert (t.pcap_lib_version.restype, t.pcap_lib_version.argtypes) == (t.STRING, [])
        assert t.pcap_lib_version().startswith(b"libpcap version")

    def test_a_capture_file_round_trip(self, tmp_path):
        """Opening, filtering, dumping and reading back through the declarations alone."""
        path = str(tmp_path / "frames.pcap").encode()
        dead = t.pcap_open_dead(1, 65535)
        assert (t.pcap_datalink(dead), t.pcap_snapshot(dead)) == (1, 65535)
        prog = t.bpf_program()
        assert t.pcap_compile(dead, prog, b"ether proto 0x88b5", 1, 0xFFFFFFFF) == 0 and prog.bf_len > 0
        t.pcap_freecode(ctypes.byref(prog))
        assert t.pcap_compile(dead, prog, b"no such filter", 1, 0) == -1
        assert b"syntax error" in t.pcap_geterr(dead)
        links = ctypes.POINTER(ctypes.c_int)()
        assert t.pcap_list_datalinks(dead, ctypes.byref(links)) == 1 and links[0] == 1

        dumper = t.pcap_dump_open(dead, path)
        assert type(dumper) is type(dead) and dumper
        frames = [bytes(range(i, i + 60)) for i in range(3)]
        for i, frame in enumerate(frames):
            hdr = t.pcap_pkthdr(t.timeval(1000 + i, 7), len(frame), len(frame) + 4)
            buf = (ctypes.c_ubyte * len(frame)).from_buffer_copy(frame)
            assert t.pcap_dump(dumper, hdr, buf) is None
        assert t.pcap_dump_flush(dumper) == 0 and isinstance(t.pcap_dump_file(dumper), int)
        assert t.pcap_dump_ftell(dumper) == 24 + 3 * (16 + 60)
        t.pcap_dump_close(dumper)
        t.pcap_close(dead)

        err = ctypes.create_string_buffer(t.PCAP_ERRBUF_SIZE)
        reader = t.pcap_open_offline(path, err)
        assert reader and (t.pcap_major_version(reader), t.pcap_minor_version(reader)) == (2, 4)
        hdr_p, data_p = ctypes.POINTER(t.pcap_pkthdr)(), ctypes.POINTER(ctypes.c_ubyte)()
        assert t.pcap_next_ex(reader, ctypes.byref(hdr_p), ctypes.byref(data_p)) == 1
        h = hdr_p.contents
        assert (h.ts.tv_sec, h.ts.tv_usec, h.caplen, h.len) == (1000, 7, 60, 64)
        assert ctypes.string_at(data_p, h.caplen) == frames[0]
        into = t.pcap_pkthdr()
        data = t.pcap_next(reader, into)  # fills the header in place
        assert (into.ts.tv_sec, ctypes.string_at(data, into.caplen)) == (1001, frames[1])
        stat = t.pcap_stat()
        assert isinstance(t.pcap_stats(reader, stat), int)
        t.pcap_close(reader)
        assert not t.pcap_open_offline(str(tmp_path / "none.pcap").encode(), err) and err.value

    def test_texts_and_conversions(self):
        err = ctypes.create_string_buffer(t.PCAP_ERRBUF_SIZE)
        handle = t.pcap_open_live(b"nope0", 65535, 0, 100, err)
        assert handle is not None and not handle and err.value  # a null handle object, the reason in the buffer
        assert (t.pcap_datalink_val_to_name(1), t.pcap_datalink_name_to_val(b"EN10MB")) == (b"EN10MB", 1)
        assert t.pcap_datalink_val_to_description(99999) is None and isinstance(t.pcap_strerror(2), bytes)
        with pytest.raises(ctypes.ArgumentError):
            t.pcap_open_live("nope0", 65535, 0, 100, err)  # a str name is refused before the call
        with pytest.raises(TypeError):
            t.pcap_open_live(b"nope0", 65535)

    def test_device_list_of_a_namespace(self, veth):
        devs = ctypes.POINTER(t.pcap_if_t)()
        err = ctypes.create_string_buffer(t.PCAP_ERRBUF_SIZE)
        assert t.pcap_findalldevs(ctypes.byref(devs), err) == 0
        found, node = {}, devs
        while node:
            found[node.contents.name] = node.contents.flags & t.PCAP_IF_LOOPBACK
            node = node.contents.next
        t.pcap_freealldevs(devs)
        assert found[veth.host_if.encode()] == 0 and found[b"lo"] == 1
        net, mask = t.bpf_u_int32(), t.bpf_u_int32()
        assert t.pcap_lookupnet(veth.host_if.encode(), ctypes.byref(net), ctypes.byref(mask), err) == -1 and err.value


class TestOtherPlatforms:
    @pytest.mark.parametrize("platform, win32", [("win32", True), ("darwin", False), ("cygwin", False)])
    def test_only_the_start_of_the_platform_name_counts(self, stubs, platform, win32):
        code = """print(json.dumps([t.WIN32, t.HAVE_REMOTE, t.SOCKET.__name__, len(t._tmpList),
                                   hasattr(t, "pcap_setbuff"), hasattr(t, "MODE_STAT")]))"""
        lines, got = pcap_stub.facts(pcap_stub.simulate(platform, stubs() if win32 else "real", code=code))
        assert lines == [] and got == [win32, win32, "c_uint" if win32 else "c_int", 6 if win32 else 3, win32, True]

    def test_windows_with_the_library_found(self, stubs):
        code = """
            P = ctypes.POINTER
            names = [n for n in vars(t) if n in %r]
            print(json.dumps({
                "asked": asked, "win_names": names, "same": all(getattr(t, n) is getattr(t._lib, n) for n in names),
                "constants": {n: getattr(t, n) for n in %r},
                "records": {n: [[f, ty.__name__] for f, ty in getattr(t, n)._fields_] for n in %r},
                "stat": [f for f, _ in t.pcap_stat._fields_], "tmp": t._tmpList is t.pcap_stat._fields_,
                "handle": t.HANDLE is ctypes.c_void_p and t.pcap_getevent.restype is t.HANDLE,
                "fresh": [t.pcap_rmtauth().type, t.pcap_rmtauth().username, t.pcap_samp().method,
                          t.pcap_send_queue().buffer, t.pcap_send_queue().maxlen],
                "types": [t.pcap_offline_filter.restype is ctypes.c_bool,
                          t.pcap_live_dump.argtypes[1] is P(ctypes.c_char),
                          t.pcap_remoteact_list.argtypes[1] is ctypes.c_char,
                          t.pcap_stats_ex.restype is P(t.pcap_stat), t.pcap_remoteact_cleanup.argtypes == [],
                          t.pcap_remoteact_accept.restype is t.SOCKET is ctypes.c_uint,
                          t.pcap_sendqueue_transmit.restype is ctypes.c_uint,
                          t.pcap_setuserbuffer.argtypes == [P(t.pcap_t), ctypes.c_int]],
                "calls": [t.pcap_getevent(None), t.pcap_offline_filter(None, None, None),
                          t.pcap_remoteact_cleanup(), t.pcap_lib_version().decode()],
            }))
        """ % (WINDOWS, list(WINDOWS_CONSTANTS), list(WINDOWS_RECORDS))
        stub = stubs()
        lines, got = pcap_stub.facts(pcap_stub.simulate("win32", stub, code=code))
        assert lines == [] and got["asked"] == [stub]
        assert got["win_names"] == WINDOWS and got["same"] and got["constants"] == WINDOWS_CONSTANTS
        assert got["records"] == WINDOWS_RECORDS and got["handle"] and all(got["types"]), got["types"]
        assert got["stat"] == ["ps_recv", "ps_drop", "ps_ifdrop", "ps_capt", "ps_sent", "ps_netdrop"] and got["tmp"]
        assert got["fresh"] == [0, None, 0, None, 0]
        assert got["calls"] == [None, False, None, "stub capture library"]

    def test_windows_falls_back_to_npcap(self, stubs):
        out = pcap_stub.simulate("win32", "none", npcap=stubs(), code="""
            print(json.dumps([asked, hasattr(t, "e"), hasattr(t, "pcap_setbuff")]))""")
        lines, got = pcap_stub.facts(out)
        assert lines == ["LoadLibrary() argument 1 must be str, not None"]  # the first failure, printed once
        assert got == [[None, NPCAP], False, True]

    def test_windows_without_any_library(self):
        out = pcap_stub.simulate("win32", "none", npcap="none")
        assert out.returncode != 0 and out.stdout == "LoadLibrary() argument 1 must be str, not None\n"
        assert "During handling of the above exception" in out.stderr
        assert out.stderr.strip().splitlines()[-1].startswith("FileNotFoundError: Could not find module '%s'" % NPCAP)

    @pytest.mark.parametrize("platform, omit", [("linux", "pcap_dump_open"), ("win32", "pcap_setuserbuffer"),
                                                ("win32", "pcap_lookupnet")])
    def test_a_missing_function_fails_the_import_at_its_row(self, stubs, platform, omit):
        out = pcap_stub.simulate(platform, stubs(omit))
        assert out.returncode != 0
        assert out.stderr.strip().splitlines()[-1].endswith(": undefined symbol: %s" % omit)
        assert "AttributeError" in out.stderr

    @pytest.mark.parametrize("module", ["tavo_types", "tavo_pcap"])
    def test_linux_without_libpcap_fails_at_the_first_declaration(self, module):
        out = pcap_stub.simulate("linux", "none", module=module)
        assert out.returncode != 0 and out.stderr.strip().splitlines()[-1].startswith("AttributeError")
        assert out.stderr.strip().endswith("undefined symbol: pcap_open_live")

    def test_the_handler_asks_for_buffers_that_fit(self, stubs):
        """On Windows run() sizes both buffers before the loop; the user buffer
        must reach the library as asked, within its 32-bit parameter."""
        out = pcap_stub.simulate("win32", stubs(), code="""
            from src.infrastructure.tavo_pcap import PcapHandlerTavo
            with PcapHandlerTavo("eth0", None) as h:
                h.run(lambda *a: None)
                t._lib.stub_seen_setbuff.restype = t._lib.stub_seen_userbuffer.restype = ctypes.c_longlong
                print(json.dumps([t._lib.stub_seen_setbuff(), t._lib.stub_seen_userbuffer(), h._runflag]))""")
        lines, got = pcap_stub.facts(out)
        assert got == [805306368, 1 << 30, False]
