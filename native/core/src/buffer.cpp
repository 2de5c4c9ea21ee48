/*
 * Holds a Python object's buffer-protocol view and releases it once. held_ records that
 * PyObject_GetBuffer succeeded, and both the destructor and move assignment consult it before
 * releasing. The constructor raises when the object refuses, while attempt() hands back a Buffer
 * that holds nothing.
 */
#include "tesk/buffer.hpp"

#include <cstring>

namespace tesk {

Buffer::Buffer(py::handle o, int flags) {
    if (PyObject_GetBuffer(o.ptr(), &v_, flags) != 0) throw py::error_already_set();
    held_ = true;
}

Buffer Buffer::attempt(py::handle o, int flags) {
    Buffer b;
    if (PyObject_GetBuffer(o.ptr(), &b.v_, flags) == 0) {
        b.held_ = true;
    } else if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_BufferError) ||
               PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();  // numpy refuses a layout with ValueError, others with BufferError
    } else {
        throw py::error_already_set();
    }
    return b;
}

// Overwrites v_ without releasing it, so the caller must hold no view at this point; operator=
// releases its own first. Clearing other.held_ leaves one owner.
void Buffer::take(Buffer& other) noexcept {
    v_ = other.v_;
    held_ = other.held_;
    // simple exporters (bytes, bytearray) point shape and strides into the view itself
    if (other.v_.shape == &other.v_.len) v_.shape = &v_.len;
    if (other.v_.strides == &other.v_.itemsize) v_.strides = &v_.itemsize;
    other.held_ = false;
}

Buffer::Buffer(Buffer&& other) noexcept { take(other); }

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        if (held_) PyBuffer_Release(&v_);
        held_ = false;
        take(other);
    }
    return *this;
}

Buffer::~Buffer() {
    if (held_) PyBuffer_Release(&v_);
}

// Counts items along the first dimension. Without a shape it divides bytes by item size, so 12
// bytes of 4-byte items give 3.
std::size_t Buffer::length() const {
    if (v_.ndim >= 1 && v_.shape) return static_cast<std::size_t>(v_.shape[0]);
    return v_.itemsize ? static_cast<std::size_t>(v_.len / v_.itemsize) : 0;
}

std::ptrdiff_t Buffer::stride() const { return v_.ndim >= 1 && v_.strides ? v_.strides[0] : v_.itemsize; }

// Matches a single-item format only: after an optional byte-order mark, "H" passes for 'H' but
// "2H" does not.
bool Buffer::holds(char code, std::size_t itemsize) const {
    if (!held_ || !v_.format || static_cast<std::size_t>(v_.itemsize) != itemsize) return false;
    const char* f = v_.format;
    // '@' and '=' are native order; '<' or '>' (and '!') only when that is the native order
    if (*f == '@' || *f == '=' || (PY_LITTLE_ENDIAN ? *f == '<' : (*f == '>' || *f == '!'))) ++f;
    return f[0] == code && f[1] == '\0';
}

}  // namespace tesk
