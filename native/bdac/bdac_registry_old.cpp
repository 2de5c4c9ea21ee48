// src.bdac.bdac_registry_old: the 86-byte registry packet of the first BDAC
// board generation: per-channel mode and bias, readback and reset flags.
#include "bdac_py.hpp"
#include "tesk/module.hpp"

using namespace tesk::bdac::binding;

namespace {

constexpr int kPktLen = 86;
// Both per-channel areas end here: mode bytes occupy 0 to 7, just before READBACK at 8, and the
// bias of channel 7 occupies 32 to 34, just before CYCLES at 35.
constexpr long kLastChannel = 7;

[[noreturn]] void bad_channel(py::handle ch) {
    tesk::raise(PyExc_ValueError, "channel " + tesk::str(ch) + " is outside 0 to " + std::to_string(kLastChannel));
}

// A channel past 7 would land on the flags or the bias fields.
py::object set_mode(Call& c) {
    py::object ch = c["ch"];
    // The range test applies to ints; a value of another type goes straight to Python's addition.
    if (PyLong_Check(ch.ptr()) && (ch < py::int_(0) || ch > py::int_(kLastChannel))) bad_channel(ch);
    py::object offset = steal(PyNumber_Add(global("MODEBASE"_n).ptr(), ch.ptr()));
    bdac::put(c.self(), "setField", offset, c["mode"]);
    return py::none();
}

// Each channel has three bias bytes, so channel 2 is written at 11 + 3 * 2 = 17.
py::object set_bias(Call& c) {
    py::object ch = c["ch"];
    py::object step = steal(PyNumber_Long(steal(PyNumber_Multiply(py::int_(3).ptr(), ch.ptr())).ptr()));
    // The multiple-of-three test keeps a fractional channel from landing inside a neighbour's
    // bytes: 2.5 gives 7.5, cut to 7, and is refused. The range tests come first, so the cast to
    // long sees just small values.
    if (ch < py::int_(0) || ch > py::int_(kLastChannel) || step.cast<long>() % 3 != 0) bad_channel(ch);
    py::object offset = steal(PyNumber_Add(global("BIASBASE"_n).ptr(), step.ptr()));
    bdac::put(c.self(), "setThreeBytes", offset, c["bias"]);
    return py::none();
}

// The packet with one request flag set and the other clear; the flag is
// cleared again once the content is taken, so each request goes out once.
py::object request(const Call& c, const char* flag, const char* other) {
    py::object self = c.self();
    bdac::put(self, "setField", global(other), py::int_(0));
    bdac::put(self, "setField", global(flag), py::int_(1));
    py::object payload = tesk::call_method(self, "getPayload"_n);
    bdac::put(self, "setField", global(flag), py::int_(0));
    return payload;
}

}  // namespace

TESK_MODULE(bdac_registry_old, m) {
    tesk::Module mod(m);
    mod.from_import("src.infrastructure.generator", {"Generator"});
    // The methods look these offsets up by name when called. ADRMEM, DELAY and CYCLES are bound
    // too, though no method of this class writes them.
    const std::pair<const char*, int> offsets[] = {{"MODEBASE", 0}, {"READBACK", 8}, {"ADRMEM", 9}, {"DELAY", 10},
                                                   {"BIASBASE", 11}, {"CYCLES", 35}, {"RESET", 37}};
    for (const auto& [name, at] : offsets) mod.attr(name, py::int_(at));

    tesk::Class cls("BDACRegistry_OLD", py::make_tuple(global("Generator"_n)),
                    tesk::class_doc({"低速DAC(BDAC)的registry指令生成器类"}));
    cls.def(Sig("__init__", {"self"}).starstar(),
            tesk::method_doc({"初始化", "", ":param kwargs: 交给Generator的关键字参数"}), bdac::packet_init(kPktLen));
    cls.def(Sig("setMode", {"self", "ch", "mode"}),
            tesk::method_doc({"设置通道模式", "", ":param ch: 通道号，从0开始，0至7",
                              ":param mode: 0：通道不使能；1：触发模式；2：连续模式"}),
            set_mode);
    cls.def(Sig("setBias", {"self", "ch", "bias"}),
            tesk::method_doc({"设置通道偏置", "", ":param ch: 通道号，从0开始，0至7",
                              ":param bias: 偏置码，整数，以3字节写入（电压到码值的换算由调用者完成）"}),
            set_bias);
    // Readback and reset share one body with the two flag names exchanged.
    cls.def(Sig("Readback", {"self"}), tesk::method_doc({"回读请求", "", ":return: 回读的payload"}),
            [](Call& c) { return request(c, "READBACK", "RESET"); });
    cls.def(Sig("reset", {"self"}), tesk::method_doc({"复位请求", "", ":return: 复位的payload"}),
            [](Call& c) { return request(c, "RESET", "READBACK"); });
    cls.create();
}
