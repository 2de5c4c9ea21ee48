#include "adc_results_impl.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tesk::adc {

namespace {

// Outputs beyond this size do not stay in the cache anyway.
constexpr std::size_t kStreamBytes = std::size_t(8) << 20;
// Fresh output pages cost the kernel's zeroing on first touch, which one
// thread cannot overlap: large outputs are written by a few threads, each
// with at least this much to do.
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

}  // namespace

void be16_to_f64(const std::uint8_t* src, std::size_t n, double* out) noexcept { words<false>(src, n, out); }

namespace {

void convert_range(const Run* runs, std::size_t n, double* out, bool stream) noexcept {
    double* o = out;
    for (const Run* r = runs; r != runs + n; ++r) {
        if (stream) words<true>(r->src, r->words, o);
        else words<false>(r->src, r->words, o);
        o += r->words;
    }
#if defined(__SSE2__)
    if (stream) _mm_sfence();
#endif
}

}  // namespace

unsigned threads_for(std::size_t bytes) noexcept {
    std::size_t n = bytes / kBytesPerThread;
    unsigned cores = std::thread::hardware_concurrency();
    if (cores && n > cores) n = cores;
    if (n > kMostThreads) n = kMostThreads;
    return n ? static_cast<unsigned>(n) : 1;
}

void convert(const std::vector<Run>& runs, double* out) noexcept {
    std::size_t total = 0;
    for (const Run& r : runs) total += r.words;
    const unsigned threads = threads_for(total * sizeof(double));
    bool stream = total * sizeof(double) >= kStreamBytes;
#if defined(__SSE2__)
    // every run must start on a 16-byte boundary; runs of an odd word count break that
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(out);
    for (const Run& r : runs) {
        if (!stream) break;
        stream = at % 16 == 0;
        at += r.words * sizeof(double);
    }
#else
    stream = false;
#endif
    // Slices of about kSliceBytes each, taken in turn by the caller and its
    // helpers: a helper the system does not schedule soon holds up no slice.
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
    std::atomic<std::size_t> next{0};
    auto work = [&]() noexcept {
        for (std::size_t k; (k = next.fetch_add(1)) < slices.size();)
            convert_range(runs.data() + slices[k].first, slices[k].last - slices[k].first, slices[k].out, stream);
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (...) {
            break;  // no more threads to be had: fewer hands
        }
    }
    work();
    for (std::thread& h : helpers) h.join();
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
