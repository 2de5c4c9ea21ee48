// src.infrastructure.tavo_types: the packet-capture library (libpcap, or
// wpcap.dll on Windows) declared to ctypes. The whole module is its body:
// every object is made by ctypes itself, exactly as the Python module that
// scripts know would make it, so the types, aliases and library functions
// are ctypes' own and interoperate with any other ctypes code.
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"

#include <pybind11/eval.h>

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using tesk::global;

namespace {

const char* const kNpcapPath = "C:/Windows/System32/Npcap/wpcap.dll";

// A type as the declarations spell it: a module name ("c_int", "pcap_t"),
// "None", a pointer ("*pcap_t", "**pcap_if_t") or an array ("c_char[14]").
// Evaluated in the module's namespace, so that the pointer and array types
// ctypes makes here carry this module's name, as in a Python module body.
py::object type_of(std::string spec) {
    // Leading stars are counted and stripped, then wrapped round the rest as text: "**pcap_if_t"
    // becomes "POINTER(POINTER(pcap_if_t))". "None" has neither stars nor brackets and evaluates
    // to None itself.
    int pointers = 0;
    while (!spec.empty() && spec[0] == '*') {
        ++pointers;
        spec.erase(0, 1);
    }
    std::size_t bracket = spec.find('[');
    // The length drops the opening bracket and the closing one, which must be the last character.
    // In "c_char[14]" the bracket is at 6 of 10 characters, so 10 - 6 - 2 = 2 characters, "14",
    // are taken and the result is "c_char * 14".
    std::string expr = bracket == std::string::npos
                           ? spec
                           : spec.substr(0, bracket) + " * " + spec.substr(bracket + 1, spec.size() - bracket - 2);
    for (int i = 0; i < pointers; ++i) expr = "POINTER(" + expr + ")";
    py::object ns = tesk::this_module().attr("__dict__"_n);
    // Names are resolved at this moment, so whatever a spec mentions must already be bound in the
    // module; otherwise this raises NameError and the import fails. That is what fixes the order
    // of the steps in the module body.
    return py::eval(expr, ns);
}

using Fields = std::vector<std::pair<const char*, const char*>>;

// The order of the pairs is the order in memory: ctypes computes offsets and padding from it, so
// it has to follow the C declaration.
py::list field_list(const Fields& fields) {
    py::list out;
    for (const auto& f : fields) out.append(py::make_tuple(f.first, type_of(f.second)));
    return out;
}

tesk::Class structure(const char* name) {
    // The metaclass comes from ctypes' Structure because it is the metaclass that turns _fields_
    // into a memory layout.
    return tesk::Class(name, py::make_tuple(global("Structure"_n)), "", py::type::of(global("Structure"_n)));
}

// class name(Structure): _fields_ = [...]
void record(const char* name, const Fields& fields) {
    tesk::Class cls = structure(name);
    // The field types are evaluated before the class exists, so a record made this way cannot
    // point to itself; record_then_fields is for those.
    cls.attr("_fields_", field_list(fields));
    cls.create();
}

// class name(Structure): pass
// name._fields_ = [...]          (the fields may point to the record itself)
void record_then_fields(const char* name, const Fields& fields) {
    // Creating the class first binds its name, so that a spec such as "*pcap_if" inside its own
    // fields can be evaluated. ctypes accepts _fields_ once per class, so the list must be
    // complete when it is assigned.
    py::object made = structure(name).create();
    made.attr("_fields_"_n) = field_list(fields);
}

// One library function, with its types in the spelling type_of reads. An empty argtypes with
// declares_args true assigns an empty list, while false leaves the ctypes default of None in
// place.
struct Decl {
    const char* name;
    const char* restype;
    std::vector<const char*> argtypes;
    bool declares_args = true;  // false: argtypes left unset
};

// f = _lib.name; f.restype = ...; f.argtypes = [...]
void declare(py::module_& m, const std::vector<Decl>& table) {
    for (const Decl& d : table) {
        // ctypes looks the symbol up here and raises AttributeError when the library lacks it, so
        // one missing function fails the whole import. The function object is cached on _lib, so
        // the types set below also apply when it is reached through _lib.
        py::object f = global("_lib"_n).attr(d.name);
        m.attr(d.name) = f;
        // Without this ctypes assumes a C int, which would cut a returned 64-bit pointer. With a
        // pointer type such as "*pcap_t" the caller gets a pointer object that is false when NULL,
        // which is how __enter__ in tavo_pcap notices a failed open.
        f.attr("restype"_n) = type_of(d.restype);
        if (!d.declares_args) continue;
        py::list args;
        for (const char* a : d.argtypes) args.append(type_of(a));
        f.attr("argtypes"_n) = args;
    }
}

// Just text until declare() evaluates it, so the table can stand ahead of the types it names. It
// is applied on each platform, so an entry belongs here only if the library exports it on all of
// them.
const std::vector<Decl> kCommon = {
    {"pcap_open_live", "*pcap_t", {"STRING", "c_int", "c_int", "c_int", "STRING"}},
    {"pcap_open_dead", "*pcap_t", {"c_int", "c_int"}},
    {"pcap_open_offline", "*pcap_t", {"STRING", "STRING"}},
    {"pcap_dump_open", "*pcap_dumper_t", {"*pcap_t", "STRING"}},
    {"pcap_setnonblock", "c_int", {"*pcap_t", "c_int", "STRING"}},
    {"pcap_getnonblock", "c_int", {"*pcap_t", "STRING"}},
    {"pcap_findalldevs", "c_int", {"**pcap_if_t", "STRING"}},
    {"pcap_freealldevs", "None", {"*pcap_if_t"}},
    {"pcap_lookupdev", "STRING", {"STRING"}},
    {"pcap_lookupnet", "c_int", {"STRING", "*bpf_u_int32", "*bpf_u_int32", "STRING"}},
    {"pcap_dispatch", "c_int", {"*pcap_t", "c_int", "pcap_handler", "*u_char"}},
    {"pcap_loop", "c_int", {"*pcap_t", "c_int", "pcap_handler", "*u_char"}},
    {"pcap_next", "*u_char", {"*pcap_t", "*pcap_pkthdr"}},
    {"pcap_next_ex", "c_int", {"*pcap_t", "**pcap_pkthdr", "**u_char"}},
    {"pcap_breakloop", "None", {"*pcap_t"}},
    {"pcap_sendpacket", "c_int", {"*pcap_t", "*u_char", "c_int"}},
    {"pcap_dump", "None", {"*pcap_dumper_t", "*pcap_pkthdr", "*u_char"}},
    {"pcap_dump_ftell", "c_long", {"*pcap_dumper_t"}},
    {"pcap_compile", "c_int", {"*pcap_t", "*bpf_program", "STRING", "c_int", "bpf_u_int32"}},
    {"pcap_compile_nopcap", "c_int", {"c_int", "c_int", "*bpf_program", "STRING", "c_int", "bpf_u_int32"}},
    {"pcap_setfilter", "c_int", {"*pcap_t", "*bpf_program"}},
    {"pcap_freecode", "None", {"*bpf_program"}},
    {"pcap_datalink", "c_int", {"*pcap_t"}},
    {"pcap_list_datalinks", "c_int", {}, false},
    {"pcap_set_datalink", "c_int", {"*pcap_t", "c_int"}},
    {"pcap_datalink_name_to_val", "c_int", {"STRING"}},
    {"pcap_datalink_val_to_name", "STRING", {"c_int"}},
    {"pcap_datalink_val_to_description", "STRING", {"c_int"}},
    {"pcap_snapshot", "c_int", {"*pcap_t"}},
    {"pcap_is_swapped", "c_int", {"*pcap_t"}},
    {"pcap_major_version", "c_int", {"*pcap_t"}},
    {"pcap_minor_version", "c_int", {"*pcap_t"}},
    {"pcap_file", "FILE", {"*pcap_t"}},
    {"pcap_stats", "c_int", {"*pcap_t", "*pcap_stat"}},
    {"pcap_perror", "None", {"*pcap_t", "STRING"}},
    {"pcap_geterr", "STRING", {"*pcap_t"}},
    {"pcap_strerror", "STRING", {"c_int"}},
    {"pcap_lib_version", "STRING", {}},
    {"pcap_close", "None", {"*pcap_t"}},
    {"pcap_dump_file", "FILE", {"*pcap_dumper_t"}},
    {"pcap_dump_flush", "c_int", {"*pcap_dumper_t"}},
    {"pcap_dump_close", "None", {"*pcap_dumper_t"}},
};

// Declared on Windows alone, after windows_section has made HANDLE and the three extra records
// these entries name. The sizes passed to pcap_setbuff and pcap_setuserbuffer are C ints, and
// ctypes does not check them for overflow: 2**30 fits, 2**31 would turn negative.
const std::vector<Decl> kWindows = {
    {"pcap_offline_filter", "c_bool", {"*bpf_program", "*pcap_pkthdr", "*u_char"}},
    {"pcap_live_dump", "c_int", {"*pcap_t", "*c_char", "c_int", "c_int"}},
    {"pcap_live_dump_ended", "c_int", {"*pcap_t", "c_int"}},
    {"pcap_stats_ex", "*pcap_stat", {"*pcap_t", "*c_int"}},
    {"pcap_setbuff", "c_int", {"*pcap_t", "c_int"}},
    {"pcap_setmode", "c_int", {"*pcap_t", "c_int"}},
    {"pcap_setmintocopy", "c_int", {"*pcap_t", "c_int"}},
    {"pcap_getevent", "HANDLE", {"*pcap_t"}},
    {"pcap_sendqueue_alloc", "*pcap_send_queue", {"c_uint"}},
    {"pcap_sendqueue_destroy", "None", {"*pcap_send_queue"}},
    {"pcap_sendqueue_queue", "c_int", {"*pcap_send_queue", "*pcap_pkthdr", "*u_char"}},
    {"pcap_sendqueue_transmit", "u_int", {"*pcap_t", "*pcap_send_queue", "c_int"}},
    {"pcap_findalldevs_ex", "c_int", {"STRING", "*pcap_rmtauth", "**pcap_if_t", "STRING"}},
    {"pcap_createsrcstr", "c_int", {"STRING", "c_int", "STRING", "STRING", "STRING", "STRING"}},
    {"pcap_parsesrcstr", "c_int", {"STRING", "*c_int", "STRING", "STRING", "STRING", "STRING"}},
    {"pcap_open", "*pcap_t", {"STRING", "c_int", "c_int", "c_int", "*pcap_rmtauth", "STRING"}},
    {"pcap_setsampling", "*pcap_samp", {"*pcap_t"}},
    {"pcap_remoteact_accept", "SOCKET", {"STRING", "STRING", "STRING", "STRING", "*pcap_rmtauth", "STRING"}},
    {"pcap_remoteact_close", "c_int", {"STRING", "STRING"}},
    {"pcap_remoteact_cleanup", "None", {}},
    {"pcap_remoteact_list", "c_int", {"STRING", "c_char", "c_int", "STRING"}},
    {"pcap_setuserbuffer", "c_int", {"*pcap_t", "c_int"}},
};

// from ctypes import *   (ctypes has no __all__: every name without a leading underscore)
void star_import_ctypes(py::module_& m) {
    // The specs given to type_of find c_int, POINTER and the rest through these copies. They are
    // made before the module binds its own names, so a later assignment wins over a ctypes name of
    // the same spelling.
    py::dict names = py::module_::import("ctypes").attr("__dict__"_n);
    for (auto item : names) {
        std::string n = py::str(item.first);
        if (!n.empty() && n[0] != '_') m.attr(n.c_str()) = item.second;
    }
}

// The Windows load: the library the lookup finds, else Npcap's copy at its
// fixed path, after printing why the first attempt failed. A failure of the
// fallback carries the first failure as its context, as in an except block.
py::object load_windows_library() {
    py::object first;
    try {
        return global("CDLL"_n)(global("find_library"_n)("wpcap.dll"));
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they end the import
        // instead of starting the fallback.
        if (!e.matches(PyExc_Exception)) throw;
        // Held outside the catch block because it is printed next and may become the context of a
        // second failure.
        first = e.value();
    }
    py::module_::import("builtins").attr("print"_n)(first);
    try {
        return global("CDLL"_n)(kNpcapPath);
    } catch (py::error_already_set& e) {
        // The error goes back to the interpreter so that it can be fetched as its three parts and
        // normalised; the context can be set only on a real exception instance.
        e.restore();
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb) PyException_SetTraceback(value, tb);
        // PyException_SetContext takes over the reference it is given, hence release().
        // PyErr_Restore below likewise takes type, value and tb, so none of them is decremented
        // here.
        PyException_SetContext(value, first.release().ptr());
        PyErr_Restore(type, value, tb);
        throw py::error_already_set();
    }
}

void windows_section(py::module_& m) {
    // A handle is as wide as a pointer; an int type would cut it on 64-bit Windows.
    m.attr("HANDLE"_n) = global("c_void_p"_n);
    m.attr("PCAP_SRC_FILE"_n) = 2;
    m.attr("PCAP_SRC_IFLOCAL"_n) = 3;
    m.attr("PCAP_SRC_IFREMOTE"_n) = 4;
    m.attr("PCAP_SRC_FILE_STRING"_n) = "file://";
    m.attr("PCAP_SRC_IF_STRING"_n) = "rpcap://";
    // The open flags are single bits and are combined with OR: promiscuous with maximum
    // responsiveness is 1 | 16 = 17. The sampling and authentication constants further down are
    // plain alternatives, of which one is chosen.
    m.attr("PCAP_OPENFLAG_PROMISCUOUS"_n) = 1;
    m.attr("PCAP_OPENFLAG_DATATX_UDP"_n) = 2;
    m.attr("PCAP_OPENFLAG_NOCAPTURE_RPCAP"_n) = 4;
    m.attr("PCAP_OPENFLAG_NOCAPTURE_LOCAL"_n) = 8;
    m.attr("PCAP_OPENFLAG_MAX_RESPONSIVENESS"_n) = 16;
    m.attr("PCAP_SAMP_NOSAMP"_n) = 0;
    m.attr("PCAP_SAMP_1_EVERY_N"_n) = 1;
    m.attr("PCAP_SAMP_FIRST_AFTER_N_MS"_n) = 2;
    m.attr("RPCAP_RMTAUTH_NULL"_n) = 0;
    m.attr("RPCAP_RMTAUTH_PWD"_n) = 1;
    m.attr("PCAP_BUF_SIZE"_n) = 1024;
    m.attr("RPCAP_HOSTLIST_SIZE"_n) = 1024;
    // These three records come before declare() because the Windows table has pointers to them in
    // its argument and result types.
    record("pcap_send_queue", {{"maxlen", "c_uint"}, {"len", "c_uint"}, {"buffer", "c_char_p"}});
    record("pcap_rmtauth", {{"type", "c_int"}, {"username", "c_char_p"}, {"password", "c_char_p"}});
    record("pcap_samp", {{"method", "c_int"}, {"value", "c_int"}});
    declare(m, kWindows);
}

}  // namespace

TESK_MODULE(tavo_types, m) {
    tesk::Module mod(m);
    star_import_ctypes(m);
    mod.from_import("ctypes.util", {"find_library"});
    mod.import_as("sys", "sys");

    m.attr("WIN32"_n) = false;
    m.attr("HAVE_REMOTE"_n) = false;
    // The prefix has to be at the start: "win32" matches, while "cygwin" and "darwin", which
    // merely contain it, take the other branch.
    if (tesk::truthy(global("sys"_n).attr("platform"_n).attr("startswith"_n)("win"))) {
        m.attr("WIN32"_n) = true;
        m.attr("HAVE_REMOTE"_n) = true;
    }
    const bool win32 = tesk::truthy(global("WIN32"_n));
    if (win32) {
        m.attr("SOCKET"_n) = global("c_uint"_n);
        m.attr("_lib"_n) = load_windows_library();
    } else {
        m.attr("SOCKET"_n) = global("c_int"_n);
        // find_library gives None when it finds nothing, and on POSIX systems CDLL(None) opens the
        // running process itself. A missing libpcap therefore shows up later, in declare(), as a
        // missing symbol, unless the process already carries the library.
        m.attr("_lib"_n) = global("CDLL"_n)(global("find_library"_n)("pcap"));
    }

    // The order matters, since bpf_u_int32 is looked up through the u_int bound just before it.
    // Each alias is the ctypes type itself, not a subclass, so it keeps the automatic conversions:
    // a STRING result arrives as bytes or None, and a FILE result as an integer address or None.
    for (auto alias : std::vector<std::pair<const char*, const char*>>{{"u_short", "c_ushort"},
                                                                       {"bpf_int32", "c_int"},
                                                                       {"u_int", "c_uint"},
                                                                       {"bpf_u_int32", "u_int"},
                                                                       {"pcap", "c_void_p"},
                                                                       {"pcap_dumper", "c_void_p"},
                                                                       {"u_char", "c_ubyte"},
                                                                       {"FILE", "c_void_p"},
                                                                       {"STRING", "c_char_p"}})
        m.attr(alias.first) = global(alias.second);

    // Eight bytes: 2 for code, 1 each for jt and jf, 4 for k. It must exist before bpf_program,
    // whose second field points to it.
    record("bpf_insn", {{"code", "c_ushort"}, {"jt", "c_ubyte"}, {"jf", "c_ubyte"}, {"k", "bpf_u_int32"}});
    record_then_fields("bpf_program", {{"bf_len", "u_int"}, {"bf_insns", "*bpf_insn"}});
    record("bpf_version", {{"bv_major", "c_ushort"}, {"bv_minor", "c_ushort"}});
    record_then_fields("timeval", {{"tv_sec", "c_long"}, {"tv_usec", "c_long"}});
    // 2 + 14 = 16 bytes.
    record("sockaddr", {{"sa_family", "c_ushort"}, {"sa_data", "c_char[14]"}});
    // 4 + 2 + 2 + 4 * 4 = 24 bytes with no padding, the size of the header that opens a capture
    // file.
    record("pcap_file_header", {{"magic", "bpf_u_int32"},
                                {"version_major", "u_short"},
                                {"version_minor", "u_short"},
                                {"thiszone", "bpf_int32"},
                                {"sigfigs", "bpf_u_int32"},
                                {"snaplen", "bpf_u_int32"},
                                {"linktype", "bpf_u_int32"}});
    // The offset of caplen depends on the width of c_long in timeval: 16 on 64-bit Linux, where
    // the two longs take 8 bytes each, and 8 on Windows, where they take 4. For that reason
    // tavo_pcap reads the offset from this class instead of fixing a number.
    record("pcap_pkthdr", {{"ts", "timeval"}, {"caplen", "bpf_u_int32"}, {"len", "bpf_u_int32"}});

    // The field list depends on the platform, so the class is made bare and completed once the
    // list is: three counters, or 12 bytes, without HAVE_REMOTE, and six, or 24 bytes, with it.
    py::object stat = structure("pcap_stat").create();
    py::list tmp;
    m.attr("_tmpList"_n) = tmp;
    for (const char* f : {"ps_recv", "ps_drop", "ps_ifdrop"}) tmp.append(py::make_tuple(f, global("c_uint"_n)));
    if (tesk::truthy(global("HAVE_REMOTE"_n)))
        for (const char* f : {"ps_capt", "ps_sent", "ps_netdrop"}) tmp.append(py::make_tuple(f, global("c_uint"_n)));
    stat.attr("_fields_"_n) = global("_tmpList"_n);

    // Needs sockaddr from above and has to precede pcap_if, whose addresses field points to it.
    // Both records are linked lists that end with a NULL next.
    record_then_fields("pcap_addr", {{"next", "*pcap_addr"},
                                     {"addr", "*sockaddr"},
                                     {"netmask", "*sockaddr"},
                                     {"broadaddr", "*sockaddr"},
                                     {"dstaddr", "*sockaddr"}});
    record_then_fields("pcap_if", {{"next", "*pcap_if"},
                                   {"name", "STRING"},
                                   {"description", "STRING"},
                                   {"addresses", "*pcap_addr"},
                                   {"flags", "bpf_u_int32"}});

    m.attr("PCAP_VERSION_MAJOR"_n) = 2;
    m.attr("PCAP_VERSION_MINOR"_n) = 4;
    // tavo_pcap allocates its error buffer with this size; the library writes its message there
    // without being told the length.
    m.attr("PCAP_ERRBUF_SIZE"_n) = 256;
    m.attr("PCAP_IF_LOOPBACK"_n) = 1;
    m.attr("MODE_CAPT"_n) = 0;
    m.attr("MODE_STAT"_n) = 1;
    m.attr("pcap_t"_n) = global("pcap"_n);
    m.attr("pcap_dumper_t"_n) = global("pcap_dumper"_n);
    // Plain second names for the same classes, bound after the records they refer to and before
    // declare(), whose tables use the _t spellings.
    m.attr("pcap_if_t"_n) = global("pcap_if"_n);
    m.attr("pcap_addr_t"_n) = global("pcap_addr"_n);
    // ctypes caches function types by result and arguments, so the HANDLER_SIGNATURE that
    // tavo_pcap builds from the same types is this very class, and pcap_loop accepts its
    // callbacks.
    m.attr("pcap_handler"_n) = global("CFUNCTYPE"_n)(py::none(), type_of("*c_ubyte"), type_of("*pcap_pkthdr"), type_of("*c_ubyte"));

    // Comes after _lib and all the types above, since both tables are evaluated against them. The
    // Windows section follows because its entries also use pcap_pkthdr, pcap_if_t and pcap_stat.
    declare(m, kCommon);
    if (win32) windows_section(m);
}
