// One view type for every array and byte string a module reads or fills
// through the buffer protocol: bytes, bytearray, memoryview, numpy arrays.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace tesk {
namespace py = pybind11;

// A buffer-protocol view of an object, held (so the object keeps its memory
// where it is) for the lifetime of this Buffer. Touches no Python object after
// construction, so its data may be used with the GIL released.
class Buffer {
  public:
    // The view with `flags` (default: contiguous read-only bytes); raises
    // what the object raises when it cannot give one.
    explicit Buffer(py::handle o, int flags = PyBUF_SIMPLE);
    // The view, or an empty Buffer when the object exports no view of this
    // kind (the TypeError, BufferError or ValueError that says so is cleared;
    // any other error, MemoryError say, propagates).
    static Buffer attempt(py::handle o, int flags);
    // A Buffer that holds nothing.
    Buffer() = default;

    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();

    explicit operator bool() const { return held_; }
    const Py_buffer& view() const { return v_; }
    const Py_buffer* operator->() const { return &v_; }

    // All the bytes (contiguous views).
    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(v_.buf); }
    std::uint8_t* writable() const { return static_cast<std::uint8_t*>(v_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(v_.len); }

    // One-dimensional views: item count and the step between items in bytes
    // (negative for a reversed view).
    std::size_t length() const;
    std::ptrdiff_t stride() const;
    // Items of the native C type `code` ('d', 'f', ...) of `itemsize` bytes, as
    // the struct module reads the view's format (needs PyBUF_FORMAT).
    bool holds(char code, std::size_t itemsize) const;

  private:
    void take(Buffer& other) noexcept;
    Py_buffer v_{};
    bool held_ = false;
};

}  // namespace tesk
