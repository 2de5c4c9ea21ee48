// src.awg.iirblock: the 14-byte IIR coefficient packet of an AWG board.
#include "awg_py.hpp"
#include "tesk/module.hpp"

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;
namespace awg = tesk::awg;

namespace {

constexpr int kPktLen = 14;
// The coefficients start four bytes apart, and the last one, at 10, ends exactly at kPktLen.
constexpr awg::Constant kConstants[] = {{"SET_PARAM", 0}, {"B0_QUAN", 2}, {"B1_QUAN", 6}, {"A1_QUAN", 10}};

py::object set_param(Call& c) {
    // channel in bits 0-1, filter stage from bit 2; neither is masked
    py::object selector = c["channel"] | (c["filter_num"] << py::int_(2));
    // Channel 2 with stage 3 gives 2 | 12 = 14. Callers must keep the channel within 0..3: channel
    // 4 with stage 0 gives the same selector as channel 0 with stage 1.
    awg::put(c.self(), "setField"_n, "SET_PARAM"_n, selector);
    return py::none();
}

py::object set_coe(Call& c) {
    py::object self = c.self();
    // put resolves both the offset name and the setter at call time, so a rebound constant or an
    // overriding setWord takes effect here.
    awg::put(self, "setWord"_n, "B0_QUAN"_n, c["coe_b0_real"]);
    awg::put(self, "setWord"_n, "B1_QUAN"_n, c["coe_b1_real"]);
    awg::put(self, "setWord"_n, "A1_QUAN"_n, c["coe_a1_real"]);
    return py::none();
}

}  // namespace

TESK_MODULE(iirblock, m) {
    tesk::Module mod(m);
    mod.from_import("src.infrastructure.generator", {"Generator"});
    // The offset names handed to put are looked up among these globals, so a name missing here
    // would only show when the setter is called.
    awg::bind_constants(mod, kConstants);

    tesk::Class cls("Iirblock", py::make_tuple(tesk::global("Generator"_n)), "");
    cls.def(Sig("__init__", {"self"}).starstar(), "", awg::packet_init(kPktLen));
    cls.def(Sig("set_param", {"self", "channel", "filter_num"}),
            tesk::method_doc({"设置参数位", "", ":param channel: 通道号，0~3", ":param filter_num: 滤波器级数"}),
            set_param);
    cls.def(Sig("set_coe", {"self", "coe_b0_real", "coe_b1_real", "coe_a1_real"}),
            tesk::method_doc({"设置滤波器参数位", "", ":param coe_b0_real: b0系数", ":param coe_b1_real: b1系数",
                              ":param coe_a1_real: a1系数"}),
            set_coe);
    cls.create();
}
