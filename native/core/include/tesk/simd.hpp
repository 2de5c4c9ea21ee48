// Which vector instructions the array passes use: the best the processor has,
// picked once at run time, so one build serves every x86-64 machine. Every
// path computes the same numbers. The environment variable TESK_SIMD=sse2 or
// TESK_SIMD=scalar, read once, holds the passes to a lesser path (tests
// compare the paths with it). Plain C++: usable without the GIL.
#pragma once

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
// AVX2 code is compiled into functions marked TESK_AVX2 and run only when
// simd() says so. It enables no FMA: multiply and add stay separate roundings.
#define TESK_HAVE_AVX2 1
#define TESK_AVX2 __attribute__((target("avx2")))
#else
#define TESK_HAVE_AVX2 0
#endif

namespace tesk {

enum class Simd { scalar, sse2, avx2 };

Simd simd() noexcept;

// "avx2", "sse2" or "scalar": the path simd() picked, for a module to tell
// which one its passes run.
const char* simd_name() noexcept;

}  // namespace tesk
