// src.bdac.teskbdac_old: the board connection of a first-generation BDAC
// board. Resets and readbacks travel in the registry content; the setters
// only update the packet editor, and the caller plays.
#include "bdac_py.hpp"
#include "tesk/module.hpp"

using namespace tesk::bdac::binding;

namespace {

// Sends whatever the editor's registry content is at the time of the call, so callers must write
// their settings into the editor first.
void send_registry(const Call& c) {
    tesk::call_method(c.self(), "send"_n, tesk::call_method(bdac::editor(c), "getRegistryContent"_n));
}

py::object reg(Call& c) {
    // The three values are passed by position, so their order must match the parameters of the
    // editor's reg.
    tesk::call_method(bdac::editor(c), "reg"_n, c["delay"], c["readback_mode"], c["readback_cycles"]);
    send_registry(c);
    return py::none();
}

py::object reset(Call& c) {
    // Changes the editor through reg_without_compile, naming only the reset field, and then sends
    // the registry content. There is no separate reset packet as in the newer board's module.
    tesk::call_method(bdac::editor(c), "reg_without_compile"_n, tesk::kw("reset"_n, 1));
    send_registry(c);
    return py::none();
}

py::object readback(Call& c) {
    tesk::call_method(bdac::editor(c), "reg_without_compile"_n, tesk::kw("readback_mode"_n, c["readback_mode"]),
                      tesk::kw("readback_cycles"_n, c["readback_cycles"]));
    // The request has to go out before recv, since the reply answers it.
    send_registry(c);
    py::object reply = tesk::call_method(c.self(), "recv"_n, bdac::kReadBackLen);
    // No reply and a reply that fails the check below both come back as None, so a caller cannot
    // tell them apart.
    if (reply.is_none()) return py::none();
    bdac::ReadBack r(reply);
    if (!r.valid()) return py::none();
    py::dict out;
    out["version"] = py::int_(r.version());
    // The count is handed over as its raw bytes, not as a number, so callers convert it
    // themselves; the newer module returns an int.
    out["count"] = r.count_bytes();
    return out;
}

}  // namespace

TESK_MODULE(teskbdac_old, m) {
    tesk::Module mod(m);
    mod.from_import("src.infrastructure.devicebase", {"DeviceBase"});
    mod.from_import("src.bdac.bdac_editor_old", {"BDACEditor_OLD"});

    // Shared by the docstrings of reg, readback and play, which take the same two parameters.
    const char* const readback_mode_doc = ":param readback_mode: 0：不回读；1：立即回读；2：readback_cycles次触发后回读";
    const char* const readback_cycles_doc = ":param readback_cycles: 模式2下的触发次数";
    tesk::Class cls("teskbdac_old", py::make_tuple(global("DeviceBase"_n)),
                    tesk::class_doc({"一块FPGA板卡设备，可在其上运行zelta通信控制", "用于低速DAC设备",
                                     "旧版本，适配硬件1.0，通道不独立版本"}));
    cls.def(Sig("__init__", {"self", "host"}).starstar(),
            tesk::method_doc({"初始化driver对象", "", ":param host: 板卡名（配置中的板卡别名）",
                              ":param kwargs: 交给DeviceBase与BDACEditor_OLD的关键字参数"}),
            bdac::connection_init("BDACEditor_OLD"));
    cls.def(Sig("memory", {"self"}), tesk::method_doc({"获取内存指令内容并烧写至板卡"}), [](Call& c) {
        // Passes no message template, where the newer module hands over its memory text.
        bdac::send_memory(c.self(), nullptr);
        return py::none();
    });
    // All three arguments are required here, while play gives each a default of 0.
    cls.def(Sig("reg", {"self", "delay", "readback_mode", "readback_cycles"}),
            tesk::method_doc({"编译并下发registry指令", "", ":param delay: 每次触发后释放电平前等待的时钟周期数",
                              readback_mode_doc, readback_cycles_doc}),
            reg);
    cls.def(Sig("reset", {"self"}), tesk::method_doc({"复位板卡"}), reset);
    cls.def(Sig("readback", {"self", {"readback_mode", py::int_(1)}, {"readback_cycles", py::int_(0)}}),
            tesk::method_doc({"回读板卡状态", "", readback_mode_doc, readback_cycles_doc,
                              ":return: dict，{\"version\": 版本号, \"count\": 计数的4个字节}；无回读包时为None"}),
            readback);
    // The names listed for bdac::play repeat the parameters of this signature; renaming one means
    // changing both places.
    cls.def(Sig("play", {"self", {"delay", py::int_(0)}, {"readback_mode", py::int_(0)}, {"readback_cycles", py::int_(0)}}),
            tesk::method_doc({"编译当前设置，按需下发内存指令，再下发registry指令", "",
                              ":param delay: 每次触发后释放电平前等待的时钟周期数", readback_mode_doc, readback_cycles_doc}),
            bdac::play({"delay", "readback_mode", "readback_cycles"}));
    // Touches only the editor: the board keeps its state until something is sent. Use reset to
    // send a reset to the board itself.
    cls.def(Sig("resetBDAC", {"self"}), tesk::method_doc({"清除当前所有设置（不下发）"}), [](Call& c) {
        tesk::call_method(bdac::editor(c), "reset"_n);
        return py::none();
    });
    // With false the setters only update the editor, so several can be combined before one play.
    bdac::def_setters(cls, false);
    cls.create();
}
