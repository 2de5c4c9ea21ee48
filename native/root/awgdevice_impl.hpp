// Plain C++ of the AWG driver: the zero-run split of a long wave and the
// 16-bit amplitude and offset codes. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesk::awgdev {

// ---- zero-run split ------------------------------------------------------------

// A data part (data = true) or a zero run over the samples [begin, end).
// Unsigned: a final zero run may end up to a window past the wave's length,
// which for the longest waves lies beyond the int64 range.
struct Segment {
    bool data;
    std::uint64_t begin, end;
};

// Answers "the first index at or after p that holds a non-zero sample, or n
// when there is none" for a wave of n samples. split asks it for positions
// that never decrease.
class NonZero {
  public:
    virtual ~NonZero() = default;
    virtual std::int64_t next(std::int64_t p) = 0;
    // The end of the stretch from p (a non-zero sample) whose samples are
    // known to be non-zero without reading them; p + 1 when nothing is known.
    virtual std::int64_t nonzero_end(std::int64_t p) { return p + 1; }
};

// The scan step for a wave of n samples: 800 up to 400000 samples, 4000 up
// to 1000000, 8000 beyond.
std::int64_t split_step(std::int64_t n);

// The segments of a wave of n samples (n > window >= 1, step >= 1): the
// window scan in which a zero run starts where a whole window from a scan
// position holds no non-zero sample and grows by `step` while the stretch
// from its start to the next window end stays zero. Each sample is tested at
// most once, so the scan is linear in n. A data part is appended at the end
// whenever samples remain after the last zero run. Any n up to the int64
// maximum: no step of the scan overflows.
std::vector<Segment> split(std::int64_t n, std::int64_t window, std::int64_t step, NonZero& nz);

// A one-dimensional strided array whose elements are made of `unit`-byte
// parts (1, 2, 4 or 8 bytes): an element is non-zero when any part, masked
// with `unit_mask`, is (the mask drops the sign bit of floats, so -0.0 is
// zero and NaN is not, as numpy's count_nonzero counts).
struct Samples {
    const char* data = nullptr;
    std::ptrdiff_t stride = 0;  // bytes between elements
    std::int64_t len = 0;
    std::size_t itemsize = 0;   // a multiple of unit
    std::size_t unit = 0;
    std::uint64_t unit_mask = 0;
};

// The NonZero of a sample array, scanning forward with a cursor: over a
// whole split every sample is read at most once.
class SampleCursor : public NonZero {
  public:
    explicit SampleCursor(const Samples& s) : s_(s) {}
    std::int64_t next(std::int64_t p) override;
    // A stride of 0 repeats one element over the whole wave.
    std::int64_t nonzero_end(std::int64_t p) override { return s_.stride == 0 ? s_.len : p + 1; }

  private:
    bool nonzero_at(std::int64_t i) const;
    std::int64_t scan(std::int64_t p) const;
    Samples s_;
    std::int64_t found_ = -1;  // first non-zero at or after the last asked position
};

// The NonZero of a sorted list of indices of non-zero samples (repeats allowed).
class IndexCursor : public NonZero {
  public:
    IndexCursor(const std::int64_t* idx, std::size_t count, std::int64_t n) : idx_(idx), count_(count), n_(n) {}
    std::int64_t next(std::int64_t p) override;

  private:
    const std::int64_t* idx_;
    std::size_t count_, at_ = 0;
    std::int64_t n_;
};

// ---- codes -----------------------------------------------------------------------

// value * 32768 truncated toward zero, clamped to [low, high]. The caller
// refuses NaN and infinities first.
long full_scale_code(double value, long low, long high);

}  // namespace tesk::awgdev
