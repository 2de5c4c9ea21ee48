// The byte work of the ADC result records, in plain C++: big-endian 16-bit
// board counts to float64, and the counter order of a burst of packets.
// No Python here, so callers may run it with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesk::adc {

// A run of big-endian signed 16-bit words inside one packet.
struct Run {
    const std::uint8_t* src;
    std::size_t words;
};

// The runs end to end into out: run i lands right after run i - 1. Large
// outputs are shared among a few threads and bypass the cache, which they
// would only flush.
void convert(const std::vector<Run>& runs, double* out) noexcept;

// How many threads convert an output of `bytes` bytes.
unsigned threads_for(std::size_t bytes) noexcept;

// out[k] for k < n: the big-endian signed 16-bit word at src + 2k.
void be16_to_f64(const std::uint8_t* src, std::size_t n, double* out) noexcept;

// The positions of the packets whose counters are given, in ascending counter
// order; of several packets with one counter only the last one is kept.
std::vector<std::size_t> counter_order(const std::vector<std::uint16_t>& counters);

}  // namespace tesk::adc
