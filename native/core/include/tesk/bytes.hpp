// Byte-level codecs shared by every module. Plain C++: no Python types here,
// so these can be tested and reused anywhere. Every read and write is
// bounds-checked against the buffer it is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tesk::bytes {

// Thrown when a field does not lie inside its buffer.
struct OutOfRange : std::out_of_range {
    using std::out_of_range::out_of_range;
};

// True when [off, off + width) lies inside a buffer of `size` bytes (no overflow).
constexpr bool fits(std::size_t size, std::size_t off, std::size_t width) noexcept {
    return off <= size && width <= size - off;
}

// The unsigned little/big-endian field of `width` (1..8) bytes at p, which
// the caller has checked lies in its buffer; inline, for loops over fields
// (a constant width compiles to one load).
inline std::uint64_t load_le(const std::uint8_t* p, std::size_t width) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = v << 8 | p[i];
    return v;
}
inline std::uint64_t load_be(const std::uint8_t* p, std::size_t width) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
}

// A read-only view over received bytes. The readers never look past `size`.
struct View {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;

    View() = default;
    View(const void* p, std::size_t n) : data(static_cast<const std::uint8_t*>(p)), size(n) {}

    // Single byte; throws OutOfRange when absent.
    std::uint8_t u8(std::size_t off) const;
    // Unsigned little/big-endian field of 1..8 bytes; throws OutOfRange when it
    // does not lie wholly inside the view.
    std::uint64_t le(std::size_t off, std::size_t width) const;
    std::uint64_t be(std::size_t off, std::size_t width) const;
    // Like int.from_bytes(buf[off:off+width], order): reads only the bytes
    // present, so a short buffer gives the value of what is there (0 if none).
    std::uint64_t le_present(std::size_t off, std::size_t width) const noexcept;
    std::uint64_t be_present(std::size_t off, std::size_t width) const noexcept;
    // Sub-view clamped like a Python slice buf[off:off+width].
    View slice(std::size_t off, std::size_t width) const noexcept;
};

// Writes the low `width` bytes of `value` (1..8) at `off`; throws OutOfRange
// when the field does not lie inside the buffer, leaving it untouched.
void put_le(std::uint8_t* buf, std::size_t size, std::size_t off, std::size_t width, std::uint64_t value);
void put_be(std::uint8_t* buf, std::size_t size, std::size_t off, std::size_t width, std::uint64_t value);

// Does `value` fit a field of `width` bytes, read as unsigned or as two's complement?
bool fits_unsigned(std::uint64_t value, std::size_t width) noexcept;
bool fits_signed(std::int64_t value, std::size_t width) noexcept;

using Mac = std::array<std::uint8_t, 6>;

// "aa:bb:cc:dd:ee:ff": two lower-case hex digits per byte joined by ':'.
std::string mac_to_text(const std::uint8_t* mac, std::size_t n = 6);
// Parses six ':'-separated hex fields (case-insensitive, 1 or 2 digits each);
// nullopt on anything else.
std::optional<Mac> mac_from_text(std::string_view text) noexcept;

}  // namespace tesk::bytes
