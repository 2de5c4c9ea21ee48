#include "teskfilter_impl.hpp"

#include <cfenv>
#include <cstring>

namespace teskfilter {

namespace {

double zero_term(const Coef& c) { return c.is_int ? 0.0 : c.value * 0.0; }

int to_fe(int flags) {
    return ((flags & kDivide) ? FE_DIVBYZERO : 0) | ((flags & kOver) ? FE_OVERFLOW : 0) |
           ((flags & kUnder) ? FE_UNDERFLOW : 0) | ((flags & kInvalid) ? FE_INVALID : 0);
}

int from_fe(int fe) {
    return ((fe & FE_DIVBYZERO) ? kDivide : 0) | ((fe & FE_OVERFLOW) ? kOver : 0) |
           ((fe & FE_UNDERFLOW) ? kUnder : 0) | ((fe & FE_INVALID) ? kInvalid : 0);
}

double load(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);  // strided views need not be aligned
    return v;
}

}  // namespace

int iir_hard_simulation(Coef b0, Coef b1, Coef a1, const char* x, std::ptrdiff_t stride, std::size_t n, double* y,
                        int watch) {
    const int fe = to_fe(watch);
    std::fexcept_t saved;
    std::fegetexceptflag(&saved, FE_ALL_EXCEPT);
    std::feclearexcept(FE_ALL_EXCEPT);
    const double b1_rest = zero_term(b1), a1_rest = zero_term(a1);
    const std::size_t head = n < 8 ? n : 8;
    for (std::size_t i = 0; i < head; ++i) y[i] = (b0.value * load(x + static_cast<std::ptrdiff_t>(i) * stride) + b1_rest) + a1_rest;
    for (std::size_t i = 8; i < n; ++i) {
        const double xi = load(x + static_cast<std::ptrdiff_t>(i) * stride);
        const double xn1 = load(x + static_cast<std::ptrdiff_t>(i - 8) * stride);
        y[i] = (b0.value * xi + b1.value * xn1) + a1.value * y[i - 8];
    }
    const int raised = std::fetestexcept(fe);
    std::fesetexceptflag(&saved, FE_ALL_EXCEPT);
    return from_fe(raised);
}

void lower_toeplitz(const double* h, std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) out[i * n + j] = i >= j ? h[i - j] : 0.0;
}

void resample_matrix(std::size_t rows, std::size_t cols, std::size_t ratio, double* out) {
    std::memset(out, 0, rows * cols * sizeof(double));
    for (std::size_t i = 0; i < rows; ++i)
        if (ratio * i < cols) out[i * cols + ratio * i] = 1.0;
}

void difference_matrix(std::size_t n, double* out) {
    if (n == 0) return;
    std::memset(out, 0, (n - 1) * n * sizeof(double));
    for (std::size_t i = 0; i + 1 < n; ++i) {
        out[i * n + i] = 1.0;
        out[i * n + i + 1] = -1.0;
    }
}

}  // namespace teskfilter
