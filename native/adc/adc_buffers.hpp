// Where the ADC result records meet Python's buffers: the bytes of the
// caller's packets, held while a result is built, and the new float64 array
// a result is written into. Every buffer the records touch goes through here.
#pragma once

#include "adc_results_impl.hpp"
#include "tesk/bytes.hpp"
#include "tesk/pyutil.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace tesk::adc {

// The packets of one call. Each one added is kept alive, and its buffer
// locked (a bytearray cannot be resized), until this is destroyed, so its
// bytes may be read with the GIL released.
class Packets {
  public:
    Packets() = default;
    ~Packets();
    Packets(const Packets&) = delete;
    Packets& operator=(const Packets&) = delete;

    // Adds data[0], data[1], ... data[len(data) - 1], as `data[i]` takes
    // them, calling check(i, bytes) after each: len() and item errors are the
    // interpreter's, a packet that is not bytes-like gets TypeError ("a
    // bytes-like object is required, not 'int'").
    template <typename Check>
    void collect(py::handle data, Check&& check) {
        const std::size_t n = length(data);
        // a list or tuple holds what its length says; any other sequence only claims it
        const bool sized = PyList_CheckExact(data.ptr()) || PyTuple_CheckExact(data.ptr());
        entries_.reserve(entries_.size() + (sized || n < kClaimed ? n : kClaimed));
        for (std::size_t i = 0; i < n; ++i) check(i, add(data, i));
    }

    std::size_t size() const { return entries_.size(); }
    // How many packets the running collect() expects to take in all.
    std::size_t expected() const { return entries_.capacity(); }
    py::handle item(std::size_t i) const { return entries_[i].object; }
    const bytes::View& view(std::size_t i) const { return entries_[i].view; }

  private:
    static constexpr std::size_t kClaimed = 4096;
    static std::size_t length(py::handle data);
    const bytes::View& add(py::handle data, std::size_t i);

    struct Entry {
        PyObject* object;  // owned
        bytes::View view;
    };
    std::vector<Entry> entries_;
    std::vector<std::unique_ptr<Buffer>> held_;
};

// A new one-dimensional float64 array of n values, made by numpy as the
// module binds it now (`np`), and its memory. The view is held while this
// lives: what `np` made may be any buffer, one that another thread could
// resize or free while the values are written without the GIL.
struct Result {
    explicit Result(std::size_t n);
    py::object array;
    Buffer view;
    std::size_t size = 0;
    double* values() const { return reinterpret_cast<double*>(view.writable()); }
};

// convert(runs, result.values), without the GIL when the work is large.
void fill(const std::vector<Run>& runs, Result& result);

// Bytes [first, first + 2 * words) of packets 0 to count - 1 of `items` (an
// exact list's or tuple's), big-endian words into result: packet i at
// 2 * words * i. Only exact bytes at least first + 2 * words long are read;
// false, the result partly written, when another packet is among them.
// Reads the packets where the list holds them, without references or a
// record of its own, so the caller keeps the GIL and runs no Python code
// meanwhile: nothing can change the list or free a packet.
bool read_straight(PyObject* const* items, std::size_t count, std::size_t first, std::size_t words,
                   Result& result) noexcept;

}  // namespace tesk::adc
