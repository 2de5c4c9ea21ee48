// src.infrastructure.transparent: pass-through through a relay terminal, the
// envelope around relayed frames, MAC text conversions and a raw link.
#include "pyhelp.hpp"
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;
using tesk::global;

namespace {

// Attribute names as Python's private-name mangling spells __sock and __recvsock inside class
// Transit. Access from C++ does no mangling, so the full form is needed here.
constexpr tesk::Name kSock = "_Transit__sock"_n;
constexpr tesk::Name kRecvSock = "_Transit__recvsock"_n;

// The board handle a device stands for, or nothing for any other object.
py::object handle_of(py::handle device) {
    if (tesk::is_instance(device, "DeviceBase"_n)) return py::reinterpret_borrow<py::object>(device);
    if (tesk::is_instance(device, "AWGDevice"_n)) return device.attr("handle"_n);
    // A null object, not None: it tests false in init, which then skips the unsupported object
    // without an error.
    return py::object();
}

// A single device is tried first, then a list is searched item by item. Anything else, a tuple
// included, leaves handles empty, and enabling or disabling then has nothing to act on.
py::object init(Call& c) {
    py::list handles;
    py::object device = c["device"];
    if (py::object h = handle_of(device)) {
        handles.append(h);
    } else if (PyList_Check(device.ptr())) {
        for (py::handle item : device)  // nested lists are not entered
            if (py::object h = handle_of(item)) handles.append(h);
    }
    c.self().attr("handles"_n) = handles;
    return py::none();
}

// Switching on skips a board whose host_mac has no relay entry, so it keeps talking directly.
// Switching off does no lookup and clears the flag on every handle.
void set_transparency(const Call& c, bool on) {
    for (py::handle h : c.self().attr("handles"_n)) {
        if (on && tesk::call(tesk::global("QueryTransparent"_n), h.attr("host_mac"_n)).is_none()) continue;
        tesk::call_method(h, "get_sock"_n).attr("transparency"_n) = py::bool_(on);
    }
}

// The flag is read from the class at each call and copied, so pack holds its own bytes whatever
// happens to the attribute later.
std::string marker() {
    std::string flag;
    tesk::infra::buffer_copy(global("Transparent"_n).attr("ORTA_FLAG"_n), flag);
    return flag;
}

// The envelope's time-out field: ceil(timeout) as int.to_bytes(2, "big") gives
// it, refused outside 0..65535 as to_bytes refuses it.
py::object timeout_field(py::handle timeout) {
    // For example 2.3 is rounded up to 3 and gives the bytes 00 03, while 65535.5 becomes 65536
    // and no longer fits two bytes.
    return tesk::call_method(tesk::call_method(py::module_::import("math"), "ceil"_n, timeout), "to_bytes"_n, 2, "big");
}

// dst does not go into the envelope itself: its bytes become MAC text, the text is looked up, and
// the relay port found is turned back into 6 bytes for the outer destination. A lookup that yields
// None stops at the exact str check of MacToBytes.
py::object pack(Call& c) {
    // Every step that runs Python code comes first: views are taken only at the
    // end, so no callback can move or free the bytes they point to.
    py::object payload = c["payload"], src = c["src"];
    std::size_t length = py::len(payload);
    py::object port = tesk::call(tesk::global("MacToBytes"_n), tesk::call(tesk::global("QueryTransparent"_n), tesk::call(tesk::global("MacFromBytes"_n), c["dst"])));
    tesk::infra::require_6s(port);
    tesk::infra::require_6s(src);
    std::uint16_t inner_len = tesk::infra::struct_ushort(length);
    py::object field = timeout_field(c["timeout"]);
    std::string flag = marker();
    tesk::infra::concatenable(payload);
    // no Python code runs from here on
    tesk::Buffer port_bytes(port), src_bytes(src), inner(payload), timeout(field);
    // math.ceil may return an object with its own to_bytes, so the size is confirmed before two
    // bytes are read as one big-endian number.
    if (timeout.size() != 2)
        tesk::raise(PyExc_ValueError, "the time-out field takes 2 bytes, to_bytes gave " + std::to_string(timeout.size()));
    return tesk::infra::to_bytes(tesk::wire::envelope(tesk::infra::view_of(port_bytes), tesk::infra::view_of(src_bytes),
                                                      inner_len, tesk::infra::view_of(flag),
                                                      static_cast<std::uint16_t>(tesk::infra::view_of(timeout).be(0, 2)),
                                                      tesk::infra::view_of(inner)));
}

// The cut is 14 header bytes plus the 20 bytes of ORTA_FLAG, 34 in all, which equals kEnvelopeLen.
// One slice object serves every packet, and the marker is not compared here.
py::object unpack(Call& c) {
    py::int_ prefix(tesk::wire::kHeaderLen + py::len(global("Transparent"_n).attr("ORTA_FLAG"_n)));
    py::object rest = py::reinterpret_steal<py::object>(PySlice_New(prefix.ptr(), nullptr, nullptr));
    py::list out;
    for (py::handle item : c["payload"]) out.append(item[rest]);
    return out;
}

py::object mac_from_bytes(Call& c) {
    py::object b = c["bytecodes"];
    // The PyBytes macros below do no type check of their own, so the exact type has to be settled
    // first.
    tesk::require_exact(b, &PyBytes_Type, "bytecodes");
    return py::str(tesk::bytes::mac_to_text(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b.ptr())),
                                            static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))));
}

// Each field between colons gives one byte, so "0a:f" becomes 0a 0f. The number of fields is not
// checked here; pack does that with require_6s.
py::object mac_to_bytes(Call& c) {
    py::object mac = c["mac"];
    tesk::require_exact(mac, &PyUnicode_Type, "mac");
    std::string out;
    for (py::handle field : tesk::call_method(mac, "split"_n, ":")) {
        // A field that is no hexadecimal number returns null with the Python error already set,
        // which is passed on.
        PyObject* n = PyLong_FromUnicodeObject(field.ptr(), 16);  // int(field, 16)
        if (!n) throw py::error_already_set();
        py::object value = py::reinterpret_steal<py::object>(n);
        py::bytes one = tesk::call_method(value, "to_bytes"_n, 1, "big");  // OverflowError outside 0..ff
        out += std::string(one);
    }
    return tesk::infra::to_bytes(out);
}

py::object transit_init(Call& c) {
    py::object self = c.self();
    self.attr("net_interface"_n) = c["net_interface"];
    // Packet sockets take the protocol in network byte order: on a little-endian host htons turns
    // 3 into 768.
    py::object proto = tesk::call_method(global("socket"_n), "htons"_n, global("ETH_P_ALL"_n));
    tesk::infra::open_packet_sockets(self, kSock, kRecvSock, self.attr("net_interface"_n), proto);
    return py::none();
}

py::object transit_send(Call& c) {
    py::object payload = c["payload"];
    // An empty payload sends nothing, and the addresses are then not looked at.
    if (py::len(payload) == 0) return py::none();
    tesk::call_method(c.self().attr(kSock), "send"_n, tesk::infra::frame_of(c["dst"], c["src"], payload));
    return py::none();
}

// One packet of up to 4096 bytes is split into the 12 address bytes, the 2 type bytes and the
// rest, followed by the sender address from recvfrom. The views point into got[0], which got keeps
// alive until the pieces are copied.
py::object transit_receive(Call& c) {
    py::tuple got = tesk::call_method(c.self().attr(kRecvSock), "recvfrom"_n, 4096);
    tesk::Buffer pkt(got[0]);
    tesk::wire::View v(pkt.data(), pkt.size());
    return py::make_tuple(tesk::infra::to_bytes(v.slice(0, 12)), tesk::infra::to_bytes(v.slice(12, 2)),
                          tesk::infra::to_bytes(v.slice(14, SIZE_MAX)), got[1]);
}

}  // namespace

TESK_MODULE(transparent, m) {
    tesk::Module mod(m, tesk::module_doc({"分布式计算终端的透传"}));
    mod.import_as("socket", "socket");
    // src.awgdevice fetches this module inside run, not while loading, so the two can refer to
    // each other.
    mod.from_import("src.awgdevice", {"AWGDevice"});
    mod.from_import("src.infrastructure.devicebase", {"DeviceBase"});
    mod.from_import("src.infrastructure.config", {"QueryTransparent"});
    mod.attr("ETH_P_ALL", py::int_(3));

    tesk::Class cls("Transparent", py::tuple(), "");
    // 4 letters and 16 zero bytes make 20, the relay header's length. unpack depends on this
    // length, while the envelope carries just the first 8 bytes.
    cls.attr("ORTA_FLAG", py::bytes(std::string("ORTA") + std::string(16, '\0')));
    cls.def(Sig("__init__", {"self", "device"}), "", init);
    cls.def(Sig("__call__", {"self"}).star().starstar(), "", [](Call&) { return py::none(); });
    cls.def(Sig("__enter__", {"self"}), "", [](Call& c) {
        set_transparency(c, true);
        return py::none();
    });
    // The result None is false to Python, so an exception from the with block goes on to the
    // caller. The None defaults let disable call this without arguments.
    cls.def(Sig("__exit__", {"self", {"exc_type", py::none()}, {"exc_val", py::none()}, {"exc_tb", py::none()}}), "",
            [](Call& c) {
                set_transparency(c, false);
                return py::none();
            });
    cls.def_static(Sig("pack", {"dst", "src", "payload", {"timeout", py::int_(0)}}).star().starstar(), "", pack);
    cls.def_static(Sig("unpack", {"payload"}), "", unpack);
    cls.def(Sig("enable", {"self"}), "", [](Call& c) { return tesk::call_method(c.self(), "__enter__"_n); });
    cls.def(Sig("disable", {"self"}), "", [](Call& c) { return tesk::call_method(c.self(), "__exit__"_n); });
    cls.create();

    mod.def(Sig("MacFromBytes", {"bytecodes"}), "", mac_from_bytes);
    mod.def(Sig("MacToBytes", {"mac"}), "", mac_to_bytes);

    tesk::Class transit("Transit", py::tuple(), "");
    transit.def(Sig("__init__", {"self", "net_interface"}), "", transit_init);
    transit.def(Sig("send", {"self", "dst", "src", "payload"}), "", transit_send);
    transit.def(Sig("receive", {"self"}), "", transit_receive);
    // the sockets are closed with the link, not left to the garbage collector
    transit.def(Sig("__del__", {"self"}), "", [](Call& c) {
        tesk::infra::close_quietly(c.self(), kSock);
        tesk::infra::close_quietly(c.self(), kRecvSock);
        return py::none();
    });
    transit.create();
}
