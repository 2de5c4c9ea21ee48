#include "awgdevice_impl.hpp"

#include <cmath>
#include <cstring>

namespace tesk::awgdev {

std::int64_t split_step(std::int64_t n) { return n <= 400000 ? 800 : n <= 1000000 ? 4000 : 8000; }

std::vector<Segment> split(std::int64_t length, std::int64_t window_len, std::int64_t step_len, NonZero& nz) {
    // With n below 2**63 and the window below n, every scan position stays
    // below n + step and every run end below n + window: all fit 64 unsigned
    // bits, and no sum or difference here wraps.
    using u64 = std::uint64_t;
    const u64 n = static_cast<u64>(length), window = static_cast<u64>(window_len), step = static_cast<u64>(step_len);
    // The first position i + k * step (k >= 1) at or past `to` (> i).
    auto step_to = [&](u64 i, u64 to) { return i + (to - i + step - 1) / step * step; };
    std::vector<Segment> out;
    u64 i = 0, start = 0;
    while (i < n - window) {
        const u64 c = static_cast<u64>(nz.next(static_cast<std::int64_t>(i)));
        if (c < i + window) {
            // The window holds a non-zero sample: so does every window from a
            // position up to c, and from one inside the non-zero stretch at c.
            i = step_to(i, static_cast<u64>(nz.nonzero_end(static_cast<std::int64_t>(c))));
            continue;
        }
        if (i > 0 && start != i) out.push_back({true, start, i});
        // The run grows by whole steps while the stretch from i to the next
        // window end (cut at n) stays zero, that is while the step lies
        // below `limit` (> i: the first step is always taken).
        const u64 limit = c >= n ? n : c - window + 1;
        const u64 end = step_to(i, limit) - step + window;
        out.push_back({false, i, end});
        i = start = end;
    }
    if (start < n) out.push_back({true, start, n});
    return out;
}

namespace {

std::uint64_t load(const unsigned char* p, std::size_t bytes) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, bytes);  // little-endian host: the part's bits in the low bytes
    return v;
}

// The unit mask repeated over a 64-bit word.
std::uint64_t tiled(std::uint64_t mask, std::size_t unit) {
    std::uint64_t out = 0;
    for (std::size_t at = 0; at < 8; at += unit) out |= mask << (8 * at);
    return out;
}

}  // namespace

std::int64_t SampleCursor::next(std::int64_t p) {
    if (found_ < p) found_ = scan(p);
    return found_;
}

bool SampleCursor::nonzero_at(std::int64_t i) const {
    const unsigned char* e = reinterpret_cast<const unsigned char*>(s_.data) + i * s_.stride;
    for (std::size_t at = 0; at < s_.itemsize; at += s_.unit)
        if (load(e + at, s_.unit) & s_.unit_mask) return true;
    return false;
}

std::int64_t SampleCursor::scan(std::int64_t p) const {
    if (p >= s_.len) return s_.len;
    if (s_.stride == 0) return nonzero_at(0) ? p : s_.len;  // one element, however long the wave claims to be
    if (s_.stride != static_cast<std::ptrdiff_t>(s_.itemsize)) {
        for (std::int64_t i = p; i < s_.len; ++i)
            if (nonzero_at(i)) return i;
        return s_.len;
    }
    const auto* base = reinterpret_cast<const unsigned char*>(s_.data);
    const std::size_t unit = s_.unit;
    // Contiguous: whole 64-bit words, four at a time. Every word starts at an
    // element part, so one tiled mask serves all of them.
    const std::uint64_t mask = tiled(s_.unit_mask, unit);
    std::size_t off = static_cast<std::size_t>(p) * s_.itemsize;
    const std::size_t end = static_cast<std::size_t>(s_.len) * s_.itemsize;
    while (off + 32 <= end &&
           !((load(base + off, 8) | load(base + off + 8, 8) | load(base + off + 16, 8) | load(base + off + 24, 8)) & mask))
        off += 32;
    for (; off < end; off += unit)
        if (load(base + off, unit) & s_.unit_mask) return static_cast<std::int64_t>(off / s_.itemsize);
    return s_.len;
}

std::int64_t IndexCursor::next(std::int64_t p) {
    while (at_ < count_ && idx_[at_] < p) ++at_;
    return at_ < count_ ? idx_[at_] : n_;
}

long full_scale_code(double value, long low, long high) {
    double code = std::trunc(value * 32768.0);
    if (code > static_cast<double>(high)) return high;
    if (code < static_cast<double>(low)) return low;
    return static_cast<long>(code);
}

}  // namespace tesk::awgdev
