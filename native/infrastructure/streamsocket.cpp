// src.infrastructure.streamsocket: a TCP client of the service on local port 5080.
#include "pyhelp.hpp"
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;
using tesk::global;

namespace {

const char* const kSock = "_StreamSocket__sendsock";

py::object init(Call& c) {
    py::object self = c.self();
    self.attr("timeout") = py::int_(3);
    self.attr("ip") = py::str("localhost");
    self.attr("port") = py::int_(5080);
    py::object socket = global("socket");
    self.attr(kSock) = tesk::infra::open_socket(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"), py::int_(0), [&](py::object s) {
        s.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_REUSEADDR"), 1);
        s.attr("connect")(py::make_tuple(self.attr("ip"), self.attr("port")));
    });
    return py::none();
}

}  // namespace

TESK_MODULE(streamsocket, m) {
    tesk::Module mod(m);
    mod.import_as("socket", "socket");

    tesk::Class cls("StreamSocket", py::tuple(), "");
    cls.def(Sig("__enter__", {"self"}), "", [](Call& c) { return c.self(); });
    cls.def(Sig("__exit__", {"self", "exc_type", "exc_val", "exc_tb"}), "", [](Call&) { return py::bool_(true); });
    cls.def(Sig("__init__", {"self"}).starstar(), "", init);
    cls.def(Sig("send", {"self", "payload"}), "", [](Call& c) {
        tesk::require_exact(c["payload"], &PyUnicode_Type, "payload");
        c.self().attr(kSock).attr("send")(c["payload"].attr("encode")("utf-8"));
        return py::none();
    });
    cls.def(Sig("recv_resp", {"self", "size"}), "", [](Call& c) { return c.self().attr(kSock).attr("recv")(c["size"]); });
    cls.def(Sig("close", {"self"}), "", [](Call& c) {
        c.self().attr(kSock).attr("close")();
        return py::none();
    });
    cls.create();
}
