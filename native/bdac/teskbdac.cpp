// src.bdac.teskbdac: the board connection of a BDAC board. Every setter
// updates the packet editor and plays at once.
#include "bdac_py.hpp"
#include "tesk/unpack.hpp"
#include "tesk/module.hpp"

using namespace tesk::bdac::binding;

namespace {

const char* const kMemoryInfo = "Send memory option to {}";
const char* const kRegistryInfo = "Send registry option to {}";
const char* const kResetInfo = "Send reset option to {}";

// The reset content carrying the request that `write` puts into the editor's
// reset packet. The packet is cleared again once the content is taken, or when
// writing or taking it fails: each request goes out once, so a later readback
// never resets the board, and a refused request never rides along later.
template <class Write>
py::object take_request(py::handle editor, Write write) {
    // content is declared outside the try block so that it survives until the packet has been
    // cleared.
    py::object packet = editor.attr("bdac_reset"_n), content;
    try {
        write(packet);
        // Must come before the clear below, since the content is built while the request is still
        // in the packet.
        content = tesk::call_method(editor, "getResetContent"_n);
    } catch (...) {
        try {
            tesk::call_method(packet, "clear"_n);
        } catch (py::error_already_set&) {
            // the first error is the one to report
        }
        // Rethrows the error from write or getResetContent; a Python error raised by the clean-up
        // has already been dropped by the inner handler.
        throw;
    }
    // Outside the try block, so a failure here reaches the caller. The callers send only after
    // this function returns, so nothing has gone out by then.
    tesk::call_method(packet, "clear"_n);
    return content;
}

py::object reset(Call& c) {
    py::object content = take_request(bdac::editor(c), [](py::handle packet) { tesk::call_method(packet, "setReset"_n); });
    // The packet is already cleared at this point, so a failing send leaves no reset request
    // waiting in the editor.
    bdac::send_logged(c.self(), content, kResetInfo);
    return py::none();
}

py::object decoded(py::handle reply) {
    bdac::ReadBack r(reply);
    // A reply that fails the check gives None, the same result as no reply at all.
    if (!r.valid()) return py::none();
    py::dict out;
    // The version is returned as decimal text, the count as an int; the first-generation module
    // returns an int and raw bytes instead.
    out["version"] = py::str(std::to_string(r.version()));
    out["count"] = py::int_(r.count());
    return out;
}

py::object readback(Call& c) {
    py::object self = c.self();
    // The lambda runs before take_request returns, so capturing c by reference is enough. An error
    // from either setter clears the packet and nothing is sent.
    py::object payload = take_request(bdac::editor(c), [&c](py::handle packet) {
        tesk::call_method(packet, "setReadback"_n, c["readback_mode"]);
        tesk::call_method(packet, "setNumofcycles"_n, c["readback_cycles"]);
    });
    py::object reply;
    // With an rpcsocket, one call both sends the payload and collects the replies; other socket
    // types send first and then receive.
    if (py::object(self.attr("socket_type"_n)).equal(py::str("rpcsocket"))) {
        auto [replies, size] = tesk::unpack<2>(tesk::call_method(self, "recv_send_up"_n, tesk::kw("payload"_n, payload),
                                                                 tesk::kw("type_len"_n, bdac::kReadBackLen),
                                                                 tesk::kw("batch_size"_n, 1)));
        // Checked before indexing: a size of 0 or an empty collection means no reply, and
        // replies[0] would have nothing to give.
        if (size.equal(py::int_(0)) || !tesk::truthy(replies)) return py::none();
        // A batch of one was asked for, so the first item is the reply.
        reply = replies[py::int_(0)];
    } else {
        tesk::call_method(self, "send"_n, payload);
        reply = tesk::call_method(self, "recv"_n, tesk::kw("type_len"_n, bdac::kReadBackLen),
                                  tesk::kw("timeout"_n, c["timeout"]));
        if (reply.is_none()) return py::none();
    }
    return decoded(reply);
}

}  // namespace

TESK_MODULE(teskbdac, m) {
    tesk::Module mod(m);
    // The imports come before the class is described, because its base is looked up below as the
    // module global DeviceBase.
    mod.from_import("src.infrastructure.devicebase", {"DeviceBase"});
    mod.from_import("src.bdac.bdac_editor", {"BDACEditor"});

    tesk::Class cls("teskbdac", py::make_tuple(global("DeviceBase"_n)),
                    tesk::class_doc({"一块FPGA板卡设备，可在其上运行zelta通信控制", "用于低速DAC设备"}));
    cls.def(Sig("__init__", {"self", "host"}).starstar(),
            tesk::method_doc({"初始化driver对象", "", ":param host: 板卡名", ":param kwargs: 交给DeviceBase与BDACEditor的关键字参数"}),
            bdac::connection_init("BDACEditor"));
    cls.def(Sig("memory", {"self"}), tesk::method_doc({"获取内存指令内容并烧写至板卡"}), [](Call& c) {
        bdac::send_memory(c.self(), kMemoryInfo);
        return py::none();
    });
    cls.def(Sig("reg", {"self"}), tesk::method_doc({"下发registry指令"}), [](Call& c) {
        bdac::send_logged(c.self(), tesk::call_method(bdac::editor(c), "getRegistryContent"_n), kRegistryInfo);
        return py::none();
    });
    cls.def(Sig("reset", {"self"}), tesk::method_doc({"复位板卡"}), reset);
    cls.def(Sig("readback", {"self", {"readback_mode", py::int_(1)}, {"readback_cycles", py::int_(0)}, {"timeout", py::int_(1)}}),
            tesk::method_doc({"回读板卡状态", "", ":param readback_mode: 0：不回读；1：立即回读；2：readback_cycles次触发后回读",
                              ":param readback_cycles: 计数回读模式下的触发次数", ":param timeout: 等待回读包的时间，单位s",
                              ":return: dict，{\"version\": 版本号, \"count\": 计数}；无回读包时为None"}),
            readback);
    cls.def(Sig("play", {"self"}), tesk::method_doc({"编译当前设置，按需下发内存指令，再下发registry指令"}), bdac::play({}));
    // Goes through self.reset, so an override is honoured, and the reset is sent to the board. The
    // first-generation class only resets its editor here.
    cls.def(Sig("resetBDAC", {"self"}), tesk::method_doc({"清除板卡的所有设置"}), [](Call& c) {
        tesk::call_method(c.self(), "reset"_n);
        return py::none();
    });
    // Passes true where the first-generation module passes false: setters here play at once, there
    // they leave playing to the caller.
    bdac::def_setters(cls, true);
    cls.create();
}
