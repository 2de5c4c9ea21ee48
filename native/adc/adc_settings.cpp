// src.adc.adc_settings: the demodulation-window table of an ADC board, one
// 8-byte entry per window: its delay and its length in whole periods.
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"
#include "tesk/unpack.hpp"

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;
using tesk::steal;

namespace {

// ceil(value / period), the number of whole periods
py::object periods(py::handle value, py::handle period) {
    // True division keeps the fraction for the ceiling: a value of 10 with the default period of 4
    // gives 2.5 and so 3 periods. ceil is looked up in the module globals at each call.
    return tesk::call(tesk::global("ceil"_n), steal(PyNumber_TrueDivide(value.ptr(), period.ptr())));
}

// A window's fields must lie inside the packet: a setter of the packet base
// that grows its payload would otherwise lengthen the packet.
void require_inside(py::handle self, py::handle index, std::initializer_list<std::pair<py::object, int>> fields) {
    Py_ssize_t size = PyObject_Length(py::object(self.attr("payload"_n)).ptr());
    if (size < 0) throw py::error_already_set();
    for (const auto& [at, width] : fields) {
        // With no exception type given, an integer too large for Py_ssize_t is clipped to the
        // nearest limit instead of raising, so it then fails the range check below.
        Py_ssize_t first = PyNumber_AsSsize_t(steal(PyNumber_Index(at.ptr())).ptr(), nullptr);
        // Subtracting the width from the size avoids the overflow that first + width could hit
        // with a clipped offset. In an 800-byte payload a 4-byte field may start at 796 at the
        // latest.
        if (first < 0 || first > size - width)
            tesk::raise(PyExc_ValueError, tesk::format("window {} does not fit the {}-byte packet", index, size));
    }
}

py::object init(Call& c) {
    tesk::call_args(c.super().attr("__init__"_n), {c["pkt_len"]}, {}, c.kwargs());
    return py::none();
}

py::object set_dmo_settings(Call& c) {
    py::object self = c.self();
    py::object set_word = self.attr("setWord"_n), set_double_bytes = self.attr("setDoubleBytes"_n);
    py::object period = c["period"], max_windows = c["max_windows"];
    py::object settings = steal(PyObject_GetIter(c["dmo_settings"].ptr()));
    py::object index = py::int_(0);
    // PyIter_Next returns null both at the end and on an error; the PyErr_Occurred check after the
    // loop tells the two apart.
    while (PyObject* next = PyIter_Next(settings.ptr())) {
        py::object setting = steal(next);
        // The limit is tested after an item is taken, so one surplus setting is drawn from the
        // iterator and dropped without being unpacked.
        if (tesk::compare(index, max_windows, Py_GE)) break;
        auto [rdelay, rlength] = tesk::unpack<2>(setting);
        py::object rdelay_time = periods(rdelay, period);
        py::object rlength_time = periods(rlength, period);
        // Window 3 has step 24: its delay fills bytes 24 to 27 and its length bytes 28 and 29.
        py::object step = index * tesk::global("DMO_WINDOW_SETTING_LEN"_n);
        py::object delay_at = tesk::global("DMO_RDELAY_BASE"_n) + step;
        py::object length_at = tesk::global("DMO_RLENGTH_BASE"_n) + step;
        // Both fields are checked before either is written, so a window that does not fit is never
        // half stored; windows written earlier in the loop stay.
        require_inside(self, index, {{delay_at, 4}, {length_at, 2}});
        set_word(delay_at, rdelay_time, py::arg("byteorder") = "big");
        set_double_bytes(length_at, rlength_time, py::arg("byteorder") = "big");
        index = index + py::int_(1);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
}

}  // namespace

TESK_MODULE(adc_settings, m) {
    tesk::Module mod(m);
    mod.from_import("src.infrastructure.generator", {"Generator"});
    mod.from_import("math", {"ceil"});
    mod.attr("DMO_WINDOW_SETTING_LEN", py::int_(8));
    mod.attr("DMO_RDELAY_BASE", py::int_(0));
    mod.attr("DMO_RLENGTH_BASE", py::int_(4));

    tesk::Class cls("ADCSettings", py::make_tuple(tesk::global("Generator"_n)), "");
    // The default of 800 bytes holds exactly the default 100 windows of 8 bytes.
    cls.def(Sig("__init__", {"self", {"pkt_len", py::int_(800)}}).starstar(), "", init);
    cls.def(Sig("set_dmo_settings", {"self", "dmo_settings", {"period", py::int_(4)}, {"max_windows", py::int_(100)}}),
            "", set_dmo_settings);
    cls.create();
}
