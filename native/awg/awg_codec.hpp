// Byte layouts of the AWG instruction packets and replies, in plain C++.
// The binding files look the module constants up when they run and hand the
// offsets in; everything here reads only inside the bytes it is given.
#pragma once

#include "tesk/bytes.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tesk::awg {

using bytes::View;

// reply[start:stop], bounds as Python takes them: negative ones count from
// the end, both are clamped to the reply.
View slice(const View& reply, std::int64_t start, std::int64_t stop) noexcept;
// reply[i] (negative i counts from the end); OutOfRange when absent.
std::uint8_t item(const View& reply, std::int64_t i);
// Unsigned little-endian value of at most 8 bytes; 0 for none.
std::uint64_t le(const View& bytes) noexcept;

// "readback返回包数据帧长度异常：<got>,应为<expected>"
std::string length_warning(std::size_t got, std::size_t expected);
// "D(<at>)" and "D(<first>-<last>)": the labels of the reply tables.
std::string label(std::int64_t at);
std::string label(std::int64_t first, std::int64_t last);

// ---- register readback reply ------------------------------------------------
constexpr std::size_t kReadBackLen = 70;

enum class Read { reversed_list, little_endian, single_byte };

// One field of the readback reply: its dict key, the module constants that
// place it (base + offset; no base for absolute offsets) and how it is read.
struct ReadBackField {
    const char* key;
    const char* base;
    const char* offset;
    std::int64_t width;
    Read how;
};
extern const std::array<ReadBackField, 11> kReadBackFields;
// The table of the readback shows the fields from BUILD on.
constexpr std::size_t kFirstShownField = 2;

// The message of bit `bit` (0..7) of the IIR (byte 10) or FIR (byte 11) status byte.
const char* overflow_message(bool fir, int bit);
constexpr std::int64_t kIirStatusByte = 10;
constexpr std::int64_t kFirStatusByte = 11;

// ---- parameter packet -----------------------------------------------------------
// Where the enable bit of the field at `key` lies: byte 2 + n div 8, bit n
// mod 8, n = (key - 6) / 2, with the float arithmetic of the board's tools
// (truncated division, floored modulo). |key| must stay below 2**53.
struct EnableBit {
    std::int64_t byte;
    unsigned mask;
};
EnableBit enable_bit(std::int64_t key) noexcept;
constexpr std::int64_t kExactKeyLimit = std::int64_t{1} << 53;

// ---- pulse-width packet ------------------------------------------------------
constexpr std::size_t kPulseReplyLen = 113;
constexpr std::size_t kClockGroups = 5;

enum class DividerFault { none, zero_division, not_a_number, infinite, out_of_range };
struct Divider {
    long value;
    DividerFault fault;
};
// The divider of the 2500 MHz VCO for an output clock of `freq` Hz, truncated
// toward zero; it must lie in 1..1045.
Divider clkout_divider(double freq) noexcept;
extern const char* const kDividerRangeMessage;

struct Row {
    std::string label;
    std::string name;
    std::uint64_t value;
};
// The 46 rows of a 113-byte pulse-status reply (OutOfRange on a shorter one).
std::vector<Row> pulse_rows(const View& reply);

}  // namespace tesk::awg
