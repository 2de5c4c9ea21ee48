/*
 * Picks the widest vector path that is both compiled in and supported by the CPU; TESK_SIMD can
 * lower the choice, not raise it.
 */
#include "tesk/simd.hpp"

#include <cstdlib>
#include <cstring>

namespace tesk {

namespace {

Simd detect() noexcept {
    Simd best = Simd::scalar;
#if defined(__SSE2__)
    best = Simd::sse2;
#endif
#if TESK_HAVE_AVX2
    if (__builtin_cpu_supports("avx2")) best = Simd::avx2;  // checks the system saves the AVX registers too
#endif
    const char* want = std::getenv("TESK_SIMD");
    if (want && std::strcmp(want, "scalar") == 0) best = Simd::scalar;
    // Steps down from avx2 only, so a scalar build stays scalar.
    if (want && std::strcmp(want, "sse2") == 0 && best == Simd::avx2) best = Simd::sse2;
    return best;
}

}  // namespace

Simd simd() noexcept {
    // Initialised once, on the first call; later changes to TESK_SIMD have no effect.
    static const Simd s = detect();
    return s;
}

const char* simd_name() noexcept {
    switch (simd()) {
        case Simd::avx2: return "avx2";
        case Simd::sse2: return "sse2";
        default: return "scalar";
    }
}

}  // namespace tesk
