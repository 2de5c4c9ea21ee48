// Sample conversion of the sample-array waveform, in plain C++: one pass from
// the caller's float samples to int16 DAC codes. Every code equals what the
// whole-array numpy expression gives:
//   v = sample * amplitude + offset      (in the arithmetic type, multiply then add, never fused)
//   v = clip(v, -32768, 32767)           (NaN, which has no code, becomes 0)
//   code = int16(v)                      (truncated toward zero)
//   code >>= shift                       (arithmetic; 2 on "v5" boards)
//   code = (code & 0xFFFE) | mark        (low 16 bits of the mark, when there is a marker)
// The pass raises the floating-point exceptions numpy's arithmetic raises
// (overflow, invalid, underflow of the multiply and the add) and no others:
// the clip and the NaN test are quiet. It runs on the vector path
// tesk::simd() picks (AVX2, SSE2 or scalar, see tesk/simd.hpp); every path
// gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tesk::wave {

// A one-dimensional strided array of floats; the stride may be negative.
struct Samples {
    const char* data = nullptr;
    std::ptrdiff_t stride = 0;  // bytes
    std::size_t len = 0;
    bool is_float32 = false;    // else float64
};

// The arithmetic of the scaling: float32 arithmetic only for float32 samples
// with float32 factors, as numpy picks it.
struct Scale {
    double amplitude = 0;
    double offset = 0;
    bool float32 = false;
    int shift = 0;
};

// A one-dimensional strided array of integer or boolean marks.
struct Marks {
    const char* data = nullptr;
    std::ptrdiff_t stride = 0;  // bytes
    std::size_t len = 0;
    std::size_t itemsize = 1;   // 1, 2, 4 or 8
    bool is_signed = false;
};

// out[i] for i < n: the code of samples[i % samples.len] (samples repeated
// end to end, cut at n), then, with marks, the mark marks[i] in bit 0 (0 past
// the marker's end). One period is coded, the others copied from it. Runs
// without Python, so the caller may release the GIL around it.
void render(const Samples& samples, const Scale& scale, const Marks* marks, std::int16_t* out, std::size_t n);

// out[i] = (src[i] & 0xFFFE) | marks[i] for i < n (mark 0 past the marker's
// end), src strided (int16 elements).
void mark(const char* src, std::ptrdiff_t stride, const Marks& marks, std::int16_t* out, std::size_t n);

// Asks the system to back a large, not yet touched output with huge pages,
// as numpy does for its arrays: first touching tens of megabytes of small
// pages costs more than the whole pass. A hint; nothing happens elsewhere.
void prefer_huge_pages(void* p, std::size_t bytes);

// The bytes of n codes in the sample content format (little-endian int16),
// in place.
void to_little_endian(std::int16_t* codes, std::size_t n);

}  // namespace tesk::wave
