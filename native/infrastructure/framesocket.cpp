// src.infrastructure.framesocket: the raw-frame transport of a board on a
// Linux interface.
#include "pyhelp.hpp"
#include "rxloop.hpp"
#include "tesk/pyclass.hpp"

#include <net/if.h>
#include <netpacket/packet.h>

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;
using tesk::global;
using tesk::wire::View;

namespace {

const char* const kSock = "_framesocket__sock";
const char* const kRecvSock = "_framesocket__recvsock";

// The bytes a filter compares with, or, for a value that has none (so that
// Python's == would never hold), a text longer than any field it meets.
std::string comparable(py::handle o, std::size_t longer_than) {
    std::string out;
    if (!tesk::infra::buffer_copy(o, out)) out.assign(longer_than + 1, '\0');
    return out;
}

// What recv() keeps of frames: the envelope test while pass-through is on,
// then the interface and the address pair. `transparency` is read anew for
// every frame, the relay marker only once pass-through is seen on.
class FrameFilter {
  public:
    explicit FrameFilter(py::handle self)
        : self_(self), src_(comparable(self.attr("src"), 6)), dst_(comparable(self.attr("dst"), 6)) {}

    tesk::wire::Frame judge(View frame, bool on_interface) {
        tesk::wire::FrameRule rule;
        rule.transparency = tesk::truthy(self_.attr("transparency"));
        if (rule.transparency && !marker_loaded_) {
            py::object flag = global("Transparent").attr("ORTA_FLAG");
            marker_ = comparable(flag[py::slice(0, tesk::wire::kMarkerLen, 1)], tesk::wire::kMarkerLen);
            marker_loaded_ = true;
        }
        rule.marker = tesk::infra::view_of(marker_);
        rule.src = tesk::infra::view_of(src_);
        rule.dst = tesk::infra::view_of(dst_);
        return tesk::wire::filter_frame(frame, on_interface, rule);
    }

    void log_drop(tesk::wire::Drop d) { tesk::log(self_.attr("logger"), "debug", tesk::wire::drop_text(d)); }

  private:
    py::handle self_;
    std::string src_, dst_, marker_;
    bool marker_loaded_ = false;
};

// The receive loops' rule: frames that pass recv()'s filters and whose type
// bytes equal uto2bBE(expected kind).
class Frames : public tesk::rx::Source {
  public:
    Frames(py::handle self, py::handle type_len)
        : expected_(comparable(global("uto2bBE")(type_len), 2)), filter_(self) {
        py::object netif = self.attr("netif");
        auto name = tesk::is_exact_str(netif) ? tesk::strict_utf8(netif) : std::nullopt;  // no interface has a lone surrogate
        ifindex_ = name ? if_nametoindex(name->c_str()) : 0;
    }

    tesk::rx::Verdict judge(const tesk::wire::Reader& r, std::size_t i) override {
        const auto& from = reinterpret_cast<const sockaddr_ll&>(r.from(i));
        bool on_interface = ifindex_ != 0 && from.sll_family == AF_PACKET && static_cast<unsigned>(from.sll_ifindex) == ifindex_;
        tesk::wire::Frame f = filter_.judge(r.data(i), on_interface);
        if (f.drop != tesk::wire::Drop::None) return {tesk::rx::Verdict::Dropped, {}, tesk::wire::drop_text(f.drop)};
        if (!tesk::wire::same(f.type, tesk::infra::view_of(expected_))) return {tesk::rx::Verdict::WrongKind, {}};
        return {tesk::rx::Verdict::Match, f.payload};
    }

  private:
    std::string expected_;
    FrameFilter filter_;
    unsigned ifindex_ = 0;
};

py::object init(Call& c) {
    py::object self = c.self();
    c.super().attr("__init__")(c["dst"], c["netif"], **c.kwargs());
    py::object system = global("platform").attr("system")().attr("lower")();
    if (!system.equal(py::str("linux"))) tesk::raise_args(PyExc_SystemError, py::make_tuple("未适配的操作系统:", system));
    tesk::infra::open_packet_sockets(self, kSock, kRecvSock, self.attr("netif"), global("socket").attr("htons")(3));
    return py::none();
}

py::object send_frame(Call& c) {
    py::object self = c.self(), payload = c["payload"];
    if (py::len(payload) == 0) return py::none();
    py::object frame = tesk::infra::frame_of(self.attr("dst"), self.attr("src"), payload);
    if (tesk::truthy(self.attr("transparency")))
        frame = global("Transparent").attr("pack")(self.attr("dst"), self.attr("src"), frame, *c.args(), **c.kwargs());
    self.attr(kSock).attr("send")(frame);
    return py::none();
}

py::object recv_frame(Call& c) {
    py::object self = c.self();
    py::tuple got = self.attr(kRecvSock).attr("recvfrom")(4096);
    py::object pkt = got[0], addr = got[1];
    FrameFilter filter(self);
    bool on_interface = py::object(addr[py::int_(0)]).equal(self.attr("netif"));
    tesk::wire::Frame f = filter.judge(View(PyBytes_AS_STRING(pkt.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(pkt.ptr()))),
                                       on_interface);
    if (f.drop != tesk::wire::Drop::None) {
        filter.log_drop(f.drop);
        return py::make_tuple(py::none(), py::none());
    }
    return py::make_tuple(tesk::infra::to_bytes(f.payload), tesk::infra::to_bytes(f.type));
}

}  // namespace

PYBIND11_MODULE(framesocket, m) {
    tesk::Module mod(m);
    mod.import_as("platform", "platform");
    mod.import_as("socket", "socket");
    mod.from_import("src.infrastructure.basesocket", {"BaseSocket"});
    mod.from_import("src.infrastructure.TeskLogHandlers", {"getLogger"});
    mod.from_import("src.infrastructure.netif", {"QueryMAC", "Mac2Byte"});
    mod.from_import("src.infrastructure.transcoding", {"uto2bBE"});
    mod.from_import("src.infrastructure.transparent", {"Transparent", "MacFromBytes", "MacToBytes"});
    mod.from_import("src.infrastructure.config", {"QueryTransparent"});

    tesk::Class cls("framesocket", py::make_tuple(global("BaseSocket")), tesk::class_doc({"原始套接字"}));
    cls.def(Sig("__enter__", {"self"}), "", [](Call& c) { return c.self(); });
    cls.def(Sig("__exit__", {"self", "exc_type", "exc_val", "exc_tb"}), "", [](Call& c) {
        c.self().attr("close")();
        return py::bool_(true);
    });
    cls.def(Sig("__init__", {"self", "dst", "netif"}).starstar(), "", init);
    cls.def(Sig("send", {"self", "payload"}).star().starstar(), "", send_frame);
    cls.def(Sig("recv", {"self"}), "", recv_frame);
    cls.def(Sig("recv_by_type", {"self", "pkt_type", {"timeout", py::none()}}), "",
            [](Call& c) { return tesk::rx::recv_by_type<Frames>(c, "pkt_type", c.self().attr(kRecvSock)); });
    cls.def(Sig("recv_batch_by_type", {"self", "type_len", "batch_size", {"timeout", py::none()}}), "",
            [](Call& c) { return tesk::rx::recv_batch_by_type<Frames>(c, c.self().attr(kRecvSock)); });
    cls.def(Sig("close", {"self"}), "", [](Call& c) {
        c.self().attr(kSock).attr("close")();
        c.self().attr(kRecvSock).attr("close")();
        return py::none();
    });
    cls.create();
}
