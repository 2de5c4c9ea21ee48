// src.awg.pulsespan: the 58-byte pulse-width instruction of an AWG board
// (synchronisation test, triggers, delay, selectors, clock dividers) and the
// table of its 113-byte pulse-status reply.
#include "awg_py.hpp"
#include "tesk/module.hpp"

#include <iterator>
#include <vector>

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;
namespace awg = tesk::awg;

namespace {

// Handed to packet_init as the packet length. The fields of kFields start between byte 5 and byte
// 47; the table names none of the bytes before or after.
constexpr int kPktLen = 58;

// The request fields in definition order: offset constant, its value, the
// setter of its width, and the builder parameter written there (none for the
// clock dividers, which are computed from freq_Hz).
struct Field {
    tesk::Name name;
    int offset;
    tesk::Name setter;
    // A null pointer here is what sends pulsespan to the computed dividers instead of a named
    // argument.
    const char* param;
};
// The order matters three times: pulsespan writes the fields in it, the module binds its offset
// constants in it, and the signature takes its zero defaults from entries 3 to 15. Each offset
// leaves room for the width its setter writes: CNT at 6 takes four bytes, so IDELAY_WIDTH starts
// at 10.
constexpr Field kFields[] = {
    {"SYNC_IDELAY"_n, 5, "setField"_n, "sync_idelay"},
    {"CNT"_n, 6, "setWord"_n, "cnt"},
    {"IDELAY_WIDTH"_n, 10, "setField"_n, "idelay_width"},
    {"IDELAY_DWN"_n, 11, "setDoubleBytes"_n, "idelay_download"},
    {"TRIGGER_PERIOD"_n, 13, "setWord"_n, "trigger_period"},
    {"TRIGGER_WIDTH"_n, 17, "setWord"_n, "trigger_width"},
    {"TRIGGER_NUMBER"_n, 21, "setWord"_n, "trigger_number"},
    {"TRIGGER_START_VID"_n, 25, "setField"_n, "trigger_start_vid"},
    {"SEL_TRIGGER_MODE"_n, 26, "setField"_n, "sel_trigger_mode"},
    {"TRIGGER_LIMITED_VID"_n, 27, "setField"_n, "trigger_limited_vid"},
    {"ODELAY"_n, 28, "setField"_n, "odelay"},
    {"DELAY"_n, 29, "setWord"_n, "delay"},
    {"SEL_TRIGGER_SOURCE_SMALL"_n, 33, "setField"_n, "sel_trigger_source_small"},
    {"SEL_TRIGGER_CHANNEL_SMALL"_n, 34, "setField"_n, "sel_trigger_channel_small"},
    {"SEL_TRIGGER_SOURCE_BIG"_n, 35, "setField"_n, "sel_trigger_source_big"},
    {"SEL_TRIGGER_CHANNEL_BIG"_n, 36, "setField"_n, "sel_trigger_channel_big"},
    {"CLKOUT1_4_DIV"_n, 37, "setDoubleBytes"_n, nullptr},
    {"CLKOUT5_8_DIV"_n, 39, "setDoubleBytes"_n, nullptr},
    {"CLKOUT9_12_DIV"_n, 41, "setDoubleBytes"_n, nullptr},
    {"CLKOUT13_16_DIV"_n, 43, "setDoubleBytes"_n, nullptr},
    {"CLKOUT17_20_DIV"_n, 45, "setDoubleBytes"_n, nullptr},
    {"CLKOUT_DIV_EN"_n, 47, "setField"_n, "clkout_div_en"},
};
// Index of CLKOUT1_4_DIV in kFields. It ends the run of plain parameters and is the base for
// picking a divider, so it has to change when a row is added or removed above that entry.
constexpr std::size_t kFirstDivider = 16;
constexpr double kDefaultClockHz = 250e6;

// Turns one frequency into a divider as a Python int. awg::clkout_divider reports a fault code
// rather than throwing, and each code becomes the exception Python's own arithmetic would give, or
// a ValueError with the range message.
py::object check_clkout_divider(py::handle freq) {
    const double hz = PyFloat_AsDouble(freq.ptr());
    // -1.0 is both the error marker of PyFloat_AsDouble and a legal result, so only a pending
    // Python error tells a failed conversion.
    if (hz == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const awg::Divider d = awg::clkout_divider(hz);
    // The fault cases need no break because tesk::raise leaves by exception.
    switch (d.fault) {
        case awg::DividerFault::zero_division: tesk::raise(PyExc_ZeroDivisionError, "float division by zero");
        case awg::DividerFault::not_a_number: tesk::raise(PyExc_ValueError, "cannot convert float NaN to integer");
        case awg::DividerFault::infinite: tesk::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        case awg::DividerFault::out_of_range: tesk::raise(PyExc_ValueError, awg::kDividerRangeMessage);
        case awg::DividerFault::none: break;
    }
    return py::int_(d.value);
}

// Exactly five dividers out of freq_Hz, as unpacking draws them: a sixth
// frequency is converted before the count is found wrong.
std::vector<py::object> dividers(py::handle freq_hz) {
    std::vector<py::object> out;
    for (py::handle freq : py::iter(freq_hz)) {
        py::object divider = check_clkout_divider(freq);
        // Tested before push_back, so the vector cannot grow past kClockGroups. An unconvertible
        // sixth frequency therefore reports its own conversion error, not the wrong count.
        if (out.size() == awg::kClockGroups)
            tesk::raise(PyExc_ValueError, "too many values to unpack (expected 5)");
        out.push_back(divider);
    }
    // An iterable of three frequencies ends here with "got 3", an empty one with "got 0". A normal
    // return thus holds one divider per clock group, which the unchecked indexing in pulsespan
    // relies on.
    if (out.size() < awg::kClockGroups)
        tesk::raise(PyExc_ValueError,
                    "not enough values to unpack (expected 5, got " + std::to_string(out.size()) + ")");
    return out;
}

// Walks kFields once and passes each value to the setter named in its row, then returns what
// getPayload gives. A bad freq_Hz raises after the sixteen rows before the dividers have been
// written.
py::object pulsespan(Call& c) {
    py::object self = c.self();
    std::vector<py::object> divs;
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
        const Field& f = kFields[i];
        if (f.param) {
            awg::put(self, f.setter, f.name, c[f.param]);
            continue;
        }
        // all five dividers are checked before the first one is written
        if (divs.empty()) divs = dividers(c["freq_Hz"]);
        // Row 18, CLKOUT9_12_DIV, takes divs[2], the third frequency.
        awg::put(self, f.setter, f.name, divs[i - kFirstDivider]);
    }
    return tesk::call_method(self, "getPayload"_n);
}

// The result type depends on the length: a reply of kPulseReplyLen bytes gives a table, any other
// length gives the warning text as a str. The check comes before the payload is opened as a Reply.
py::object phase_pulse(Call& c) {
    py::object payload = c["payload"];
    const std::size_t n = awg::length_of(payload);
    if (n != awg::kPulseReplyLen) return py::str(awg::warn_length(c.self(), n, awg::kPulseReplyLen));
    py::object table = awg::new_table();
    awg::Reply reply(payload);
    for (const awg::Row& row : awg::pulse_rows(reply.view()))
        awg::add_row(table, row.label, row.name.c_str(), py::int_(row.value));
    return table;
}

}  // namespace

TESK_MODULE(pulsespan, m) {
    tesk::Module mod(m);
    mod.from_import("src.infrastructure.generator", {"Generator"});
    mod.from_import("prettytable", {"PrettyTable"});
    for (const Field& f : kFields) mod.attr(f.name.c_str(), py::int_(f.offset));

    // The first three parameters are spelled out because their defaults differ from zero or are
    // absent; the loop below therefore starts at row 3. The names must match the param column, by
    // which pulsespan looks its arguments up.
    std::vector<tesk::Param> params{"self", "sync_idelay", {"cnt", py::int_(10000)}, {"idelay_width", py::int_(200)}};
    for (std::size_t i = 3; i < kFirstDivider; ++i) params.emplace_back(kFields[i].param, py::int_(0));
    py::float_ clock(kDefaultClockHz);
    // Five entries, one per clock group, to match the count dividers() insists on.
    params.emplace_back("freq_Hz", py::make_tuple(clock, clock, clock, clock, clock));
    params.emplace_back("clkout_div_en", py::int_(0));

    tesk::Class cls("Pulsespan", py::make_tuple(tesk::global("Generator"_n)), "");
    cls.def(Sig("__init__", {"self"}).starstar(), "", awg::packet_init(kPktLen));
    cls.def(Sig("pulsespan", params),
            tesk::method_doc({
                "多个AWG的同步检测",
                "",
                ":param sync_idelay: 0：都不使能；1：同步检测使能，需配置cnt；2：idelay自动调整使能，需配置cnt与idelay_width；"
                "4：idelay值下载使能，配合idelay_download使用",
                ":param cnt: 32位，测试触发次数",
                ":param idelay_width: 8位，idelay自动调整的窗口宽度",
                ":param idelay_download: 16位，输入触发的idelay值",
                ":param trigger_period: 触发周期，4字节",
                ":param trigger_width: 触发宽度，4字节",
                ":param trigger_number: 触发个数，4字节",
                ":param trigger_start_vid: 1字节",
                ":param sel_trigger_mode: 触发模式选择，1字节",
                ":param trigger_limited_vid: 1字节",
                ":param odelay: 1字节",
                ":param delay: 延时，4字节",
                ":param sel_trigger_source_small: 触发源选择(small)，1字节",
                ":param sel_trigger_channel_small: 触发通道选择(small)，1字节",
                ":param sel_trigger_source_big: 触发源选择(big)，1字节",
                ":param sel_trigger_channel_big: 触发通道选择(big)，1字节",
                ":param freq_Hz: 五组输出时钟(1-4, 5-8, 9-12, 13-16, 17-20)的频率，单位Hz，可配置为2500MHz/(1~1045)",
                ":param clkout_div_en: 输出时钟分频使能开关",
                ":return: payload",
            }),
            pulsespan);
    cls.def(Sig("phasePulse", {"self", "payload"}), "", phase_pulse);
    cls.create();
}
