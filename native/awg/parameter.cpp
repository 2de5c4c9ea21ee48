// src.awg.parameter: the 80-byte parameter packet of an AWG board, a channel
// byte, an enable bit map and value fields at the offsets the constants name.
#include "awg_py.hpp"
#include "tesk/module.hpp"

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;
namespace awg = tesk::awg;

namespace {

constexpr int kPktLen = 80;

constexpr awg::Constant kConstants[] = {
    {"CHANNEL", 0}, {"READBACK", 6}, {"AMPLITUDE", 8}, {"OFFSET", 10},
    {"RESET_TRIGGER", 12}, {"DDS_FREQ", 14}, {"DDS_PHASE", 18}, {"OUTPUT_FREQ", 22},
};

// The setter of each width, and how far below its field an 8-byte value's enable bit lies.
struct Width {
    int bytes;
    const char* setter;
    int enable_below;
};
// An 8-byte value written at key 24 is enabled through key 22, while the 2-byte and 4-byte widths
// use the bit of their own key.
constexpr Width kWidths[] = {{2, "setDoubleBytes", 0}, {4, "setWord", 0}, {8, "setLongLong", 2}};

py::object enable(Call& c) {
    py::object self = c.self(), key = c["key"];
    tesk::require_exact(key, &PyLong_Type, "key");
    int overflow = 0;
    // An int beyond 64 bits sets overflow and returns -1 without raising, so k means nothing until
    // overflow has been checked.
    const long long k = PyLong_AsLongLongAndOverflow(key.ptr(), &overflow);
    // This follows Python's assert: with assertions off the check is skipped, and odd or
    // out-of-range keys go on to the bit arithmetic. It compares the Python int itself, so it is
    // right even where k overflowed.
    if (tesk::assertions_enabled()) {
        const bool ok = key >= py::int_(6) && key <= py::object(self.attr("pkt_len"_n)) - py::int_(1) &&
                        tesk::equals(key & py::int_(1), py::int_(0));
        if (!ok) tesk::raise(PyExc_AssertionError, "字段超出范围");
    }
    // enable_bit converts the key to double, which represents integers exactly only up to this
    // limit. The test stands outside the assertion block so that it holds in both modes.
    if (overflow || k <= -awg::kExactKeyLimit || k >= awg::kExactKeyLimit)
        tesk::raise(PyExc_IndexError, "field offset " + tesk::str(key) + " lies outside the packet");
    // Key 14 gives byte 2 and mask 16, the fifth field counting from key 6.
    const awg::EnableBit bit = awg::enable_bit(k);
    // the byte holds the bits of up to eight fields: keep the others
    py::int_ at(bit.byte);
    py::object current = self.attr("payload"_n)[at];
    tesk::call_method(self, "setField"_n, at, current | py::int_(bit.mask));
    return py::none();
}

py::object readback(Call& c) {
    py::object self = c.self(), payload = self.attr("payload"_n);
    payload[tesk::global("CHANNEL"_n)] = c["channel"];
    // The flag is an ordinary field at offset 6, so it needs its enable bit as well; the call
    // below sets bit 0 of byte 2 for it.
    payload[tesk::global("READBACK"_n)] = py::int_(1);
    tesk::call_method(self, "enable"_n, tesk::global("READBACK"_n));
    return tesk::call_method(self, "getPayload"_n);
}

py::object set_value(Call& c) {
    py::object self = c.self(), key = c["key"], width = c["width"];
    self.attr("payload"_n)[tesk::global("CHANNEL"_n)] = c["channel"];
    for (const Width& w : kWidths) {
        // The width picks both the setter and the enable offset, so supporting another width takes
        // just one more row in kWidths.
        if (!tesk::equals(width, py::int_(w.bytes))) continue;
        tesk::call_method(self, w.setter, key, c["value"]);
        // enable is called as a Python method, so a subclass that overrides it is respected, and
        // its key checks apply to the shifted key. An 8-byte value at key 6 would ask for key 4
        // and fail the assertion.
        tesk::call_method(self, "enable"_n, w.enable_below ? py::object(key - py::int_(w.enable_below)) : key);
        return py::none();
    }
    // Reached only when no row of kWidths matched, so no value has been written and no bit
    // enabled.
    tesk::raise(PyExc_ValueError, "字节长度设置错误，需为2,4,8");
}

py::object decode_opt_name(Call& c) {
    // The dictionary is found through self, so an instance or subclass may supply its own. Of the
    // bound offsets from 6 up, 12 and 22 have no entry and give "unknown".
    return tesk::call_method(c.self().attr("opt_name_dict"_n), "get"_n, c["key"], "unknown");
}

}  // namespace

TESK_MODULE(parameter, m) {
    tesk::Module mod(m);
    mod.from_import("src.infrastructure.generator", {"Generator"});
    // The methods fetch CHANNEL and READBACK from the module globals when they run, so these must
    // be bound under exactly those names.
    awg::bind_constants(mod, kConstants);

    py::dict names;
    for (auto [offset, name] : {std::pair{6, "readback"}, {8, "amplitude"}, {10, "offset"}, {14, "dds_fd"},
                                {18, "phase"}})
        names[py::int_(offset)] = py::str(name);

    tesk::Class cls("Parameter", py::make_tuple(tesk::global("Generator"_n)), "");
    cls.attr("opt_name_dict", names);
    cls.def(Sig("__init__", {"self"}).starstar(), "", awg::packet_init(kPktLen));
    cls.def(Sig("enable", {"self", "key"}), tesk::method_doc({"设置使能", "", ":param key: 字段的字节偏移，6至pkt_len-1之间的偶数"}),
            enable);
    cls.def(Sig("readback", {"self", {"channel", py::int_(0)}}),
            tesk::method_doc({"设置为回读模式", "", ":param channel: 通道号，从0开始", ":return: payload"}), readback);
    cls.def(Sig("setValue", {"self", "key", "value", "channel", {"width", py::int_(2)}}),
            tesk::method_doc({"设置对应值", "", ":param key: 字段的字节偏移", ":param value: 值，int、bytes或str",
                 ":param channel: 通道号，0~7", ":param width: 字段的字节数，2、4或8"}),
            set_value);
    cls.def(Sig("decodeOptName", {"self", "key"}),
            tesk::method_doc({"解析指令对应的名称", "", ":param key: 字段的字节偏移", ":return: 参数名称，没有时为unknown"}),
            decode_opt_name);
    py::object parameter = cls.create();
    // Publishes the annotation key: int, the same type that enable insists on through
    // require_exact.
    parameter.attr("enable"_n).attr("__annotations__"_n) =
        py::dict(py::arg("key") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type)));
}
