#include "samplewaver_impl.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tesk::wave {

namespace {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kBigEndian = true;
#else
constexpr bool kBigEndian = false;
#endif

// Output is produced in blocks small enough to stay in the first-level cache,
// so the marks are merged while the block's codes are still there.
constexpr std::size_t kBlock = 2048;

template <typename T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);  // the caller's array need not be aligned
    return v;
}

#if defined(__SSE2__)
// Eight codes at a time, with the scalar coder's arithmetic: max/min clip
// exactly for every number, and NaN (which max/min would turn into a bound)
// is masked to 0 before the conversion.
namespace sse2 {

inline __m128i codes(__m128d v, __m128d lo, __m128d hi) {
    __m128d c = _mm_min_pd(_mm_max_pd(v, lo), hi);
    return _mm_cvttpd_epi32(_mm_and_pd(c, _mm_cmpord_pd(v, v)));  // two int32 in the low half
}

inline __m128i codes(__m128 v, __m128 lo, __m128 hi) {
    __m128 c = _mm_min_ps(_mm_max_ps(v, lo), hi);
    return _mm_cvttps_epi32(_mm_and_ps(c, _mm_cmpord_ps(v, v)));
}

inline __m128d load2(const double* p) { return _mm_loadu_pd(p); }
inline __m128d load2(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// out[0, 8k) from four(i), the int32 codes of samples i to i + 3; returns 8k.
template <typename Four>
std::size_t pack(std::size_t n, int shift, std::int16_t* out, Four four) {
    const __m128i sh = _mm_cvtsi32_si128(shift);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i l = _mm_sra_epi32(four(i), sh), h = _mm_sra_epi32(four(i + 4), sh);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(l, h));
    }
    return i;
}

// Double arithmetic, on double or float samples.
template <typename In>
std::size_t block(const In* p, std::size_t n, double a, double b, int shift, std::int16_t* out) {
    const __m128d va = _mm_set1_pd(a), vb = _mm_set1_pd(b), lo = _mm_set1_pd(-32768.0), hi = _mm_set1_pd(32767.0);
    return pack(n, shift, out, [&](std::size_t i) {
        __m128i l = codes(_mm_add_pd(_mm_mul_pd(load2(p + i), va), vb), lo, hi);
        __m128i h = codes(_mm_add_pd(_mm_mul_pd(load2(p + i + 2), va), vb), lo, hi);
        return _mm_unpacklo_epi64(l, h);
    });
}

// Float arithmetic on float samples.
inline std::size_t block(const float* p, std::size_t n, float a, float b, int shift, std::int16_t* out) {
    const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b), lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
    return pack(n, shift, out, [&](std::size_t i) {
        return codes(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p + i), va), vb), lo, hi);
    });
}

}  // namespace sse2
#endif

template <typename In, typename Calc>
struct Coder {
    Calc a, b;
    int shift;

    std::int16_t operator()(In x) const {
        Calc v = static_cast<Calc>(x) * a + b;
        Calc c = v < Calc(-32768) ? Calc(-32768) : v;
        c = c > Calc(32767) ? Calc(32767) : c;
        c = v == v ? c : Calc(0);  // NaN has no code: 0 (casting it would be undefined)
        return static_cast<std::int16_t>(static_cast<std::int32_t>(c) >> shift);
    }

    void block(const char* p, std::ptrdiff_t stride, std::size_t n, std::int16_t* out) const {
        if (stride == static_cast<std::ptrdiff_t>(sizeof(In))) {
            std::size_t i = 0;
#if defined(__SSE2__)
            if (reinterpret_cast<std::uintptr_t>(p) % alignof(In) == 0)
                i = sse2::block(reinterpret_cast<const In*>(p), n, a, b, shift, out);
#endif
            for (; i < n; ++i) out[i] = (*this)(load<In>(p + i * sizeof(In)));
        } else {
            for (std::size_t i = 0; i < n; ++i) out[i] = (*this)(load<In>(p + static_cast<std::ptrdiff_t>(i) * stride));
        }
    }
};

// Codes of samples[first, first + n).
void code(const Samples& s, const Scale& k, std::size_t first, std::size_t n, std::int16_t* out) {
    const char* p = s.data + static_cast<std::ptrdiff_t>(first) * s.stride;
    if (!s.is_float32) {
        Coder<double, double>{k.amplitude, k.offset, k.shift}.block(p, s.stride, n, out);
    } else if (k.float32) {
        // exact: the factors are float32 values held in doubles
        const float a = static_cast<float>(k.amplitude), b = static_cast<float>(k.offset);
        Coder<float, float>{a, b, k.shift}.block(p, s.stride, n, out);
    } else {
        Coder<float, double>{k.amplitude, k.offset, k.shift}.block(p, s.stride, n, out);
    }
}

// The low 16 bits of a mark, as two's complement.
template <typename M>
std::uint16_t low16(const char* p) {
    return static_cast<std::uint16_t>(load<M>(p));
}

template <typename M>
void merge(const Marks& m, std::size_t first, std::size_t n, std::int16_t* out) {
    const char* p = m.data + static_cast<std::ptrdiff_t>(first) * m.stride;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t mark = low16<M>(p + static_cast<std::ptrdiff_t>(i) * m.stride);
        out[i] = static_cast<std::int16_t>((static_cast<std::uint16_t>(out[i]) & 0xFFFEu) | mark);
    }
}

// Marks [first, first + n) into out[0, n); n must not pass the marker's end.
void merge(const Marks& m, std::size_t first, std::size_t n, std::int16_t* out) {
    switch (m.itemsize) {
        case 1: return m.is_signed ? merge<std::int8_t>(m, first, n, out) : merge<std::uint8_t>(m, first, n, out);
        case 2: return merge<std::uint16_t>(m, first, n, out);
        case 4: return merge<std::uint32_t>(m, first, n, out);
        default: return merge<std::uint64_t>(m, first, n, out);
    }
}

// Marks [first, first + n) into out[0, n); past the marker's end the mark is 0.
void merge_range(const Marks* m, std::size_t first, std::size_t n, std::int16_t* out) {
    if (!m) return;
    std::size_t marked = first < m->len ? std::min(n, m->len - first) : 0;
    if (marked) merge(*m, first, marked, out);
    for (std::size_t i = marked; i < n; ++i)
        out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(out[i]) & 0xFFFEu);
}

}  // namespace

void render(const Samples& s, const Scale& k, const Marks* m, std::int16_t* out, std::size_t n) {
    if (n == 0 || s.len == 0) return;
    const std::size_t len = s.len;
    // A short period repeated many times: code it once into a tile that holds
    // it end to end for one block past any starting phase, then copy.
    std::vector<std::int16_t> tile;
    if (len < kBlock && n > len) {
        tile.resize(kBlock + len);
        code(s, k, 0, len, tile.data());
        for (std::size_t i = len; i < tile.size(); ++i) tile[i] = tile[i - len];
    }
    for (std::size_t i = 0; i < n;) {
        const std::size_t phase = i % len;
        std::size_t count = std::min(kBlock, n - i);
        if (tile.empty()) {
            count = std::min(count, len - phase);
            code(s, k, phase, count, out + i);
        } else {
            std::memcpy(out + i, tile.data() + phase, count * sizeof(std::int16_t));
        }
        merge_range(m, i, count, out + i);
        i += count;
    }
}

void mark(const char* src, std::ptrdiff_t stride, const Marks& m, std::int16_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = load<std::int16_t>(src + static_cast<std::ptrdiff_t>(i) * stride);
    merge_range(&m, 0, n, out);
}

void prefer_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kPage = 4096, kHuge = 2u << 20;
    if (bytes < 2 * kHuge) return;
    auto start = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    auto end = reinterpret_cast<std::uintptr_t>(p) + bytes;
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // a hint: failure changes nothing
#else
    (void)p;
    (void)bytes;
#endif
}

void to_little_endian(std::int16_t* codes, std::size_t n) {
    if constexpr (kBigEndian) {
        for (std::size_t i = 0; i < n; ++i) {
            auto u = static_cast<std::uint16_t>(codes[i]);
            codes[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 8) | (u << 8)));
        }
    } else {
        (void)codes;
        (void)n;
    }
}

}  // namespace tesk::wave
