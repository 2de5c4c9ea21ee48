// src.l_bdacdriver: the user-facing driver of a BDAC board. It mirrors the
// per-channel values and forwards offsets and outputs to its connection.
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;
using tesk::global;

namespace {

// Read from self at each call, so a replaced handle takes effect at once.
py::object handle(const Call& c) { return c.self().attr("handle"_n); }

// The mirror index of a channel numbered from 1. Anything else is refused
// before a mirror or the board is touched: a channel 0 would otherwise
// index the last mirror entry.
py::object mirror_index(const Call& c, py::handle ch) {
    // bool is tested apart because it is a subclass of int: True would otherwise pass as channel
    // 1. Other types with __index__, such as numpy integers, are accepted.
    if (PyBool_Check(ch.ptr()) || !PyIndex_Check(ch.ptr()))
        tesk::raise(PyExc_TypeError, "channel must be an int, got " + tesk::type_name(ch));
    py::object total = c.self().attr("TOTAL_CHANNEL"_n);
    // The comparison below is done on Python integers, so a huge channel number is refused as out
    // of range and does not overflow. With a total of 8, channel 8 gives index 7 and channel 9
    // raises ValueError.
    py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(ch.ptr()));
    if (!n) throw py::error_already_set();
    if (n < py::int_(1) || n > total)
        tesk::raise(PyExc_ValueError, "channel " + tesk::str(n) + " is outside 1 to " + tesk::str(total));
    return n - py::int_(1);
}

// The mirror list keeps a reference to the value, not a copy: a wave array changed in place after
// set_waver shows its new samples in read.
void store(const Call& c, tesk::Name mirror, py::handle ch, py::handle value) {
    py::object index = mirror_index(c, ch);
    c.self().attr(mirror)[index] = value;
}

// All entries refer to the same object. That is harmless for the None, int and bool values passed
// here, but a mutable value would be shared by every channel.
py::list filled(py::handle total, py::object value) {
    py::list out;
    for (py::ssize_t i = 0, n = total.cast<py::ssize_t>(); i < n; ++i) out.append(value);
    return out;
}

// The logger must exist before the connection, which receives it among its options. The remaining
// keyword arguments, log_level included, go on to teskbdac as they came, while a logger given by
// the caller is replaced.
py::object init(Call& c) {
    py::object self = c.self(), host = c["host"];
    py::dict options = c.kwargs();
    self.attr("host"_n) = host;
    py::object logger = tesk::board_logger(host, tesk::get(options, "log_level", py::str("INFO")));
    self.attr("logger"_n) = logger;
    options["logger"] = logger;
    self.attr("handle"_n) = tesk::call_args(global("teskbdac"_n), {host}, {}, options);
    self.attr("srate"_n) = py::float_(2e9);
    // The bound offset_check reads at each call; changing the attribute changes the limit for
    // later offsets.
    self.attr("max_v"_n) = py::int_(5);
    // The mirrors get one entry per channel from the same attribute that mirror_index checks
    // against, so an accepted channel always has its entry, provided TOTAL_CHANNEL does not grow
    // afterwards.
    py::object total = self.attr("TOTAL_CHANNEL"_n);
    self.attr("waves"_n) = filled(total, py::none());
    self.attr("amplitudes"_n) = filled(total, py::int_(5));
    self.attr("offsets"_n) = filled(total, py::int_(0));
    self.attr("outputs"_n) = filled(total, py::bool_(true));
    return py::none();
}

// The connection must be open before readback can probe the board. With try_readback false the
// probe is skipped, and a silent board is not noticed at this point.
py::object open_driver(Call& c) {
    py::object self = c.self(), board = handle(c);
    tesk::call_method(board, "open"_n);
    if (tesk::truthy(c["try_readback"])) {
        // A readback of None counts as no connection. The driver is closed through its own method,
        // so the board is reset and released before the error is raised.
        if (tesk::call_method(board, "readback"_n).is_none()) {
            tesk::call_method(self, "close"_n);
            tesk::raise(PyExc_ConnectionError, "无法连接至设备, 驱动程序关闭");
        }
        tesk::log(self.attr("logger"_n), "info", "设备初始化成功，可以连接至设备");
    }
    // the channels set_output reaches: 1 to TOTAL_CHANNEL; the mirror records
    // each one as off once the board has been told so
    py::object total = self.attr("TOTAL_CHANNEL"_n);
    // The board numbers channels from 1 and the mirror from 0, hence ch - 1. The loop calls the
    // board directly instead of set_output, which would play after every channel; here one play
    // follows the whole loop.
    for (py::ssize_t ch = 1, n = total.cast<py::ssize_t>(); ch <= n; ++ch) {
        tesk::call_method(board, "setOutput"_n, ch, false);
        self.attr("outputs"_n)[py::int_(ch - 1)] = py::bool_(false);
    }
    tesk::call_method(board, "play"_n);
    tesk::call_method(board, "resetBDAC"_n);
    return py::none();
}

// Both resets go out before close, while the connection is still there to carry them. The mirrors
// keep their values.
py::object close_driver(Call& c) {
    py::object board = handle(c);
    tesk::call_method(board, "reset"_n);
    tesk::call_method(board, "resetBDAC"_n);
    tesk::call_method(board, "close"_n);
    return py::none();
}

// The four names of write and read, with their setter and mirror.
struct Property {
    // setter names a method of the driver, not of the board, and mirror names the list attribute
    // that holds the values per channel.
    tesk::Name name, setter, mirror;
};
// This table drives both directions: writing "Offset" with ch=3 calls set_offset(value, 3), and
// reading it returns offsets[2]. A new property needs a row here, a setter taking value and ch,
// and a mirror filled in init.
constexpr Property kProperties[] = {{"Waveform"_n, "set_waver"_n, "waves"_n},
                                    {"Amplitude"_n, "set_amplitude"_n, "amplitudes"_n},
                                    {"Offset"_n, "set_offset"_n, "offsets"_n},
                                    {"Output"_n, "set_output"_n, "outputs"_n}};

// The match is exact, so "offset" is not found. The result points into the static table and stays
// valid, and null stands for an unknown name.
const Property* find(py::handle name) {
    for (const Property& p : kProperties)
        if (tesk::equals(name, p.name)) return &p;
    return nullptr;
}

// Only ch is taken from the extra keywords; others are ignored.
py::object channel_option(const Call& c) { return tesk::get(c.kwargs(), "ch"_n, py::int_(1)); }

// An unknown name does nothing, and its channel is not examined. For a known one the setter does
// the channel check.
py::object write_driver(Call& c) {
    if (const Property* p = find(c["name"])) tesk::call_method(c.self(), p->setter, c["value"], channel_option(c));
    return py::none();
}

// Answers from the mirror without asking the board. The channel is checked before the name, so a
// bad channel raises even for an unknown property.
py::object read_driver(Call& c) {
    py::object index = mirror_index(c, channel_option(c));
    const Property* n = find(c["name"]);
    return n ? py::object(c.self().attr(n->mirror)[index]) : py::object(py::none());
}

// The channel is checked first, so a bad one changes nothing. Mirror and board both receive the
// limited value: with max_v at 5, an offset of 7 is stored and sent as 5. The board gets the
// channel as the caller numbered it, and play follows setBias.
py::object set_offset(Call& c) {
    py::object self = c.self(), ch = c["ch"];
    py::object index = mirror_index(c, ch);
    py::object offset = tesk::call_method(self, "offset_check"_n, c["value"]);
    self.attr("offsets"_n)[index] = offset;
    tesk::call_method(handle(c), "setBias"_n, ch, offset);
    tesk::call_method(self, "play"_n);
    return py::none();
}

// store goes first because it refuses a bad channel before the board is called. The value is kept
// and sent as given, without conversion to bool.
py::object set_output(Call& c) {
    py::object ch = c["ch"], value = c["value"];
    store(c, "outputs"_n, ch, value);
    tesk::call_method(handle(c), "setOutput"_n, ch, value);
    tesk::call_method(c.self(), "play"_n);
    return py::none();
}

// With max_v at 5, -7.5 gives -5, 6 gives 5 and 3.2 comes back unchanged. A limited result is the
// bound itself, so its type is that of max_v and not of the value.
py::object offset_check(Call& c) {
    py::object value = c["value"], bound = c.self().attr("max_v"_n);
    py::object low = py::reinterpret_steal<py::object>(PyNumber_Negative(bound.ptr()));
    if (!low) throw py::error_already_set();
    if (value < low) return low;
    if (value > bound) return bound;
    return value;
}

const char* const kChannelDoc = ":param ch: 通道号，从1至8";

}  // namespace

TESK_MODULE(l_bdacdriver, m) {
    tesk::Module mod(m);
    mod.from_import("src.bdac.teskbdac", {"teskbdac"});
    mod.from_import("src.infrastructure.TeskLogHandlers", {"getLogger"});

    tesk::Class cls("LBDACDriver", py::tuple(),
                    tesk::class_doc({"低速DAC(BDAC)板卡的驱动程序", "", "通道号从1至8；偏置电压限制在-5V至5V"}));
    // Read through self by init, open and the channel check. The texts below state 1 to 8
    // literally and have to follow a change of this number.
    cls.attr("TOTAL_CHANNEL", py::int_(8));
    cls.attr("MAX_AMP", py::int_(690));
    cls.attr("SRATE", py::float_(2e9));
    cls.def(Sig("__init__", {"self", "host"}).starstar(),
            tesk::method_doc({"初始化驱动", "", ":param host: 板卡名",
                              ":param kwargs: log_level（默认\"INFO\"）及交给板卡连接的关键字参数，如timeout"}),
            init);
    cls.def(Sig("open", {"self", {"try_readback", py::bool_(true)}}),
            tesk::method_doc({"打开设备：回读探测板卡，关闭所有输出并复位", "", ":param try_readback: 是否先回读探测板卡"}), open_driver);
    cls.def(Sig("close", {"self"}), tesk::method_doc({"复位板卡并关闭驱动"}), close_driver);
    cls.def(Sig("write", {"self", "name", "value"}).starstar("kw"),
            tesk::method_doc({"设置通道属性", "", ":param name: \"Waveform\"、\"Amplitude\"、\"Offset\"或\"Output\"",
                              ":param value: 属性值", ":param kw: ch，通道号，从1至8，默认1"}),
            write_driver);
    cls.def(Sig("read", {"self", "name"}).starstar("kw"),
            tesk::method_doc({"读取通道属性的镜像值", "", ":param name: \"Waveform\"、\"Amplitude\"、\"Offset\"或\"Output\"",
                              ":param kw: ch，通道号，从1至8，默认1", ":return: 属性值，未知属性为None"}),
            read_driver);
    // Like set_amplitude below, this touches only the mirror: no board call and no play.
    cls.def(Sig("set_waver", {"self", "wave", "ch"}),
            tesk::method_doc({"记录通道波形（不下发）", "", ":param wave: 一维采样数组，取值-1至1", kChannelDoc}),
            [](Call& c) {
                store(c, "waves"_n, c["ch"], c["wave"]);
                return py::none();
            });
    cls.def(Sig("set_amplitude", {"self", "value", "ch"}),
            tesk::method_doc({"记录通道幅度（不下发）", "", ":param value: 幅度，单位Vpp", kChannelDoc}), [](Call& c) {
                store(c, "amplitudes"_n, c["ch"], c["value"]);
                return py::none();
            });
    cls.def(Sig("set_offset", {"self", "value", "ch"}),
            tesk::method_doc({"设置通道偏置", "", ":param value: 偏置电压，单位V，限制在-5至5", kChannelDoc}), set_offset);
    cls.def(Sig("set_output", {"self", "value", "ch"}),
            tesk::method_doc({"设置通道输出开关", "", ":param value: True为打开", kChannelDoc}), set_output);
    cls.def(Sig("play", {"self"}), tesk::method_doc({"下发当前设置"}), [](Call& c) {
        tesk::call_method(handle(c), "play"_n);
        return py::none();
    });
    cls.def(Sig("offset_check", {"self", "value"}),
            tesk::method_doc({"将偏置电压限制在-max_v至max_v", "", ":param value: 偏置电压，单位V", ":return: 限制后的偏置"}),
            offset_check);
    py::object driver = cls.create();
    // Can only be set once create has made the class. The float type is a static object owned by
    // the interpreter, so a reference is borrowed and counted, not stolen.
    driver.attr("offset_check"_n).attr("__annotations__"_n) =
        py::dict(py::arg("return") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type)));
}
