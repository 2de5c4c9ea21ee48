// Byte layouts and socket reads of the board transports. Plain C++: no Python
// types. Every view handed out lies inside what the kernel actually wrote.
#pragma once

#include "tesk/bytes.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tesk::wire {

using bytes::View;

constexpr std::size_t kHeaderLen = 14;    // destination MAC, source MAC, type/length
constexpr std::size_t kOrtaLen = 20;      // the relay's header inside the envelope
constexpr std::size_t kEnvelopeLen = kHeaderLen + kOrtaLen;
constexpr std::size_t kMarkerLen = 8;     // the part of the relay header a receiver checks
constexpr std::size_t kReadSize = 4096;   // one packet is read with a buffer of this size

// Python's `a == b` for two byte strings.
bool same(View a, View b) noexcept;

// The 14-byte header as struct.pack("!6s6sH", dst, src, length) packs it:
// each address padded with zeros or cut to 6 bytes.
void put_header(std::uint8_t* out, View dst, View src, std::uint16_t length) noexcept;

// The header, with `length` in its type/length field, then the payload.
std::string frame(View dst, View src, std::uint16_t length, View payload);

// The 34-byte pass-through envelope in front of `inner` (a whole frame of
// `length` bytes): header to the relay port, marker, reserved, time-out,
// reserved, then the inner frame.
std::string envelope(View port, View src, std::uint16_t length, View marker, std::uint16_t timeout, View inner);

// What the receive filters of the raw-frame transport decide about a frame.
enum class Drop { None, BadOrta, OtherInterface, OtherConnection };
const char* drop_text(Drop d) noexcept;  // the debug line of a dropped frame

struct FrameRule {
    bool transparency = false;
    View marker;  // the relay header's opening bytes (first kMarkerLen are compared)
    View src;     // this host's MAC: required destination
    View dst;     // the board's MAC: required source
};

struct Frame {
    Drop drop = Drop::None;
    View payload;  // every byte after the (inner) header
    View type;     // the (inner) type/length field, as received
};

// Envelope test (pass-through only), then interface test, then address pair.
Frame filter_frame(View frame, bool on_interface, const FrameRule& rule) noexcept;

// Is `addr` (network order) the limited broadcast address or the broadcast
// address of an interface of the calling thread's network namespace?
bool is_broadcast(in_addr_t addr) noexcept;

// Reads packets that are already waiting on a socket, several per system call,
// never blocking and never more than asked for.
class Reader {
  public:
    explicit Reader(std::size_t slots);
    std::size_t slots() const noexcept { return slots_; }
    // Reads up to `max` (at most slots()) packets. Returns how many were read,
    // 0 when none is waiting, or -errno on an error.
    int read(int fd, std::size_t max) noexcept;
    View data(std::size_t i) const noexcept;
    const sockaddr_storage& from(std::size_t i) const noexcept { return addrs_[i]; }

  private:
    // One allocation: headers, buffer descriptors, sender addresses, then the
    // packet bytes (not cleared: only what the kernel wrote is ever read).
    std::size_t slots_;
    std::unique_ptr<std::uint8_t[]> block_;
    mmsghdr* hdrs_;
    iovec* iov_;
    sockaddr_storage* addrs_;
    std::uint8_t* buf_;
};

}  // namespace tesk::wire
