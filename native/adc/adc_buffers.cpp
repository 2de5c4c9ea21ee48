#include "adc_buffers.hpp"

#include "tesk/gil.hpp"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tesk::adc {

namespace {
// Below this many values releasing the GIL costs more than it frees.
constexpr std::size_t kReleaseGil = std::size_t(1) << 15;
// Packets a thread takes at a time when they are read straight from a list.
constexpr std::size_t kStraightSlice = 1024;
}  // namespace

std::size_t Packets::length(py::handle data) {
    Py_ssize_t n = PyObject_Length(data.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<std::size_t>(n);
}

Packets::~Packets() {
    held_.clear();  // buffers first: they unlock the objects
    for (Entry& e : entries_) Py_DECREF(e.object);
}

const bytes::View& Packets::add(py::handle data, std::size_t i) {
    PyObject* o = data.ptr();
    auto at = static_cast<Py_ssize_t>(i);
    PyObject* packet;
    if (PyList_CheckExact(o) && at < PyList_GET_SIZE(o)) {
        // packets are separate objects: ask for the next ones' headers early
        if (at + 8 < PyList_GET_SIZE(o)) __builtin_prefetch(PyList_GET_ITEM(o, at + 8));
        packet = PyList_GET_ITEM(o, at);
        Py_INCREF(packet);
    } else if (PyTuple_CheckExact(o) && at < PyTuple_GET_SIZE(o)) {
        packet = PyTuple_GET_ITEM(o, at);
        Py_INCREF(packet);
    } else {
        py::int_ key(at);
        packet = PyObject_GetItem(o, key.ptr());
        if (!packet) throw py::error_already_set();
    }
    py::object owned = py::reinterpret_steal<py::object>(packet);
    bytes::View v;
    if (PyBytes_CheckExact(packet)) {
        // immutable: its bytes stay put while we hold the object
        v = bytes::View(PyBytes_AS_STRING(packet), static_cast<std::size_t>(PyBytes_GET_SIZE(packet)));
    } else {
        held_.push_back(std::make_unique<Buffer>(owned));
        v = bytes::View(held_.back()->data(), held_.back()->size());
    }
    entries_.push_back({owned.ptr(), v});
    owned.release();
    return entries_.back().view;
}

Result::Result(std::size_t n) : size(n) {
    py::object np = global("np"_n);
    array = tesk::call_method(np, "empty"_n, n, np.attr("float64"_n));
    // `np` is whatever the module binds now: what it made is written n doubles deep only if it holds them
    view = Buffer(array, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    // the message only once refused: this runs for every result
    auto refuse = [n](const char* why) {
        raise(PyExc_TypeError, "np.empty(" + std::to_string(n) + ", np.float64) " + why);
    };
    if (!view.holds('d', sizeof(double)) || view.size() != n * sizeof(double))
        refuse(("did not give " + std::to_string(n) + " float64 values").c_str());
    // the passes store whole doubles
    if (reinterpret_cast<std::uintptr_t>(view.data()) % alignof(double) != 0) refuse("gave float64 values off an 8-byte boundary");
}

void fill(const std::vector<Run>& runs, Result& result) {
    std::size_t words = 0;
    for (const Run& r : runs) words += r.words;
    if (words > result.size) throw std::logic_error("ADC result: more values than the array holds");
    if (result.size >= kReleaseGil) {
        ReleaseGil nogil;
        convert(runs, result.values());
    } else {
        convert(runs, result.values());
    }
}

bool read_straight(PyObject* const* items, std::size_t count, std::size_t first, std::size_t words,
                   Result& result) noexcept {
    double* out = result.values();
    const std::size_t bytes = count * words * sizeof(double), need = first + 2 * words;
    // every packet's values start on a 16-byte boundary when the first does and a packet's values fill whole pairs
    const bool stream = streams(bytes) && reinterpret_cast<std::uintptr_t>(out) % 16 == 0 && words % 2 == 0;
    std::atomic<bool> other{false};  // another packet: the caller reads them all another way
    auto work = [&](std::size_t from, std::size_t to) noexcept {
        for (std::size_t i = from; i < to && !other.load(std::memory_order_relaxed); ++i) {
            PyObject* p = items[i];
            if (!PyBytes_CheckExact(p) || static_cast<std::size_t>(PyBytes_GET_SIZE(p)) < need) {
                other.store(true, std::memory_order_relaxed);
                break;
            }
            be16_to_f64(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(p)) + first, words, out + words * i,
                        stream);
        }
        if (stream) fence();
    };
    share(count, kStraightSlice, threads_for(bytes), work);
    return !other.load(std::memory_order_relaxed);
}

}  // namespace tesk::adc
