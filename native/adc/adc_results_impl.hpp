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
void convert(const std::vector<Run>& runs, double* out);

// How many threads write an output of `bytes` bytes: one below the size where
// helpers pay for their start, else up to one per CPU this process may run on.
unsigned threads_for(std::size_t bytes) noexcept;

// Whether an output of `bytes` bytes is better written past the cache.
bool streams(std::size_t bytes) noexcept;

// work(first, last) over [0, count) in slices of `slice` items, taken in turn
// by the caller and threads - 1 helpers, so a helper the system does not
// schedule soon holds up no slice.
void share(std::size_t count, std::size_t slice, unsigned threads, void (*work)(void*, std::size_t, std::size_t),
           void* context) noexcept;
template <typename Work>
void share(std::size_t count, std::size_t slice, unsigned threads, Work& work) noexcept {
    static_assert(noexcept(work(count, count)), "the work runs on helper threads: it must not throw");
    share(count, slice, threads, [](void* w, std::size_t a, std::size_t b) { (*static_cast<Work*>(w))(a, b); }, &work);
}

// out[k] for k < n: the big-endian signed 16-bit word at src + 2k. Streaming
// stores need `out` aligned to 16 bytes, and a fence() on the same thread
// before another thread reads what they wrote.
void be16_to_f64(const std::uint8_t* src, std::size_t n, double* out, bool stream = false) noexcept;
void fence() noexcept;

// The positions of the packets whose counters are given, in ascending counter
// order; of several packets with one counter only the last one is kept.
std::vector<std::size_t> counter_order(const std::vector<std::uint16_t>& counters);

}  // namespace tesk::adc
