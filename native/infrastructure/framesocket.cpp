// src.infrastructure.framesocket: the raw-frame transport of a board on a
// Linux interface.
#include "pyhelp.hpp"
#include "rxloop.hpp"
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"

#include <net/if.h>
#include <netpacket/packet.h>

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;
using tesk::global;
using tesk::wire::View;

namespace {

// Python mangles __sock inside a class named framesocket to this spelling. attr() does no
// mangling, so the full form is written out and has to follow the class name.
constexpr tesk::Name kSock = "_framesocket__sock"_n;
constexpr tesk::Name kRecvSock = "_framesocket__recvsock"_n;

// The bytes a filter compares with, or, for a value that has none (so that
// Python's == would never hold), a text longer than any field it meets.
std::string comparable(py::handle o, std::size_t longer_than) {
    std::string out;
    // An address held as a str has no buffer, for example, so with longer_than 6 it becomes seven
    // zero bytes.
    if (!tesk::infra::buffer_copy(o, out)) out.assign(longer_than + 1, '\0');
    return out;
}

// What recv() keeps of frames: the envelope test while pass-through is on,
// then the interface and the address pair. `transparency` is read anew for
// every frame, the relay marker only once pass-through is seen on.
class FrameFilter {
  public:
    // The addresses are copied once per filter: recv() builds a new filter for each call, while a
    // typed receive keeps one for its whole wait. self_ is a borrowed handle, so the object must
    // outlive the filter.
    explicit FrameFilter(py::handle self)
        : self_(self), src_(comparable(self.attr("src"_n), 6)), dst_(comparable(self.attr("dst"_n), 6)) {}

    tesk::wire::Frame judge(View frame, bool on_interface) {
        tesk::wire::FrameRule rule;
        rule.transparency = tesk::truthy(self_.attr("transparency"_n));
        if (rule.transparency && !marker_loaded_) {
            py::object flag = global("Transparent"_n).attr("ORTA_FLAG"_n);
            marker_ = comparable(flag[py::slice(0, tesk::wire::kMarkerLen, 1)], tesk::wire::kMarkerLen);
            // Set only after the load succeeded, so a lookup that raises does not leave an empty
            // marker that counts as loaded.
            marker_loaded_ = true;
        }
        // The rule borrows the strings of this object. The marker's view has to be taken after the
        // load above, since assigning marker_ may move its bytes.
        rule.marker = tesk::infra::view_of(marker_);
        rule.src = tesk::infra::view_of(src_);
        rule.dst = tesk::infra::view_of(dst_);
        return tesk::wire::filter_frame(frame, on_interface, rule);
    }

    void log_drop(tesk::wire::Drop d) { tesk::log(self_.attr("logger"_n), "debug"_n, tesk::wire::drop_text(d)); }

  private:
    py::handle self_;
    std::string src_, dst_, marker_;
    bool marker_loaded_ = false;
};

// The receive loops' rule: frames that pass recv()'s filters and whose type
// bytes equal uto2bBE(expected kind).
class Frames : public tesk::rx::Source {
  public:
    // Members initialise in declaration order: uto2bBE converts the kind first, then src and dst
    // are read, and the body reads netif last. A failure at one step raises before the later ones
    // run.
    Frames(py::handle self, py::handle type_len)
        : expected_(comparable(tesk::call(global("uto2bBE"_n), type_len), 2)), filter_(self) {
        // The name is resolved once per receive call, which leaves an integer comparison for each
        // packet. if_nametoindex() gives 0 for an unknown name, and judge() takes 0 as matching
        // nothing.
        py::object netif = self.attr("netif"_n);
        // a name no interface can have matches no frame
        if (auto name = tesk::is_exact_str(netif) ? tesk::strict_utf8(netif) : std::nullopt)
            ifindex_ = if_nametoindex(name->data());
    }

    tesk::rx::Verdict judge(const tesk::wire::Reader& r, std::size_t i) override {
        const auto& from = reinterpret_cast<const sockaddr_ll&>(r.from(i));
        // The family is tested before the index because sll_ifindex has its meaning only in an
        // AF_PACKET address.
        bool on_interface = ifindex_ != 0 && from.sll_family == AF_PACKET && static_cast<unsigned>(from.sll_ifindex) == ifindex_;
        tesk::wire::Frame f = filter_.judge(r.data(i), on_interface);
        if (f.drop != tesk::wire::Drop::None) return {tesk::rx::Verdict::Dropped, {}, tesk::wire::drop_text(f.drop)};
        // Type and payload are looked at only once the frame has passed the filter. On a mismatch
        // recv_one() logs a line and waits on, while recv_batch() skips the frame silently.
        if (!tesk::wire::same(f.type, tesk::infra::view_of(expected_))) return {tesk::rx::Verdict::WrongKind, {}};
        // The payload is still a view here; the loops copy it into a bytes object before they read
        // again.
        return {tesk::rx::Verdict::Match, f.payload};
    }

  private:
    std::string expected_;
    FrameFilter filter_;
    unsigned ifindex_ = 0;
};

py::object init(Call& c) {
    py::object self = c.self();
    // The base __init__ runs first, and netif is then read back from self, so the sockets use the
    // value the object holds and not the raw argument.
    tesk::call_args(c.super().attr("__init__"_n), {c["dst"], c["netif"]}, {}, c.kwargs());
    py::object system = tesk::call_method(tesk::call_method(global("platform"_n), "system"_n), "lower"_n);
    // Tested before any socket is opened, so a refusal leaves nothing to close.
    if (!system.equal(py::str("linux"))) tesk::raise_args(PyExc_SystemError, py::make_tuple("未适配的操作系统:", system));
    // htons() puts the protocol in network order, as open_packet_sockets() expects: on a
    // little-endian host 3 becomes 0x0300, or 768.
    tesk::infra::open_packet_sockets(self, kSock, kRecvSock, self.attr("netif"_n), tesk::call_method(global("socket"_n), "htons"_n, 3));
    return py::none();
}

py::object send_frame(Call& c) {
    py::object self = c.self(), payload = c["payload"];
    // An empty payload sends nothing and is no error.
    if (py::len(payload) == 0) return py::none();
    // Both addresses, the two length bytes and the payload follow one another, so a payload of 3
    // bytes makes a frame of 6 + 6 + 2 + 3 = 17.
    py::object frame = tesk::infra::frame_of(self.attr("dst"_n), self.attr("src"_n), payload);
    // With pass-through on, the finished frame becomes the content that pack() wraps, under the
    // same address pair. The extra arguments of send() are used only on this path.
    if (tesk::truthy(self.attr("transparency"_n)))
        frame = tesk::call_args(global("Transparent"_n).attr("pack"_n), {self.attr("dst"_n), self.attr("src"_n), frame}, c.args(),
                                c.kwargs());
    tesk::call_method(self.attr(kSock), "send"_n, frame);
    return py::none();
}

// Takes one packet per call and does not retry: a dropped frame yields (None, None), which callers
// must tell apart from a real (payload, type) pair.
py::object recv_frame(Call& c) {
    py::object self = c.self();
    py::tuple got = tesk::call_method(self.attr(kRecvSock), "recvfrom"_n, 4096);
    py::object pkt = got[0], addr = got[1];
    FrameFilter filter(self);
    // The receive socket is not bound, so frames of other interfaces arrive too. The first item of
    // a packet address in Python is the interface name, hence a comparison by name here and by
    // index in Frames.
    bool on_interface = py::object(addr[py::int_(0)]).equal(self.attr("netif"_n));
    tesk::Buffer frame(pkt);  // bytes as a socket gives, or any other bytes-like packet
    tesk::wire::Frame f = filter.judge(View(frame.data(), frame.size()), on_interface);
    if (f.drop != tesk::wire::Drop::None) {
        filter.log_drop(f.drop);
        return py::make_tuple(py::none(), py::none());
    }
    // Both fields are copied out while `frame` still holds the packet's buffer.
    return py::make_tuple(tesk::infra::to_bytes(f.payload), tesk::infra::to_bytes(f.type));
}

}  // namespace

// The imports bind names in the module that global() looks up. BaseSocket is needed at once, as
// the base class; socket, platform, uto2bBE and Transparent are looked up again at each use, so
// rebinding one in the module affects later calls.
TESK_MODULE(framesocket, m) {
    tesk::Module mod(m);
    mod.import_as("platform", "platform");
    mod.import_as("socket", "socket");
    mod.from_import("src.infrastructure.basesocket", {"BaseSocket"});
    mod.from_import("src.infrastructure.TeskLogHandlers", {"getLogger"});
    mod.from_import("src.infrastructure.netif", {"QueryMAC", "Mac2Byte"});
    mod.from_import("src.infrastructure.transcoding", {"uto2bBE"});
    mod.from_import("src.infrastructure.transparent", {"Transparent", "MacFromBytes", "MacToBytes"});
    mod.from_import("src.infrastructure.config", {"QueryTransparent"});

    tesk::Class cls("framesocket", py::make_tuple(global("BaseSocket"_n)), tesk::class_doc({"原始套接字"}));
    cls.def(Sig("__enter__", {"self"}), "", [](Call& c) { return c.self(); });
    // The true result makes the with statement suppress an exception raised in its body, after the
    // sockets are closed.
    cls.def(Sig("__exit__", {"self", "exc_type", "exc_val", "exc_tb"}), "", [](Call& c) {
        tesk::call_method(c.self(), "close"_n);
        return py::bool_(true);
    });
    cls.def(Sig("__init__", {"self", "dst", "netif"}).starstar(), "", init);
    cls.def(Sig("send", {"self", "payload"}).star().starstar(), "", send_frame);
    cls.def(Sig("recv", {"self"}), "", recv_frame);
    // The string "pkt_type" given to the template is the key it reads the argument by, so it must
    // match the parameter name in the signature.
    cls.def(Sig("recv_by_type", {"self", "pkt_type", {"timeout", py::none()}}), "",
            [](Call& c) { return tesk::rx::recv_by_type<Frames>(c, "pkt_type", c.self().attr(kRecvSock)); });
    cls.def(Sig("recv_batch_by_type", {"self", "type_len", "batch_size", {"timeout", py::none()}}), "",
            [](Call& c) { return tesk::rx::recv_batch_by_type<Frames>(c, c.self().attr(kRecvSock)); });
    cls.def(Sig("close", {"self"}), "", [](Call& c) {
        tesk::call_method(c.self().attr(kSock), "close"_n);
        tesk::call_method(c.self().attr(kRecvSock), "close"_n);
        return py::none();
    });
    cls.create();
}
