/*
 * Reads and writes integers of 1 to 8 bytes in either byte order, tests whether a value fits a
 * width, and converts MAC addresses to and from text. The strict accessors run check() first and
 * throw; the *_present readers clamp through slice() and use whatever bytes exist.
 */
#include "tesk/bytes.hpp"

namespace tesk::bytes {

namespace {
// The width is judged before the range, so a bad width gives invalid_argument even when the offset
// is bad too.
void check(std::size_t size, std::size_t off, std::size_t width) {
    if (width == 0 || width > 8)
        throw std::invalid_argument("field width must be 1 to 8 bytes, got " + std::to_string(width));
    if (!fits(size, off, width))
        throw OutOfRange("field of " + std::to_string(width) + " bytes at offset " + std::to_string(off) +
                         " reaches past the end of a " + std::to_string(size) + "-byte buffer");
}
}  // namespace

std::uint8_t View::u8(std::size_t off) const {
    if (off >= size) throw OutOfRange("index " + std::to_string(off) + " out of range for " + std::to_string(size) + " bytes");
    return data[off];
}

std::uint64_t View::le(std::size_t off, std::size_t width) const {
    check(size, off, width);
    return le_present(off, width);
}

std::uint64_t View::be(std::size_t off, std::size_t width) const {
    check(size, off, width);
    return be_present(off, width);
}

View View::slice(std::size_t off, std::size_t width) const noexcept {
    if (off >= size) return View(data + size, 0);
    // Compares with size - off, which cannot wrap here because off < size; off + width could
    // overflow.
    std::size_t n = size - off < width ? size - off : width;
    return View(data + off, n);
}

// Walks from the last byte down, so bytes 34 12 give 0x1234. Absent bytes count as zero high
// bytes, and no bytes give 0.
std::uint64_t View::le_present(std::size_t off, std::size_t width) const noexcept {
    View s = slice(off, width > 8 ? 8 : width);
    std::uint64_t v = 0;
    for (std::size_t i = s.size; i-- > 0;) v = (v << 8) | s.data[i];
    return v;
}

// A field cut short is not scaled up: 12 34 read with width 4 gives 0x1234, not 0x12340000.
std::uint64_t View::be_present(std::size_t off, std::size_t width) const noexcept {
    View s = slice(off, width > 8 ? 8 : width);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < s.size; ++i) v = (v << 8) | s.data[i];
    return v;
}

// Bits of value above the width are dropped silently; fits_unsigned or fits_signed can tell
// beforehand.
void put_le(std::uint8_t* buf, std::size_t size, std::size_t off, std::size_t width, std::uint64_t value) {
    check(size, off, width);
    for (std::size_t i = 0; i < width; ++i, value >>= 8) buf[off + i] = static_cast<std::uint8_t>(value);
}

void put_be(std::uint8_t* buf, std::size_t size, std::size_t off, std::size_t width, std::uint64_t value) {
    check(size, off, width);
    for (std::size_t i = width; i-- > 0; value >>= 8) buf[off + i] = static_cast<std::uint8_t>(value);
}

bool fits_unsigned(std::uint64_t value, std::size_t width) noexcept {
    // width 0: only 0 fits
    return width >= 8 || value < (std::uint64_t{1} << (8 * width));
}

bool fits_signed(std::int64_t value, std::size_t width) noexcept {
    if (width == 0) return value == 0;  // no bits hold only 0 (and 1 << -1 is undefined)
    if (width >= 8) return true;
    // Width 1 gives lim = 128, so -128 to 127 fit.
    std::int64_t lim = std::int64_t{1} << (8 * width - 1);
    return value >= -lim && value < lim;
}

std::string mac_to_text(const std::uint8_t* mac, std::size_t n) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out.push_back(':');
        out.push_back(hex[mac[i] >> 4]);
        out.push_back(hex[mac[i] & 15]);
    }
    return out;
}

// Accepts six colon-separated fields of one or two hex digits in either case, so "1:2:3:4:5:a"
// parses; anything else gives nullopt.
std::optional<Mac> mac_from_text(std::string_view text) noexcept {
    Mac mac{};
    std::size_t field = 0, digits = 0;
    unsigned v = 0;
    for (char c : text) {
        if (c == ':') {
            // Refusing a sixth colon also keeps field++ within the array.
            if (digits == 0 || field >= 5) return std::nullopt;
            mac[field++] = static_cast<std::uint8_t>(v);
            v = 0;
            digits = 0;
            continue;
        }
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0 || ++digits > 2) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(d);
    }
    // No colon follows the last field, so it is stored here, after five others are complete.
    if (digits == 0 || field != 5) return std::nullopt;
    mac[5] = static_cast<std::uint8_t>(v);
    return mac;
}

}  // namespace tesk::bytes
