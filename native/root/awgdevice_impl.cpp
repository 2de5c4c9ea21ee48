#include "awgdevice_impl.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tesk::awgdev {

std::int64_t split_step(std::int64_t n) { return n <= 400000 ? 800 : n <= 1000000 ? 4000 : 8000; }

std::vector<Segment> split(std::int64_t n, std::int64_t window, std::int64_t step, NonZero& nz) {
    std::vector<Segment> out;
    std::int64_t i = 0, start = 0;
    while (i < n - window) {
        std::int64_t c = nz.next(i);
        if (c < i + window) {  // the window holds a non-zero sample
            i += step;
            continue;
        }
        if (i > 0 && start != i) out.push_back({true, start, i});
        // The run grows by whole steps while the stretch from i to the next
        // window end (cut at n) stays zero, that is while the step lies
        // below `limit`; the first step is always taken.
        std::int64_t limit = c >= n ? n : std::min(n, c - window + 1);
        std::int64_t k = std::max<std::int64_t>(1, (limit - i + step - 1) / step);
        std::int64_t end = i + (k - 1) * step + window;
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

std::int64_t SampleCursor::scan(std::int64_t p) const {
    if (p >= s_.len) return s_.len;
    const auto* base = reinterpret_cast<const unsigned char*>(s_.data);
    const std::size_t unit = s_.unit;
    if (s_.stride != static_cast<std::ptrdiff_t>(s_.itemsize)) {
        for (std::int64_t i = p; i < s_.len; ++i) {
            const unsigned char* e = base + i * s_.stride;
            for (std::size_t at = 0; at < s_.itemsize; at += unit)
                if (load(e + at, unit) & s_.unit_mask) return i;
        }
        return s_.len;
    }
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
