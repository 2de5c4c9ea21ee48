// src.adc.adc_mixmap: the mixing-table packet of an ADC board, 1026 bytes
// whose bytes 2 to 1025 carry a table of up to 1024 bytes.
#include "tesk/buffer.hpp"
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;

namespace {

Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::object init(Call& c) {
    tesk::call_args(c.super().attr("__init__"_n), {tesk::global("MIX_TABLE_LEN"_n)}, {}, c.kwargs());
    return py::none();
}

py::object set_payload(Call& c) {
    py::object payload = c.self().attr("payload"_n), content = c["content"];
    length(content);  // a table without a length is refused, as the slice of its length would be
    // What lands in the packet, counted in bytes: an array of wider items
    // (uint16, say) gives more bytes than its len() counts, and an iterable
    // may yield more items than its len() claims; it is iterated once, here.
    Py_ssize_t n;
    if (tesk::Buffer view = tesk::Buffer::attempt(content, PyBUF_SIMPLE)) {
        n = static_cast<Py_ssize_t>(view.size());
    } else {
        content = tesk::steal(PySequence_List(content.ptr()));
        n = length(content);
    }
    // a longer table would lengthen the packet the board expects at its fixed size
    Py_ssize_t room = length(payload) - 2;
    if (n > room)
        tesk::raise(PyExc_ValueError, "a mixing table of " + std::to_string(n) + " bytes does not fit the packet: at most " +
                                          std::to_string(room < 0 ? 0 : room) + " bytes");
    if (PySequence_SetSlice(payload.ptr(), 2, 2 + n, content.ptr()) != 0) throw py::error_already_set();
    return py::none();
}

}  // namespace

TESK_MODULE(adc_mixmap, m) {
    tesk::Module mod(m);
    mod.from_import("src.infrastructure.generator", {"Generator"});
    mod.attr("MIX_TABLE_LEN", py::int_(1026));
    mod.attr("PKT_NUM", py::int_(0));

    tesk::Class cls("MixTable", py::make_tuple(tesk::global("Generator"_n)), "");
    cls.def(Sig("__init__", {"self"}).starstar(), tesk::method_doc({"ADC读回包初始化"}), init);
    cls.def(Sig("set_payload", {"self", "content"}), "", set_payload);
    cls.create();
}
