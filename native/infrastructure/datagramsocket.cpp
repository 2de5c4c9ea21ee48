// src.infrastructure.datagramsocket: the UDP transport of a board handle.
#include "pyhelp.hpp"
#include "rxloop.hpp"
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"

#include <arpa/inet.h>

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;
using tesk::global;

namespace {

// Spelled as Python mangles self.__sendsock inside the class DatagramSocket, so code written in
// such a class body finds the same attribute.
constexpr tesk::Name kSock = "_DatagramSocket__sendsock"_n;

// A reply is a datagram of the expected length from the board's address (any
// port); when the board address is a broadcast address, any board may answer.
// Whether it is one is asked of the system only when a datagram of the
// expected length comes from another address, once per call.
class Replies : public tesk::rx::Source {
  public:
    Replies(py::handle self, py::handle type_len) : kind_(tesk::rx::expected_length(type_len)) {
        py::object ip = self.attr("ip"_n);
        in_addr a{};
        std::optional<std::string_view> text;
        // Only an exact str that parses as a dotted IPv4 address skips the name lookup; anything
        // else is handed to gethostbyname, whose errors reach the caller.
        if (tesk::is_exact_str(ip)) text = tesk::strict_utf8(ip);
        if (!text || inet_pton(AF_INET, text->data(), &a) != 1) {
            // a host name: resolved the way sendto resolves it
            std::string addr = tesk::call_method(global("socket"_n), "gethostbyname"_n, ip).cast<std::string>();
            inet_pton(AF_INET, addr.c_str(), &a);
        }
        // Kept in network byte order, the form sin_addr.s_addr has, so judge can compare the two
        // without conversion.
        board_ = a.s_addr;
    }

    tesk::rx::Verdict judge(const tesk::wire::Reader& r, std::size_t i) override {
        tesk::wire::View d = r.data(i);
        // The sign is tested before the cast, since a negative length would turn into a huge
        // unsigned one. A negative kind_ matches no datagram.
        if (kind_ < 0 || d.size != static_cast<std::size_t>(kind_)) return {tesk::rx::Verdict::WrongKind, {}};
        const sockaddr_storage& from = r.from(i);
        // The family is checked before the address is read as sockaddr_in. The port is left out of
        // the comparison.
        bool board = from.ss_family == AF_INET && reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr == board_;
        if (!board && !any_sender()) return {tesk::rx::Verdict::Dropped, {}, "The received packet is not from the board, continue"};
        return {tesk::rx::Verdict::Match, d};
    }

  private:
    bool any_sender() {
        // Three states: -1 is unasked, 0 and 1 are the remembered answer, so later foreign
        // datagrams cost no further query.
        if (any_sender_ < 0) any_sender_ = tesk::wire::is_broadcast(board_) ? 1 : 0;
        return any_sender_ == 1;
    }

    long long kind_;
    in_addr_t board_ = 0;
    int any_sender_ = -1;  // not asked yet
};

py::object sendsock(const Call& c) { return c.self().attr(kSock); }

py::object init(Call& c) {
    py::object self = c.self();
    const py::dict& options = c.kwargs();
    py::object logger = tesk::get(options, "logger");
    if (logger.is_none()) {
        py::object level = tesk::get(options, "log_level", py::str("INFO"));
        py::object name = py::type::handle_of(self).attr("__name__"_n);
        py::object pair = tesk::call(global("getLogger"_n), tesk::kw("name"_n, name), tesk::kw("log_level"_n, level));
        // getLogger answers with a sequence here, and its second item is the logger.
        logger = pair[py::int_(1)];
    }
    self.attr("logger"_n) = logger;
    self.attr("timeout"_n) = py::int_(3);
    self.attr("ip"_n) = c["ip"];
    // The destination port used by send. The send_port argument is a different thing: the local
    // port bound below.
    self.attr("port"_n) = py::int_(10000);
    py::object socket = global("socket"_n);
    py::object sol = socket.attr("SOL_SOCKET"_n);
    // The options go on before bind because SO_REUSEADDR affects the bind itself. SO_BROADCAST is
    // needed for sending to a broadcast address, which the system otherwise refuses.
    self.attr(kSock) = tesk::infra::open_socket(socket.attr("AF_INET"_n), socket.attr("SOCK_DGRAM"_n), py::int_(0), [&](py::object s) {
        tesk::call_method(s, "setsockopt"_n, sol, socket.attr("SO_BROADCAST"_n), 1);
        tesk::call_method(s, "setsockopt"_n, sol, socket.attr("SO_REUSEADDR"_n), 1);
        // Asks for 1 GiB (1073741824 bytes) of receive buffer; Linux silently limits the request
        // to its configured maximum.
        tesk::call_method(s, "setsockopt"_n, sol, socket.attr("SO_RCVBUF"_n), 0x40000000);
        tesk::call_method(s, "bind"_n, py::make_tuple(c["local_ip"], py::int_(c["send_port"])));
    });
    return py::none();
}

}  // namespace

TESK_MODULE(datagramsocket, m) {
    tesk::Module mod(m);
    mod.import_as("socket", "socket");
    mod.from_import("src.infrastructure.TeskLogHandlers", {"getLogger"});

    tesk::Class cls("DatagramSocket", py::tuple(), tesk::class_doc({"基于udp协议的socket，用于网络收发包"}));
    cls.def(Sig("__enter__", {"self"}), "", [](Call& c) { return c.self(); });
    // Returning True makes Python suppress an exception raised in the with block. The socket stays
    // open until close is called.
    cls.def(Sig("__exit__", {"self", "exc_type", "exc_val", "exc_tb"}), "", [](Call&) { return py::bool_(true); });
    cls.def(Sig("__init__", {"self", "ip", "send_port", "local_ip"}).starstar(), "", init);
    // Extra arguments are accepted and ignored, which lets DeviceBase.send forward whatever it was
    // given to any transport.
    cls.def(Sig("send", {"self", "payload"}).star().starstar(), "", [](Call& c) {
        py::object self = c.self();
        tesk::call_method(sendsock(c), "sendto"_n, c["payload"], py::make_tuple(self.attr("ip"_n), self.attr("port"_n)));
        return py::none();
    });
    // Takes the next datagram from any sender, without the checks Replies makes, and drops the
    // sender's address. Bytes beyond 4096 in a datagram are lost.
    cls.def(Sig("recv", {"self"}), "", [](Call& c) {
        py::tuple got = tesk::call_method(sendsock(c), "recvfrom"_n, 4096);
        py::object data = got[0];
        return py::make_tuple(data, py::len(data));
    });
    cls.def(Sig("recv_by_type", {"self", "type_len", {"timeout", py::none()}}), "",
            [](Call& c) { return tesk::rx::recv_by_type<Replies>(c, "type_len", sendsock(c)); });
    // Shares Replies with recv_by_type, so both calls accept a datagram by the same length and
    // address rules.
    cls.def(Sig("recv_batch_by_type", {"self", "type_len", "batch_size", {"timeout", py::none()}}), "",
            [](Call& c) { return tesk::rx::recv_batch_by_type<Replies>(c, sendsock(c)); });
    cls.def(Sig("close", {"self"}), "", [](Call& c) {
        tesk::call_method(sendsock(c), "close"_n);
        return py::none();
    });
    cls.create();
}
