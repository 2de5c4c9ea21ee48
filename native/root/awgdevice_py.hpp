// Python-side helpers of the AWG driver: argument checks, the pieces that
// several operations share (SRAM image, compiled table, pass-through
// bracket), the zero-run split over an array and the help text.
#pragma once

#include "tesk/pyclass.hpp"

#include <functional>

namespace tesk::awgdev {

namespace py = pybind11;

// TypeError "Argument 'name' has incorrect type (expected int, got ...)"
// unless the argument is exactly an int, or None where `none_ok`.
void require_int(const Call& c, const char* name, bool none_ok = false);
// AssertionError without text unless lo <= value <= hi (value an exact int).
void assert_between(py::handle value, long lo, long hi);

bool is_v5(py::handle self);
// 1 on "v5" boards, else 0.
py::object rfsoc_flag(py::handle self);
// log_level below WARNING (a level number, or a level name as logging knows it).
bool below_warning(py::handle level);
// None: every channel; an int: that one; anything else: iterated as given.
py::object channel_list(py::handle self, py::object channel);

// Sram(samplerate=srate, clock=clock, logger=logger) of the driver.
py::object new_sram(py::handle self);
py::object sample_waver(py::handle samples, const std::string& name, py::handle flag);

// What run and the compressed upload send before the per-channel steps: the
// table compiled over the image, whose first-wave index has gone to the
// board, the two contents, and the listings when the driver logs below
// WARNING. With `keep`, the compiler becomes the driver's `compiler` as soon
// as it exists, so it stays there even when compiling fails.
struct Image {
    py::object compiler, table, jt_content, sram_content;
};
Image compile_image(py::handle self, py::handle handle, py::handle sram, py::handle jt_settings, bool keep);

// body() bracketed by pass-through mode when `on`: disable runs on every
// exit, and an error of the body passes unchanged.
py::object with_passthrough(bool on, py::handle tp, const std::function<py::object()>& body);

// self.run(*args, wave=wave, **kwargs)
void call_run(py::handle self, const py::tuple& args, py::handle wave, const py::dict& kwargs);

// The segment list of split(wave) for a window of `window` samples.
py::list split_wave(py::handle wave, py::handle window);

// The text help() returns.
py::str help_text();

}  // namespace tesk::awgdev
