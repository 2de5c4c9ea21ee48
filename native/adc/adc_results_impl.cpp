#include "adc_results_impl.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>

#include <sched.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tesk::adc {

namespace {

// Outputs beyond this size do not stay in the cache anyway.
constexpr std::size_t kStreamBytes = std::size_t(8) << 20;
// Fresh output pages cost the kernel's zeroing on first touch, which one
// thread cannot overlap: outputs that leave the cache anyway are written by a
// few threads, each with about this much to do. Below that size helpers cost
// more to start than they save.
constexpr std::size_t kHelpersPay = kStreamBytes;
constexpr std::size_t kBytesPerThread = std::size_t(2) << 20;
constexpr unsigned kMostThreads = 8;
constexpr std::size_t kSliceBytes = std::size_t(1) << 20;

inline double word(const std::uint8_t* p) noexcept {
    return static_cast<double>(static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1])));
}

#if defined(__SSE2__)
// Eight words at a time: swap the bytes of each 16-bit lane, widen with the
// sign to 32 bits, convert two at a time. Streaming stores need `out` aligned
// to 16 bytes.
template <bool Stream>
std::size_t block(const std::uint8_t* src, std::size_t n, double* out) noexcept {
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * k));
        x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
        __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
        __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
        __m128d d[4] = {_mm_cvtepi32_pd(lo), _mm_cvtepi32_pd(_mm_shuffle_epi32(lo, 0x4E)), _mm_cvtepi32_pd(hi),
                        _mm_cvtepi32_pd(_mm_shuffle_epi32(hi, 0x4E))};
        for (int j = 0; j < 4; ++j) {
            if constexpr (Stream) _mm_stream_pd(out + k + 2 * j, d[j]);
            else _mm_storeu_pd(out + k + 2 * j, d[j]);
        }
    }
    return k;
}
#endif

template <bool Stream>
void words(const std::uint8_t* src, std::size_t n, double* out) noexcept {
    std::size_t k = 0;
#if defined(__SSE2__)
    k = block<Stream>(src, n, out);
#endif
    for (; k < n; ++k) out[k] = word(src + 2 * k);
}

unsigned cpus() noexcept {
    cpu_set_t set;
    // the CPUs this process may run on: a pinned or limited process has fewer than the machine
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

}  // namespace

void be16_to_f64(const std::uint8_t* src, std::size_t n, double* out, bool stream) noexcept {
    if (stream) words<true>(src, n, out);
    else words<false>(src, n, out);
}

void fence() noexcept {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

unsigned threads_for(std::size_t bytes) noexcept {
    if (bytes < kHelpersPay) return 1;
    std::size_t n = bytes / kBytesPerThread;
    unsigned cores = cpus();
    if (cores && n > cores) n = cores;
    if (n > kMostThreads) n = kMostThreads;
    return static_cast<unsigned>(n);
}

bool streams(std::size_t bytes) noexcept {
#if defined(__SSE2__)
    return bytes >= kStreamBytes;
#else
    return false;
#endif
}

void share(std::size_t count, std::size_t slice, unsigned threads, void (*work)(void*, std::size_t, std::size_t),
           void* context) noexcept {
    std::atomic<std::size_t> next{0};
    auto take = [&]() noexcept {
        for (std::size_t k; (k = next.fetch_add(1)) < (count + slice - 1) / slice;)
            work(context, k * slice, std::min(count, (k + 1) * slice));
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(take);
        } catch (...) {
            break;  // no more threads to be had: fewer hands
        }
    }
    take();
    for (std::thread& h : helpers) h.join();
}

void convert(const std::vector<Run>& runs, double* out) {
    std::size_t total = 0;
    for (const Run& r : runs) total += r.words;
    bool stream = streams(total * sizeof(double));
    // every run must start on a 16-byte boundary; runs of an odd word count break that
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(out);
    for (const Run& r : runs) {
        if (!stream) break;
        stream = at % 16 == 0;
        at += r.words * sizeof(double);
    }
    // slices of about kSliceBytes each
    struct Slice {
        std::size_t first, last;
        double* out;
    };
    std::vector<Slice> slices;
    std::size_t first = 0, done = 0;
    while (first < runs.size()) {
        std::size_t last = first, count = 0;
        while (last < runs.size() && (count * sizeof(double) < kSliceBytes || last == first)) count += runs[last++].words;
        slices.push_back({first, last, out + done});
        first = last;
        done += count;
    }
    auto work = [&](std::size_t k, std::size_t) noexcept {
        double* o = slices[k].out;
        for (std::size_t r = slices[k].first; r < slices[k].last; o += runs[r++].words)
            be16_to_f64(runs[r].src, runs[r].words, o, stream);
        if (stream) fence();
    };
    share(slices.size(), 1, threads_for(total * sizeof(double)), work);
}

std::vector<std::size_t> counter_order(const std::vector<std::uint16_t>& counters) {
    const std::size_t n = counters.size();
    std::vector<std::size_t> order;
    order.reserve(n);
    if (n >= 4096) {
        // one slot per possible counter, holding the last packet that carried it
        constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
        std::vector<std::uint32_t> last(std::size_t(1) << 16, kNone);
        if (n < kNone) {
            for (std::size_t i = 0; i < n; ++i) last[counters[i]] = static_cast<std::uint32_t>(i);
            for (std::uint32_t p : last)
                if (p != kNone) order.push_back(p);
            return order;
        }
    }
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = (std::uint64_t(counters[i]) << 48) | i;
    std::sort(keys.begin(), keys.end());
    constexpr std::uint64_t kPos = (std::uint64_t(1) << 48) - 1;
    for (std::size_t i = 0; i < n; ++i)
        if (i + 1 == n || (keys[i] >> 48) != (keys[i + 1] >> 48)) order.push_back(static_cast<std::size_t>(keys[i] & kPos));
    return order;
}

}  // namespace tesk::adc
