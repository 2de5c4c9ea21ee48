// What the BDAC modules share on the Python side: number operations with
// Python's errors, the packets' initialiser and field writes, the board
// connections' common operations and the readback reply.
#pragma once

#include "tesk/bytes.hpp"
#include "tesk/pyclass.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace tesk::bdac {

using bytes::View;

// A non-negative int as uint64 (OverflowError when it is larger).
std::uint64_t to_count(py::handle value);

// ---- packets on Generator ------------------------------------------------------
// __init__(self, **kwargs): Generator.__init__(self, pkt_len, **kwargs) through super().
Body packet_init(int pkt_len);
// self.<setter>(offset, value); its result is dropped.
void put(py::handle self, Name setter, py::handle offset, py::handle value);

// ---- board connections on DeviceBase ---------------------------------------------
// The length of the readback reply, by which it is recognised.
constexpr int kReadBackLen = 70;

py::object editor(const Call& c);
// __init__(self, host, **kwargs): DeviceBase first, then the editor class the
// module binds under `editor_class`, built from the options as received.
Body connection_init(const char* editor_class);
// Sends every memory content the editor yields; logs `info_text` (a format
// pattern taking the board name) after each send when it is given.
void send_memory(py::handle self, const char* info_text);
// self.send(content), then the info line formatted with the board name.
void send_logged(py::handle self, py::handle content, const char* info_text);
// play: the editor compiles; the memory contents go out when it asks for
// them, then self.reg(<the named arguments of the call>).
Body play(std::initializer_list<const char*> reg_args);
// The four setters, in definition order, each handing its arguments to the
// editor; the later generation's play at once and take `trigger_times`.
void def_setters(Class& cls, bool later_generation);

// The readback reply's bytes when it is one: a buffer of exactly 70 bytes;
// any other length is no reply.
class ReadBack {
  public:
    explicit ReadBack(py::handle reply);
    bool valid() const { return view_.size == kReadBackLen; }
    std::uint8_t version() const { return view_.u8(0); }
    std::uint32_t count() const { return static_cast<std::uint32_t>(view_.le(1, 4)); }
    py::bytes count_bytes() const;

  private:
    Buffer buffer_;
    View view_;
};

}  // namespace tesk::bdac

// The names every BDAC binding file uses.
namespace tesk::bdac::binding {
namespace py = pybind11;
namespace bdac = tesk::bdac;
using tesk::Call;
using tesk::Sig;
using tesk::global;
using tesk::steal;
}  // namespace tesk::bdac::binding
