// src.infrastructure.streamsocket: a TCP client of the service on local port 5080.
#include "pyhelp.hpp"
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;
using tesk::global;

namespace {

constexpr tesk::Name kSock = "_StreamSocket__sendsock"_n;

py::object init(Call& c) {
    py::object self = c.self();
    self.attr("timeout"_n) = py::int_(3);
    self.attr("ip"_n) = py::str("localhost");
    self.attr("port"_n) = py::int_(5080);
    py::object socket = global("socket"_n);
    // The attribute is assigned only after the option is set and the connection stands. If either
    // step fails, open_socket() closes the new socket and the error leaves __init__.
    self.attr(kSock) = tesk::infra::open_socket(socket.attr("AF_INET"_n), socket.attr("SOCK_STREAM"_n), py::int_(0), [&](py::object s) {
        tesk::call_method(s, "setsockopt"_n, socket.attr("SOL_SOCKET"_n), socket.attr("SO_REUSEADDR"_n), 1);
        // "localhost" is resolved by connect() itself, to an IPv4 address because the socket is
        // AF_INET.
        tesk::call_method(s, "connect"_n, py::make_tuple(self.attr("ip"_n), self.attr("port"_n)));
    });
    return py::none();
}

}  // namespace

// The socket module is bound before the class exists, since __init__ and open_socket() both find
// it through global().
TESK_MODULE(streamsocket, m) {
    tesk::Module mod(m);
    mod.import_as("socket", "socket");

    tesk::Class cls("StreamSocket", py::tuple(), "");
    cls.def(Sig("__enter__", {"self"}), "", [](Call& c) { return c.self(); });
    cls.def(Sig("__exit__", {"self", "exc_type", "exc_val", "exc_tb"}), "", [](Call&) { return py::bool_(true); });
    cls.def(Sig("__init__", {"self"}).starstar(), "", init);
    cls.def(Sig("send", {"self", "payload"}), "", [](Call& c) {
        tesk::require_exact(c["payload"], &PyUnicode_Type, "payload");
        // The text travels as UTF-8, so the byte count can exceed the character count: "é" takes
        // two bytes.
        tesk::call_method(c.self().attr(kSock), "send"_n, tesk::call_method(c["payload"], "encode"_n, "utf-8"));
        return py::none();
    });
    // TCP keeps no message borders: one call may return fewer than `size` bytes, and empty bytes
    // mean the peer has closed its side. A caller that needs a full reply has to repeat the call.
    cls.def(Sig("recv_resp", {"self", "size"}), "", [](Call& c) { return tesk::call_method(c.self().attr(kSock), "recv"_n, c["size"]); });
    cls.def(Sig("close", {"self"}), "", [](Call& c) {
        tesk::call_method(c.self().attr(kSock), "close"_n);
        return py::none();
    });
    cls.create();
}
