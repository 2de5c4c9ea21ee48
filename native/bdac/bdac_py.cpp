/*
 * Supplies the method bodies and helpers that BDAC binding modules share. Several functions here
 * are factories: they capture names or a packet length and return a Body that runs at each Python
 * call. A connection keeps its editor in the _bdac attribute, set by connection_init; the setters
 * forward their arguments to that editor, and play compiles it, sends memory contents if asked to,
 * and then calls reg. The initialiser must therefore have run before a setter or play is used.
 */
#include "bdac_py.hpp"

#include <vector>

namespace tesk::bdac {

// PyNumber_Index admits ints and objects with __index__ but no floats; a negative value fails with
// OverflowError, like one that is too large.
std::uint64_t to_count(py::handle value) {
    py::object n = steal(PyNumber_Index(value.ptr()));
    unsigned long long v = PyLong_AsUnsignedLongLong(n.ptr());
    // 2**64 - 1 equals the error marker, so a pending error has to confirm the failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

Body packet_init(int pkt_len) {
    return [pkt_len](Call& c) {
        call_args(c.super().attr("__init__"_n), {py::int_(pkt_len)}, {}, c.kwargs());
        return py::object(py::none());
    };
}

void put(py::handle self, Name setter, py::handle offset, py::handle value) { call_method(self, setter, offset, value); }

py::object editor(const Call& c) { return c.self().attr("_bdac"_n); }

// The parent receives host and the options, the editor the options alone. The class name is kept
// as a pointer and resolved at each construction, so the string must outlive the Body.
Body connection_init(const char* editor_class) {
    return [editor_class](Call& c) {
        call_args(c.super().attr("__init__"_n), {c["host"]}, {}, c.kwargs());
        c.self().attr("_bdac"_n) = call_args(global(editor_class), {}, {}, c.kwargs());
        return py::object(py::none());
    };
}

// The log line follows the send, so a send that raises is not logged as done.
void send_logged(py::handle self, py::handle content, const char* info_text) {
    tesk::call_method(self, "send"_n, content);
    if (info_text) log(self.attr("logger"_n), "info", format(info_text, self.attr("host"_n)));
}

void send_memory(py::handle self, const char* info_text) {
    // Contents are drawn one at a time, each sent before the next is requested. The method name is
    // spelled as the editor must define it.
    for (py::handle content : tesk::call_method(self.attr("_bdac"_n), "memroyContentIter"_n))
        send_logged(self, content, info_text);
}

namespace {

py::tuple named(const Call& c, const std::vector<const char*>& names) {
    py::tuple values(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) values[i] = c[names[i]];
    return values;
}

// editor.<method>(<the named arguments of the call>), then self.play() when `then_play`.
Body forward(const char* method, std::vector<const char*> args, bool then_play) {
    return [method, args, then_play](Call& c) {
        call_args(editor(c).attr(Name(method)), {}, named(c, args));
        if (then_play) tesk::call_method(c.self(), "play"_n);
        return py::object(py::none());
    };
}

}  // namespace

Body play(std::initializer_list<const char*> reg_args) {
    // Copied into a vector because the initializer list's storage ends with the caller's
    // expression, while the Body lives on.
    std::vector<const char*> names(reg_args);
    return [names](Call& c) {
        py::object self = c.self();
        // Memory contents go out before reg is called.
        if (truthy(tesk::call_method(editor(c), "compile"_n))) tesk::call_method(self, "memory"_n);
        call_args(self.attr("reg"_n), {}, named(c, names));
        return py::object(py::none());
    };
}

void def_setters(Class& cls, bool later_generation) {
    const Param channel{"channel"};
    const char* const channel_doc = ":param channel: 通道号，从1开始";
    cls.def(Sig("setOutput", {"self", channel, {"output", py::bool_(true)}}),
            method_doc({"设置通道输出开关", "", channel_doc, ":param output: True为打开"}),
            forward("setOutput", {"channel", "output"}, later_generation));
    cls.def(Sig("setBias", {"self", channel, {"bias", py::float_(0.0)}}),
            method_doc({"设置通道静态偏置，通道随后处于连续（非触发）模式", "", channel_doc,
                        ":param bias: 偏置电压，单位V，-5至5"}),
            forward("setBias", {"channel", "bias"}, later_generation));
    Sig dynamic("setDynamicBias", {"self", channel, {"biases", py::tuple()}, {"timeLens", py::tuple()}});
    std::vector<const char*> dynamic_args{"channel", "biases", "timeLens"};
    const char* const summary = "设置通道动态偏置，通道随后处于触发模式";
    const char* const biases_doc = ":param biases: 偏置电压序列，单位V";
    const char* const lens_doc = ":param timeLens: 每个偏置的持续时间序列，单位ns";
    std::string doc = method_doc({summary, "", channel_doc, biases_doc, lens_doc});
    if (later_generation) {
        // The signature and dynamic_args must grow together, since forward looks each argument up
        // by name.
        dynamic.params.push_back({"trigger_times", py::int_(0)});
        dynamic_args.push_back("trigger_times");
        doc = method_doc({summary, "", channel_doc, biases_doc, lens_doc, ":param trigger_times: 序列播放的触发次数，0为不限"});
    }
    cls.def(dynamic, doc, forward("setDynamicBias", dynamic_args, later_generation));
    // The Python name differs from the editor's, which is setMode.
    cls.def(Sig("setRunMode", {"self", channel, "mode"}),
            method_doc({"设置通道运行模式", "", channel_doc, ":param mode: 0：通道不使能；1：触发模式；2：连续模式"}),
            forward("setMode", {"channel", "mode"}, later_generation));
}

// view_ points into buffer_, which must stay declared first so that it is built first.
ReadBack::ReadBack(py::handle reply) : buffer_(reply), view_(buffer_.data(), buffer_.size()) {}

// The four raw bytes that count() decodes as little-endian; 01 02 00 00 stands for 513. Check
// valid() first, as the length is not tested here.
py::bytes ReadBack::count_bytes() const { return py::bytes(reinterpret_cast<const char*>(view_.data + 1), 4); }

}  // namespace tesk::bdac
