#include "samplewaver_impl.hpp"

#include "tesk/simd.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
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

// ---- one code ----------------------------------------------------------------

template <typename In, typename Calc>
struct Coder {
    Calc a, b;
    int shift;

    std::int16_t operator()(In x) const {
        const Calc v = static_cast<Calc>(x) * a + b;
        if (std::isnan(v)) return 0;  // NaN has no code (and casting it would be undefined)
        // quiet comparisons: the clip raises no floating-point exception
        const Calc c = std::isless(v, Calc(-32768)) ? Calc(-32768) : std::isgreater(v, Calc(32767)) ? Calc(32767) : v;
        return static_cast<std::int16_t>(static_cast<std::int32_t>(c) >> shift);
    }
};

// ---- SSE2: eight codes at a time -----------------------------------------------
// The scalar coder's arithmetic: NaN is masked to 0 by a quiet compare before
// the clip (max/min would signal on it), then max/min clip exactly.
#if defined(__SSE2__)
namespace sse2 {

inline __m128i codes(__m128d v, __m128d lo, __m128d hi) {
    v = _mm_and_pd(v, _mm_cmpord_pd(v, v));
    return _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(v, lo), hi));  // two int32 in the low half
}

inline __m128i codes(__m128 v, __m128 lo, __m128 hi) {
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, lo), hi));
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

// ---- AVX2: sixteen codes at a time ------------------------------------------------
// The same arithmetic four or eight lanes wide; multiply and add stay separate
// instructions (no FMA is enabled), so every lane rounds as numpy does.
#if TESK_HAVE_AVX2
namespace avx2 {

TESK_AVX2 inline __m128i codes(__m256d v, __m256d lo, __m256d hi) {
    v = _mm256_and_pd(v, _mm256_cmp_pd(v, v, _CMP_ORD_Q));
    return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(v, lo), hi));  // four int32
}

TESK_AVX2 inline __m256d load4(const double* p) { return _mm256_loadu_pd(p); }
TESK_AVX2 inline __m256d load4(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

// out[0, 16k) from eight(i), the int32 codes of samples i to i + 7; returns 16k.
template <typename Eight>
TESK_AVX2 std::size_t pack(std::size_t n, int shift, std::int16_t* out, Eight eight) {
    const __m128i sh = _mm_cvtsi32_si128(shift);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i l = _mm256_sra_epi32(eight(i), sh), h = _mm256_sra_epi32(eight(i + 8), sh);
        // packs works per 128-bit lane: put the halves back in order
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_permute4x64_epi64(_mm256_packs_epi32(l, h), 0xD8));
    }
    return i;
}

// Double arithmetic, on double or float samples.
template <typename In>
TESK_AVX2 std::size_t block(const In* p, std::size_t n, double a, double b, int shift, std::int16_t* out) {
    const __m256d va = _mm256_set1_pd(a), vb = _mm256_set1_pd(b);
    const __m256d lo = _mm256_set1_pd(-32768.0), hi = _mm256_set1_pd(32767.0);
    return pack(n, shift, out, [&](std::size_t i) TESK_AVX2 {
        __m128i l = codes(_mm256_add_pd(_mm256_mul_pd(load4(p + i), va), vb), lo, hi);
        __m128i h = codes(_mm256_add_pd(_mm256_mul_pd(load4(p + i + 4), va), vb), lo, hi);
        return _mm256_set_m128i(h, l);
    });
}

// Float arithmetic on float samples.
TESK_AVX2 inline std::size_t block(const float* p, std::size_t n, float a, float b, int shift, std::int16_t* out) {
    const __m256 va = _mm256_set1_ps(a), vb = _mm256_set1_ps(b);
    const __m256 lo = _mm256_set1_ps(-32768.0f), hi = _mm256_set1_ps(32767.0f);
    return pack(n, shift, out, [&](std::size_t i) TESK_AVX2 {
        __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(p + i), va), vb);
        v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
        return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(v, lo), hi));
    });
}

// dst[i] = (src[i] & 0xFFFE) | low 16 bits of mark i, for contiguous marks of
// `Size` bytes (signed ones sign-extended); sixteen at a time, returns how many.
template <std::size_t Size, bool Signed>
TESK_AVX2 std::size_t merge(const std::int16_t* src, const char* marks, std::size_t n, std::int16_t* dst) {
    const __m256i keep = _mm256_set1_epi16(static_cast<short>(0xFFFE));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const char* m = marks + i * Size;
        __m256i mk;
        if constexpr (Size == 1) {
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m));
            mk = Signed ? _mm256_cvtepi8_epi16(b) : _mm256_cvtepu8_epi16(b);
        } else if constexpr (Size == 2) {
            mk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
        } else if constexpr (Size == 4) {
            const __m256i low = _mm256_set1_epi32(0xFFFF);
            __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(m)), low);
            __m256i b = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32)), low);
            mk = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
        } else {
            const __m256i low = _mm256_set1_epi64x(0xFFFF);
            __m256i q[4];
            for (int k = 0; k < 4; ++k)
                q[k] = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32 * k)), low);
            // two packs leave 32-bit pairs (m0,m1)(m4,m5)(m8,m9)(m12,m13) | (m2,m3)(m6,m7)(m10,m11)(m14,m15)
            __m256i pairs = _mm256_packus_epi32(_mm256_packus_epi32(q[0], q[1]), _mm256_packus_epi32(q[2], q[3]));
            mk = _mm256_permutevar8x32_epi32(pairs, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        }
        __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_or_si256(_mm256_and_si256(s, keep), mk));
    }
    return i;
}

// dst[i] = src[i] & 0xFFFE
TESK_AVX2 std::size_t unmark(const std::int16_t* src, std::size_t n, std::int16_t* dst) {
    const __m256i keep = _mm256_set1_epi16(static_cast<short>(0xFFFE));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_and_si256(s, keep));
    }
    return i;
}

}  // namespace avx2
#endif

// ---- coding a run of samples ------------------------------------------------------

template <typename In, typename Calc>
void code_run(const Coder<In, Calc>& coder, const char* p, std::ptrdiff_t stride, std::size_t n, std::int16_t* out) {
    std::size_t i = 0;
    if (stride == static_cast<std::ptrdiff_t>(sizeof(In)) && reinterpret_cast<std::uintptr_t>(p) % alignof(In) == 0) {
        const In* x = reinterpret_cast<const In*>(p);
        const Simd vec = simd();
        (void)x;
        (void)vec;
#if TESK_HAVE_AVX2
        if (vec == Simd::avx2) i = avx2::block(x, n, coder.a, coder.b, coder.shift, out);
#endif
#if defined(__SSE2__)
        if (vec != Simd::scalar) i += sse2::block(x + i, n - i, coder.a, coder.b, coder.shift, out + i);
#endif
        for (; i < n; ++i) out[i] = coder(x[i]);
        return;
    }
    for (; i < n; ++i) out[i] = coder(load<In>(p + static_cast<std::ptrdiff_t>(i) * stride));
}

// Codes of samples[first, first + n).
void code(const Samples& s, const Scale& k, std::size_t first, std::size_t n, std::int16_t* out) {
    const char* p = s.data + static_cast<std::ptrdiff_t>(first) * s.stride;
    if (!s.is_float32) {
        code_run(Coder<double, double>{k.amplitude, k.offset, k.shift}, p, s.stride, n, out);
    } else if (k.float32) {
        // exact: the factors are float32 values held in doubles
        const float a = static_cast<float>(k.amplitude), b = static_cast<float>(k.offset);
        code_run(Coder<float, float>{a, b, k.shift}, p, s.stride, n, out);
    } else {
        code_run(Coder<float, double>{k.amplitude, k.offset, k.shift}, p, s.stride, n, out);
    }
}

// ---- merging the marks ---------------------------------------------------------------

template <typename M>
void merge_scalar(const std::int16_t* src, const char* p, std::ptrdiff_t stride, std::size_t n, std::int16_t* dst) {
    for (std::size_t i = 0; i < n; ++i) {
        // the low 16 bits of the mark, as two's complement (a signed byte is sign-extended)
        auto mark = static_cast<std::uint16_t>(load<M>(p + static_cast<std::ptrdiff_t>(i) * stride));
        dst[i] = static_cast<std::int16_t>((static_cast<std::uint16_t>(src[i]) & 0xFFFEu) | mark);
    }
}

template <typename M, std::size_t Size, bool Signed>
void merge_typed(const std::int16_t* src, const Marks& m, const char* p, std::size_t n, std::int16_t* dst) {
    std::size_t i = 0;
#if TESK_HAVE_AVX2
    if (m.stride == static_cast<std::ptrdiff_t>(Size) && simd() == Simd::avx2) i = avx2::merge<Size, Signed>(src, p, n, dst);
#endif
    merge_scalar<M>(src + i, p + static_cast<std::ptrdiff_t>(i) * m.stride, m.stride, n - i, dst + i);
}

// dst[0, n) = src[0, n) with the marks [first, first + n) in bit 0; past the
// marker's end the mark is 0. src may be dst.
void merge(const std::int16_t* src, const Marks& m, std::size_t first, std::size_t n, std::int16_t* dst) {
    const std::size_t marked = first < m.len ? std::min(n, m.len - first) : 0;
    if (marked) {
        const char* p = m.data + static_cast<std::ptrdiff_t>(first) * m.stride;
        switch (m.itemsize) {
            case 1:
                if (m.is_signed) merge_typed<std::int8_t, 1, true>(src, m, p, marked, dst);
                else merge_typed<std::uint8_t, 1, false>(src, m, p, marked, dst);
                break;
            case 2: merge_typed<std::uint16_t, 2, false>(src, m, p, marked, dst); break;
            case 4: merge_typed<std::uint32_t, 4, false>(src, m, p, marked, dst); break;
            default: merge_typed<std::uint64_t, 8, false>(src, m, p, marked, dst); break;
        }
    }
    std::size_t i = marked;
#if TESK_HAVE_AVX2
    if (simd() == Simd::avx2) i += avx2::unmark(src + i, n - i, dst + i);
#endif
    for (; i < n; ++i) dst[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(src[i]) & 0xFFFEu);
}

// dst[0, n) = src[0, n) as output samples [first, first + n): marked, or copied.
void emit(const std::int16_t* src, const Marks* m, std::size_t first, std::size_t n, std::int16_t* dst) {
    if (m) merge(src, *m, first, n, dst);
    else if (src != dst) std::memcpy(dst, src, n * sizeof(std::int16_t));
}

}  // namespace

void render(const Samples& s, const Scale& k, const Marks* m, std::int16_t* out, std::size_t n) {
    if (n == 0 || s.len == 0) return;
    const std::size_t len = s.len;
    if (n > len && len < kBlock) {
        // A short period repeated many times: code it once into a tile that
        // holds it end to end for one block past any starting phase, then copy.
        std::vector<std::int16_t> tile(kBlock + len);
        code(s, k, 0, len, tile.data());
        for (std::size_t i = len; i < tile.size(); ++i) tile[i] = tile[i - len];
        for (std::size_t i = 0; i < n; i += kBlock) {
            const std::size_t count = std::min(kBlock, n - i);
            emit(tile.data() + i % len, m, i, count, out + i);
        }
        return;
    }
    // The first period coded block by block, its marks merged while the block
    // is in the cache; every further period copied from it, its marks merged
    // on the way. A mark may set any bit, so while periods are copied from the
    // first, the first keeps its plain codes until the copies are made.
    const std::size_t first = std::min(n, len);
    const bool copies = n > len;
    for (std::size_t i = 0; i < first; i += kBlock) {
        const std::size_t count = std::min(kBlock, first - i);
        code(s, k, i, count, out + i);
        if (m && !copies) merge(out + i, *m, i, count, out + i);
    }
    for (std::size_t i = first; i < n;) {
        const std::size_t phase = i % len;
        const std::size_t count = std::min({kBlock, n - i, len - phase});
        emit(out + phase, m, i, count, out + i);
        i += count;
    }
    if (m && copies)
        for (std::size_t i = 0; i < first; i += kBlock) merge(out + i, *m, i, std::min(kBlock, first - i), out + i);
}

void mark(const char* src, std::ptrdiff_t stride, const Marks& m, std::int16_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = load<std::int16_t>(src + static_cast<std::ptrdiff_t>(i) * stride);
    merge(out, m, 0, n, out);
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
