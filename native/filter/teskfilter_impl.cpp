/*
 * Runs a recursive filter whose feedback reaches eight samples back, and fills filter-design
 * matrices one row range at a time. The filter first writes up to eight outputs that have no
 * history. An aligned, contiguous input then goes to steps_contiguous, which does blocks of eight
 * in vector code where a path applies and the remainder in scalar code; other inputs take a scalar
 * loop. All these paths read outputs written eight places earlier, so the first eight must be
 * stored before anything else runs.
 */
#include "teskfilter_impl.hpp"

#include "tesk/simd.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace teskfilter {

namespace {

// The sign of this zero can reach the output: if b0*x is -0.0, an int b1 adds +0.0 and gives +0.0,
// while b1 = -2.0 adds -0.0 and keeps -0.0.
double zero_term(const Coef& c) { return c.is_int ? 0.0 : c.value * 0.0; }

double load(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);  // strided views need not be aligned
    return v;
}

// The vector steps below give y[i] for i in [8, 8 + 8k) over a contiguous x,
// the eight chains side by side, and return 8 + 8k. Each chain's last output
// stays in a register from one step to the next: going through memory would
// add a store-to-load delay to every step of the recursion.
#if defined(__SSE2__)
namespace sse2 {

// Needs n >= 8 and y[0..7] already written, since both are loaded up front. With n = 30 it handles
// i = 8 and 16 and returns 24; the caller finishes 24 to 29.
std::size_t steps(double b0, double b1, double a1, const double* x, std::size_t n, double* y) {
    const __m128d vb0 = _mm_set1_pd(b0), vb1 = _mm_set1_pd(b1), va1 = _mm_set1_pd(a1);
    __m128d xs[4], ys[4];
    for (int k = 0; k < 4; ++k) {
        xs[k] = _mm_loadu_pd(x + 2 * k);
        ys[k] = _mm_loadu_pd(y + 2 * k);
    }
    std::size_t i = 8;
    for (; i + 8 <= n; i += 8) {
        for (int k = 0; k < 4; ++k) {
            const __m128d xi = _mm_loadu_pd(x + i + 2 * k);
            const __m128d t = _mm_add_pd(_mm_mul_pd(vb0, xi), _mm_mul_pd(vb1, xs[k]));
            ys[k] = _mm_add_pd(t, _mm_mul_pd(va1, ys[k]));
            _mm_storeu_pd(y + i + 2 * k, ys[k]);
            xs[k] = xi;
        }
    }
    return i;
}

}  // namespace sse2
#endif

#if TESK_HAVE_AVX2
namespace avx2 {

TESK_AVX2 std::size_t steps(double b0, double b1, double a1, const double* x, std::size_t n, double* y) {
    const __m256d vb0 = _mm256_set1_pd(b0), vb1 = _mm256_set1_pd(b1), va1 = _mm256_set1_pd(a1);
    __m256d x0 = _mm256_loadu_pd(x), x1 = _mm256_loadu_pd(x + 4);
    __m256d y0 = _mm256_loadu_pd(y), y1 = _mm256_loadu_pd(y + 4);
    std::size_t i = 8;
    for (; i + 8 <= n; i += 8) {
        const __m256d n0 = _mm256_loadu_pd(x + i), n1 = _mm256_loadu_pd(x + i + 4);
        // Separate multiplies and adds, grouped as in the scalar tail: a fused operation rounds
        // once instead of twice and could change the last bit.
        const __m256d t0 = _mm256_add_pd(_mm256_mul_pd(vb0, n0), _mm256_mul_pd(vb1, x0));
        const __m256d t1 = _mm256_add_pd(_mm256_mul_pd(vb0, n1), _mm256_mul_pd(vb1, x1));
        y0 = _mm256_add_pd(t0, _mm256_mul_pd(va1, y0));
        y1 = _mm256_add_pd(t1, _mm256_mul_pd(va1, y1));
        _mm256_storeu_pd(y + i, y0);
        _mm256_storeu_pd(y + i + 4, y1);
        x0 = n0;
        x1 = n1;
    }
    return i;
}

}  // namespace avx2
#endif

// y[i] for i in [8, n) over a contiguous x, on the vector path tesk::simd() picks.
void steps_contiguous(double b0, double b1, double a1, const double* x, std::size_t n, double* y) {
    // Stays 8 when no vector path is taken, so the scalar loop below then does all the work, as it
    // also does for n from 9 to 15.
    std::size_t i = 8;
    const tesk::Simd path = tesk::simd();
#if TESK_HAVE_AVX2
    if (path == tesk::Simd::avx2) i = avx2::steps(b0, b1, a1, x, n, y);
#endif
#if defined(__SSE2__)
    if (path == tesk::Simd::sse2) i = sse2::steps(b0, b1, a1, x, n, y);
#endif
    (void)path;
    for (; i < n; ++i) y[i] = (b0 * x[i] + b1 * x[i - 8]) + a1 * y[i - 8];
}

}  // namespace

void iir_hard_simulation(Coef b0, Coef b1, Coef a1, const char* x, std::ptrdiff_t stride, std::size_t n, double* y) {
    const double b1_rest = zero_term(b1), a1_rest = zero_term(a1);
    const std::size_t head = n < 8 ? n : 8;
    // The two rest terms are added even when zero, because they can change a zero's sign or bring
    // in a NaN.
    for (std::size_t i = 0; i < head; ++i) y[i] = (b0.value * load(x + static_cast<std::ptrdiff_t>(i) * stride) + b1_rest) + a1_rest;
    if (n <= 8) return;
    // Only here may x be read as an array of double; other strides, negative ones included, and
    // unaligned data go through load.
    if (stride == static_cast<std::ptrdiff_t>(sizeof(double)) && reinterpret_cast<std::uintptr_t>(x) % alignof(double) == 0) {
        steps_contiguous(b0.value, b1.value, a1.value, reinterpret_cast<const double*>(x), n, y);
        return;
    }
    for (std::size_t i = 8; i < n; ++i) {
        const double xi = load(x + static_cast<std::ptrdiff_t>(i) * stride);
        const double xn1 = load(x + static_cast<std::ptrdiff_t>(i - 8) * stride);
        y[i] = (b0.value * xi + b1.value * xn1) + a1.value * y[i - 8];
    }
}

// Compares whole spans, so a y lying in a gap between strided elements counts as overlapping. For
// x at 1000, stride -8 and n = 4, last is 976 and the span is [976, 1008).
bool disjoint(const char* x, std::ptrdiff_t stride, std::size_t n, const double* y) {
    if (n == 0) return true;
    const auto first = reinterpret_cast<std::uintptr_t>(x);
    const auto last = first + static_cast<std::uintptr_t>(static_cast<std::ptrdiff_t>(n - 1) * stride);  // wraps back for stride < 0
    const std::uintptr_t lo = std::min(first, last), hi = std::max(first, last) + sizeof(double);
    const auto y0 = reinterpret_cast<std::uintptr_t>(y), y1 = y0 + n * sizeof(double);
    return y1 <= lo || hi <= y0;
}

void lower_toeplitz(const double* h, std::size_t n, double* out, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i)
        for (std::size_t j = 0; j < n; ++j) out[i * n + j] = i >= j ? h[i - j] : 0.0;
}

// Rows with ratio*i >= cols stay all zero: for cols = 8 and ratio = 4, row 1 has its one at column
// 4 and row 2 has none.
void resample_matrix(std::size_t cols, std::size_t ratio, double* out, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
        std::memset(out + i * cols, 0, cols * sizeof(double));
        if (ratio * i < cols) out[i * cols + ratio * i] = 1.0;
    }
}

// n is the column count, so last may be at most n - 1: row n - 1 would put its -1 beyond the row.
void difference_matrix(std::size_t n, double* out, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
        std::memset(out + i * n, 0, n * sizeof(double));
        out[i * n + i] = 1.0;
        out[i * n + i + 1] = -1.0;
    }
}

}  // namespace teskfilter
