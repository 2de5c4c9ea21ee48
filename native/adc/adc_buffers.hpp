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

// len(data), with the interpreter's TypeError for an object without a length.
std::size_t length_of(py::handle data);
// data[i], as `data[i]` takes it.
py::object item_of(py::handle data, std::size_t i);

// The packets of one call. Each one added is kept alive, and its buffer
// locked (a bytearray cannot be resized), until this is destroyed, so its
// bytes may be read with the GIL released.
class Packets {
  public:
    // The bytes of a bytes-like object; TypeError ("a bytes-like object is
    // required, not 'int'") for anything else.
    bytes::View add(py::object packet);
    std::size_t size() const { return items_.size(); }
    const py::object& item(std::size_t i) const { return items_[i]; }
    const bytes::View& view(std::size_t i) const { return views_[i]; }

  private:
    std::vector<py::object> items_;
    std::vector<bytes::View> views_;
    std::vector<std::unique_ptr<Buffer>> held_;
};

// A new one-dimensional float64 array of n values, made by numpy as the
// module binds it now (`np`), and its memory.
struct Result {
    explicit Result(std::size_t n);
    py::object array;
    double* values = nullptr;
    std::size_t size = 0;
};

// convert(runs, result.values), without the GIL when the work is large.
void fill(const std::vector<Run>& runs, Result& result);

}  // namespace tesk::adc
