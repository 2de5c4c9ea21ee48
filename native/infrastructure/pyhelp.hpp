// Python-side helpers shared by the board-communication modules.
#pragma once

#include "tesk/pyutil.hpp"
#include "wire.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tesk::infra {

// A struct "6s" argument: bytes or bytearray, else struct.error.
void require_6s(py::handle o);
// Its bytes, held.
Buffer struct_6s(py::handle o);
// A struct "H" value that is a length: struct.error above 65535.
std::uint16_t struct_ushort(std::size_t n);

// The contents of a buffer-protocol object, or nothing when it has none.
bool buffer_copy(py::handle o, std::string& out);

// False only when `logger` is a standard logging.Logger whose own
// isEnabledFor(DEBUG) would answer False from its state now (disabled, or
// its cached decision for DEBUG is False): logger.debug(...) would then do
// nothing, so a hot loop need not call it. Any other logger: true.
bool debug_may_log(py::handle logger);

// `o`, when bytes + o would work; else the TypeError that it raises.
py::handle concatenable(py::handle o);

// struct.pack("!6s6sH", dst, src, len(payload)) + payload, with the errors
// of struct and of bytes concatenation.
py::bytes frame_of(py::handle dst, py::handle src, py::handle payload);

// Two packet sockets of protocol `proto` (network order): the send socket,
// bound to `netif`, as attribute `send_attr`, and the unbound receive socket
// as `recv_attr`. When a step fails, the sockets made so far are closed.
void open_packet_sockets(py::handle self, Name send_attr, Name recv_attr, py::handle netif, py::handle proto);

// Closes `sock`, or what the attribute `attr` of `self` holds if it has it;
// never raises.
void close_quietly(py::handle sock) noexcept;
void close_quietly(py::handle self, Name attr) noexcept;

inline py::bytes to_bytes(const std::string& s) { return py::bytes(s.data(), s.size()); }
inline py::bytes to_bytes(wire::View v) { return py::bytes(reinterpret_cast<const char*>(v.data), v.size); }
inline wire::View view_of(const std::string& s) { return wire::View(s.data(), s.size()); }
inline wire::View view_of(const Buffer& b) { return wire::View(b.data(), b.size()); }

// A new socket.socket(family, type, proto) of the host's socket module as
// this module bound it, with every option set; closed again when a later
// step of `setup` fails, so a failed construction leaves no open socket.
template <typename F>
py::object open_socket(py::object family, py::object type, py::object proto, F setup) {
    py::object s = call_method(global("socket"_n), "socket"_n, family, type, proto);
    try {
        setup(s);
    } catch (...) {
        close_quietly(s);
        throw;
    }
    return s;
}

}  // namespace tesk::infra
