// The step program's instruction format, as plain C++.
#pragma once

#include "tesk/bytes.hpp"

#include <cstdint>
#include <string>

namespace tesk::bdac {

// The widest wait one DELAY instruction holds, in clock cycles (its 20-bit value field).
constexpr std::uint64_t kMaxDelayCycles = 0xFFFFF;
// Bytes of one serialised instruction.
constexpr std::size_t kInstructionBytes = 3;

// How a wait of `cycles` splits into DELAY instructions: `full` instructions
// of kMaxDelayCycles, then one with the rest (which may be 0).
struct DelaySplit {
    std::uint64_t full;
    std::uint64_t rest;
};
constexpr DelaySplit split_delay(std::uint64_t cycles) noexcept {
    return {cycles / kMaxDelayCycles, cycles % kMaxDelayCycles};
}

// "0x " and the instruction's bytes most significant first, as lower-case hex
// (only the bytes present when the table is short).
std::string instruction_code_text(const bytes::View& table, std::size_t entry);

}  // namespace tesk::bdac
