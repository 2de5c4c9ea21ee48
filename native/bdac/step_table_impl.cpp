/*
 * Formats one stored instruction as hex by walking its three bytes backwards: 05 00 d0 becomes "0x
 * d00005".
 */
#include "step_table_impl.hpp"

namespace tesk::bdac {

std::string instruction_code_text(const bytes::View& table, std::size_t entry) {
    static const char kHex[] = "0123456789abcdef";
    // Comparing by division keeps the offset product from wrapping around for a huge entry.
    bytes::View code = entry <= table.size / kInstructionBytes
                           ? table.slice(entry * kInstructionBytes, kInstructionBytes)
                           : bytes::View();
    std::string out = "0x ";
    for (std::size_t i = code.size; i-- > 0;) {
        out += kHex[code.data[i] >> 4];
        out += kHex[code.data[i] & 0xF];
    }
    return out;
}

}  // namespace tesk::bdac
