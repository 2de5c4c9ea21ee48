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

// y[i] = (b0*x[i] + b1*x[i-8]) + a1*y[i-8], the first eight from rest.
// `x` is read with a stride in bytes; `y` holds n doubles (written, never
// read before it is written) and shares no byte with x (see `disjoint`). Each
// step is the same multiplications and additions in the same order as the
// Python loop, never fused, so every number is the one the loop gives; a NaN
// is a NaN where the loop's is, but which of two NaN operands an addition
// passes on (and so the NaN's sign) is up to the hardware and the compiler.
// A contiguous x runs the recursion's eight interleaved chains side by side
// on the vector path tesk::simd() picks.
void iir_hard_simulation(Coef b0, Coef b1, Coef a1, const char* x, std::ptrdiff_t stride, std::size_t n, double* y);

// True when the n doubles at y share no byte with the n doubles read from x
// with `stride`: the vector steps read x ahead of the loop's order.
bool disjoint(const char* x, std::ptrdiff_t stride, std::size_t n, const double* y);

// Rows [first, last) of:
// out (n x n, row-major) = lower-triangular Toeplitz matrix of h: out[i][j] = h[i-j] for i >= j, else 0.
void lower_toeplitz(const double* h, std::size_t n, double* out, std::size_t first, std::size_t last);
// out (rows x cols) = 1 at (i, ratio*i), else 0.
void resample_matrix(std::size_t cols, std::size_t ratio, double* out, std::size_t first, std::size_t last);
// out ((n-1) x n) = 1 at (i, i), -1 at (i, i+1), else 0.
void difference_matrix(std::size_t n, double* out, std::size_t first, std::size_t last);

}  // namespace teskfilter
