/*
 * Lays out link-layer frames and pass-through envelopes, sorts received frames, recognises
 * broadcast addresses and reads waiting packets in batches. frame and envelope both start with
 * put_header, which cuts or pads addresses through put_field, and filter_frame reads the same
 * offsets back. Reader wires its slots together once in the constructor; read then fills them from
 * slot 0 and data gives views into them. Such a view therefore keeps its content just until the
 * next read, and must not outlive the Reader.
 */
#include "wire.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>

namespace tesk::wire {

// Empty views skip memcmp, which must not be given a null pointer even for zero bytes.
bool same(View a, View b) noexcept { return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0); }

namespace {
void put_field(std::uint8_t* out, View v, std::size_t width) noexcept {
    // A 4-byte value in a 6-byte field is copied and followed by two zeros; an 8-byte value loses
    // its last two bytes.
    View s = v.slice(0, width);
    if (s.size) std::memcpy(out, s.data, s.size);
    std::memset(out + s.size, 0, width - s.size);
}
}  // namespace

void put_header(std::uint8_t* out, View dst, View src, std::uint16_t length) noexcept {
    put_field(out, dst, 6);
    put_field(out + 6, src, 6);
    // High byte first: a length of 0x0123 is written as 01 23.
    out[12] = static_cast<std::uint8_t>(length >> 8);
    out[13] = static_cast<std::uint8_t>(length);
}

std::string frame(View dst, View src, std::uint16_t length, View payload) {
    std::string out(kHeaderLen + payload.size, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(out.data());
    put_header(p, dst, src, length);
    if (payload.size) std::memcpy(p + kHeaderLen, payload.data, payload.size);
    return out;
}

std::string envelope(View port, View src, std::uint16_t length, View marker, std::uint16_t timeout, View inner) {
    // The buffer starts out zeroed, so the reserved bytes need no writes of their own.
    std::string out(kEnvelopeLen + inner.size, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(out.data());
    put_header(p, port, src, length);
    put_field(p + kHeaderLen, marker, kMarkerLen);
    // bytes 22-23 reserved (zero), 24-25 the time-out, 26-33 reserved (zero)
    p[24] = static_cast<std::uint8_t>(timeout >> 8);
    p[25] = static_cast<std::uint8_t>(timeout);
    if (inner.size) std::memcpy(p + kEnvelopeLen, inner.data, inner.size);
    return out;
}

const char* drop_text(Drop d) noexcept {
    switch (d) {
        case Drop::BadOrta: return "Received a bad ORTA packet";
        case Drop::OtherInterface: return "Received a packet not for the specific interface";
        case Drop::OtherConnection: return "Received a packet not for this connection";
        case Drop::None: break;
    }
    return nullptr;
}

// A failed marker test returns at once, with type and payload still those of the outer header. In
// the later tests both fields are already filled in, even when the frame is dropped.
Frame filter_frame(View frame, bool on_interface, const FrameRule& rule) noexcept {
    Frame f;
    f.payload = frame.slice(kHeaderLen, SIZE_MAX);
    f.type = frame.slice(12, 2);
    View dest = frame.slice(0, 6), source = frame.slice(6, 6);
    if (rule.transparency) {
        if (!same(f.payload.slice(0, kMarkerLen), rule.marker.slice(0, kMarkerLen))) {
            f.drop = Drop::BadOrta;
            return f;
        }
        // Offset 20 here is byte 34 of the whole frame, right behind the envelope. The inner
        // destination thus sits at bytes 34-39, the source at 40-45, the type at 46-47 and the
        // payload from 48.
        View outer = f.payload;  // offsets inside the envelope, counted after the outer header
        dest = outer.slice(20, 6);
        source = outer.slice(26, 6);
        f.type = outer.slice(32, 2);
        f.payload = outer.slice(34, SIZE_MAX);
    }
    if (!on_interface) f.drop = Drop::OtherInterface;
    else if (!same(dest, rule.src) || !same(source, rule.dst)) f.drop = Drop::OtherConnection;
    return f;
}

bool is_broadcast(in_addr_t addr) noexcept {
    if (addr == htonl(INADDR_BROADCAST)) return true;
    ifaddrs* list = nullptr;
    // If the interfaces cannot be listed, just the limited broadcast address is recognised.
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // The flag is tested first because ifa_broadaddr shares its storage with the peer address
        // of point-to-point links.
        if (!(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr || i->ifa_broadaddr->sa_family != AF_INET) continue;
        found = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr == addr;
    }
    freeifaddrs(list);
    return found;
}

Reader::Reader(std::size_t slots)
    : slots_(slots),
      block_(new std::uint8_t[slots * (sizeof(mmsghdr) + sizeof(iovec) + sizeof(sockaddr_storage) + kReadSize)]) {
    // every part's size is a multiple of 8, so each part stays aligned
    static_assert(sizeof(mmsghdr) % alignof(sockaddr_storage) == 0 && sizeof(iovec) % alignof(sockaddr_storage) == 0);
    hdrs_ = reinterpret_cast<mmsghdr*>(block_.get());
    iov_ = reinterpret_cast<iovec*>(hdrs_ + slots);
    addrs_ = reinterpret_cast<sockaddr_storage*>(iov_ + slots);
    buf_ = reinterpret_cast<std::uint8_t*>(addrs_ + slots);
    for (std::size_t i = 0; i < slots; ++i) {
        iov_[i] = {buf_ + i * kReadSize, kReadSize};
        std::memset(&hdrs_[i], 0, sizeof(mmsghdr));
        std::memset(&addrs_[i], 0, sizeof(sockaddr_storage));
        hdrs_[i].msg_hdr.msg_iov = &iov_[i];
        hdrs_[i].msg_hdr.msg_iovlen = 1;
        hdrs_[i].msg_hdr.msg_name = &addrs_[i];
    }
}

int Reader::read(int fd, std::size_t max) noexcept {
    if (max > slots_) max = slots_;
    for (std::size_t i = 0; i < max; ++i) {
        // The kernel overwrites msg_namelen with the length of the sender's address, so the full
        // capacity is restored before each read.
        hdrs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        hdrs_[i].msg_len = 0;
    }
    for (;;) {
        int n;
        if (max == 1) {  // one packet: the plain call costs the kernel less
            msghdr& h = hdrs_[0].msg_hdr;
            ssize_t got = ::recvfrom(fd, buf_, kReadSize, MSG_DONTWAIT, static_cast<sockaddr*>(h.msg_name), &h.msg_namelen);
            // A packet of zero bytes still counts as one packet, with msg_len 0.
            if (got >= 0) hdrs_[0].msg_len = static_cast<unsigned>(got);
            n = got >= 0 ? 1 : -1;
        } else {
            n = ::recvmmsg(fd, hdrs_, static_cast<unsigned>(max), MSG_DONTWAIT, nullptr);
        }
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -errno;
    }
}

// i must be below the count the last read returned; it is not checked here.
View Reader::data(std::size_t i) const noexcept {
    std::size_t n = hdrs_[i].msg_len;
    if (n > kReadSize) n = kReadSize;  // the kernel never writes more; keep the view inside the slot anyway
    return View(buf_ + i * kReadSize, n);
}

}  // namespace tesk::wire
