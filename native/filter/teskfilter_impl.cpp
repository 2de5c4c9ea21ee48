#include "teskfilter_impl.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace teskfilter {

namespace {

double zero_term(const Coef& c) { return c.is_int ? 0.0 : c.value * 0.0; }

double load(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);  // strided views need not be aligned
    return v;
}

// y[i] for i in [8, n) over a contiguous x: the eight chains side by side.
void steps_contiguous(double b0, double b1, double a1, const double* x, std::size_t n, double* y) {
    std::size_t i = 8;
#if defined(__SSE2__)
    const __m128d vb0 = _mm_set1_pd(b0), vb1 = _mm_set1_pd(b1), va1 = _mm_set1_pd(a1);
    for (; i + 8 <= n; i += 8) {
        for (std::size_t k = 0; k < 8; k += 2) {
            __m128d t = _mm_add_pd(_mm_mul_pd(vb0, _mm_loadu_pd(x + i + k)), _mm_mul_pd(vb1, _mm_loadu_pd(x + i + k - 8)));
            _mm_storeu_pd(y + i + k, _mm_add_pd(t, _mm_mul_pd(va1, _mm_loadu_pd(y + i + k - 8))));
        }
    }
#endif
    for (; i < n; ++i) y[i] = (b0 * x[i] + b1 * x[i - 8]) + a1 * y[i - 8];
}

}  // namespace

void iir_hard_simulation(Coef b0, Coef b1, Coef a1, const char* x, std::ptrdiff_t stride, std::size_t n, double* y) {
    const double b1_rest = zero_term(b1), a1_rest = zero_term(a1);
    const std::size_t head = n < 8 ? n : 8;
    for (std::size_t i = 0; i < head; ++i) y[i] = (b0.value * load(x + static_cast<std::ptrdiff_t>(i) * stride) + b1_rest) + a1_rest;
    if (n <= 8) return;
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

void lower_toeplitz(const double* h, std::size_t n, double* out, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i)
        for (std::size_t j = 0; j < n; ++j) out[i * n + j] = i >= j ? h[i - j] : 0.0;
}

void resample_matrix(std::size_t cols, std::size_t ratio, double* out, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
        std::memset(out + i * cols, 0, cols * sizeof(double));
        if (ratio * i < cols) out[i * cols + ratio * i] = 1.0;
    }
}

void difference_matrix(std::size_t n, double* out, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
        std::memset(out + i * n, 0, n * sizeof(double));
        out[i * n + i] = 1.0;
        out[i * n + i + 1] = -1.0;
    }
}

}  // namespace teskfilter
