/*
 * Gives direct access to the data of a one-dimensional, native-endian double array: the exact
 * type, rank, dtype and byte order are checked in turn, and a mismatch yields nullopt.
 */
#include "tesk/ndarray.hpp"

#include <pybind11/numpy.h>

namespace tesk {

std::optional<DoubleVector> double_vector(py::handle o) {
    using py::detail::npy_api;
    const npy_api& api = npy_api::get();
    if (Py_TYPE(o.ptr()) != api.PyArray_Type_) return std::nullopt;
    const auto* a = py::detail::array_proxy(o.ptr());
    if (a->nd != 1) return std::nullopt;
    const auto* d = py::detail::array_descriptor_proxy(a->descr);
    constexpr char kNative = PY_LITTLE_ENDIAN ? '<' : '>';
    if (d->type_num != npy_api::NPY_DOUBLE_ || (d->byteorder != '=' && d->byteorder != kNative)) return std::nullopt;
    // The stride counts bytes, not elements, and can be negative for a reversed view.
    return DoubleVector{a->data, a->strides[0], static_cast<std::size_t>(a->dimensions[0]),
                        (a->flags & npy_api::NPY_ARRAY_WRITEABLE_) != 0};
}

}  // namespace tesk
