// Plain C++ parts of src.filter.teskfilter: the hardware IIR recursion and
// the dense matrices of the FIR design.
#pragma once

#include <cstddef>

namespace teskfilter {

// A filter coefficient as the Python loop sees it. A Python int times the
// int 0 of the first eight steps is the exact int 0, i.e. +0.0 once added;
// a float times 0 keeps its sign (and inf * 0 is NaN).
struct Coef {
    double value;
    bool is_int;
};

// Floating-point exceptions that matter to the caller (numpy's errstate).
enum FpFlag : int { kDivide = 1, kOver = 2, kUnder = 4, kInvalid = 8 };

// y[i] = (b0*x[i] + b1*x[i-8]) + a1*y[i-8], the first eight from rest.
// `x` is read with a stride in bytes; `y` holds n doubles. Returns the
// FpFlag bits (of `watch`) that the pass raised; the caller's floating-point
// status is left as it was.
int iir_hard_simulation(Coef b0, Coef b1, Coef a1, const char* x, std::ptrdiff_t stride, std::size_t n, double* y,
                        int watch);

// out (n x n, row-major) = lower-triangular Toeplitz matrix of h: out[i][j] = h[i-j] for i >= j, else 0.
void lower_toeplitz(const double* h, std::size_t n, double* out);
// out (rows x cols) = 1 at (i, ratio*i), else 0.
void resample_matrix(std::size_t rows, std::size_t cols, std::size_t ratio, double* out);
// out ((n-1) x n) = 1 at (i, i), -1 at (i, i+1), else 0.
void difference_matrix(std::size_t n, double* out);

}  // namespace teskfilter
