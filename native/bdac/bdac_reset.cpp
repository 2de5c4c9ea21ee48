// src.bdac.bdac_reset: the 7-byte reset packet of a BDAC board, which also
// carries the readback request.
#include "bdac_py.hpp"
#include "tesk/module.hpp"

using namespace tesk::bdac::binding;

namespace {

constexpr int kPktLen = 7;

py::object set_field(const Call& c, const char* setter, const char* offset, py::handle value) {
    bdac::put(c.self(), setter, global(offset), value);
    return py::none();
}

}  // namespace

TESK_MODULE(bdac_reset, m) {
    tesk::Module mod(m);
    mod.from_import("src.infrastructure.generator", {"Generator"});
    mod.attr("RESET", py::int_(0));
    mod.attr("NUMOFCYCLES", py::int_(1));
    mod.attr("READBACK", py::int_(3));

    tesk::Class cls("BDACReset", py::make_tuple(global("Generator"_n)),
                    tesk::class_doc({"低速DAC(BDAC)的复位包生成器类，复位包同时携带回读请求"}));
    cls.def(Sig("__init__", {"self"}).starstar(),
            tesk::method_doc({"初始化", "", ":param kwargs: 交给Generator的关键字参数"}), bdac::packet_init(kPktLen));
    cls.def(Sig("setReset", {"self"}), tesk::method_doc({"设置复位标志"}),
            [](Call& c) { return set_field(c, "setField", "RESET", py::int_(1)); });
    cls.def(Sig("setReadback", {"self", "readback_mode"}),
            tesk::method_doc({"设置回读模式", "", ":param readback_mode: 0：不回读；1：立即回读；其他值：触发计数后回读"}),
            [](Call& c) { return set_field(c, "setField", "READBACK", c["readback_mode"]); });
    cls.def(Sig("setNumofcycles", {"self", "numofcycles"}),
            tesk::method_doc({"设置回读的触发次数", "", ":param numofcycles: 计数回读模式下，板卡在该次数的触发后回读"}),
            [](Call& c) { return set_field(c, "setDoubleBytes", "NUMOFCYCLES", c["numofcycles"]); });
    // A request is one-shot: whoever sends the content clears it, so a later
    // readback never carries a stale reset, nor a reset a stale readback.
    cls.def(Sig("clear", {"self"}), tesk::method_doc({"清除复位标志与回读请求"}), [](Call& c) {
        set_field(c, "setField", "RESET", py::int_(0));
        set_field(c, "setDoubleBytes", "NUMOFCYCLES", py::int_(0));
        return set_field(c, "setField", "READBACK", py::int_(0));
    });
    cls.create();
}
