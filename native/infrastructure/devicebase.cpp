// src.infrastructure.devicebase: the base class of the board handles.
#include "pyhelp.hpp"
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"
#include "tesk/unpack.hpp"

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;
using tesk::global;
using tesk::get;
using tesk::truthy;

namespace {

// Raised by or_option when neither the configuration nor the caller's options supply the value.
const char* const kNoNetif = "需要配置网络接口mac地址";
const char* const kNoNetifIp = "需要配置本地网络接口ip地址";

// The name is looked up in the module at each call, so every name passed here must also be in the
// import list of the module set-up below.
py::object ask(const char* lookup, py::handle host) { return tesk::call(global(lookup), host); }

// The configured value, or the option when the configuration has none.
py::object or_option(py::object configured, const py::dict& options, const char* key, const char* missing) {
    // Only None counts as unconfigured: an empty string from the configuration still wins over the
    // option.
    if (!configured.is_none()) return configured;
    // The null default tells a missing key from one given as None. The missing key raises, while
    // an explicit None is returned as the value.
    py::object v = get(options, key, py::object());
    if (!v) tesk::raise(PyExc_ValueError, missing);
    return v;
}

[[noreturn]] void unknown_board(py::handle host) { tesk::raise(PyExc_ValueError, "无法识别的设备名：" + tesk::str(host)); }

// The option `logger`, or the board's own logger, which then joins the
// options so that the transport logs through it too.
void set_logger(py::object self, py::handle host, py::dict& options) {
    // An option logger=None is treated like no option at all: a board logger is made, at level
    // ERROR unless log_level says otherwise.
    py::object logger = get(options, "logger");
    self.attr("logger"_n) = logger;
    if (!logger.is_none()) return;
    py::object made = tesk::board_logger(host, get(options, "log_level", py::str("ERROR")));
    self.attr("logger"_n) = made;
    options["logger"] = made;
}

void datagram_transport(py::object self, py::handle host, py::object netif_ip) {
    self.attr("netif_ip"_n) = netif_ip;
    self.attr("dst"_n) = ask("QueryHostIp", host);
    // This configured port becomes the send_port argument of DatagramSocket, which is the local
    // port it binds; that class sets its own destination port.
    self.attr("port"_n) = ask("QueryHostPort", host);
    py::object cls = tesk::import_name("src.infrastructure.datagramsocket", "DatagramSocket");
    // The options are not passed on, so DatagramSocket makes its own logger at its default level.
    self.attr("_sock"_n) = tesk::call(cls, self.attr("dst"_n), self.attr("port"_n), self.attr("netif_ip"_n));
}

// winsocket(dst, netif, host_mac=host_mac, **options), with the TypeError a
// call gives when the options hold host_mac already.
py::object call_winsocket(py::object cls, py::object dst, py::object netif, py::object host_mac, const py::dict& options) {
    // Checked before merging, because the loop below would otherwise let the option silently
    // replace the board's own address.
    if (options.contains("host_mac"_n))
        tesk::raise(PyExc_TypeError, tesk::str(cls.attr("__module__"_n)) + "." + tesk::str(cls.attr("__qualname__"_n)) +
                                         "() got multiple values for keyword argument 'host_mac'");
    py::dict kw;
    kw["host_mac"_n] = host_mac;
    for (auto item : options) kw[item.first] = item.second;
    return tesk::call_args(cls, {dst, netif}, {}, kw);
}

// Works from general to specific: version, then channel count, rate and clock, then the logger,
// and last the transport, whose kind depends on version and socket_type. A failure on the way
// raises and leaves the attributes set so far on the object.
py::object init(Call& c) {
    py::object self = c.self(), host = c["host"];
    py::dict options = c.kwargs();
    self.attr("host"_n) = host;
    py::object version = tesk::call(tesk::global("QueryZeltaVersion"_n));
    self.attr("version"_n) = version;
    const bool v5 = version.equal(py::str("v5"));
    py::object channels = ask("QueryHostChannels", host);
    // Both None and 0 fall back to the default, which is 8 channels for v5 and 4 for every other
    // version.
    self.attr("n_channels"_n) = truthy(channels) ? channels : py::int_(v5 ? 8 : 4);
    py::object srate = ask("QueryHostSamplerate", host);
    // The same fallback keeps a configured rate of 0 out of the division below.
    self.attr("srate"_n) = truthy(srate) ? srate : py::float_(v5 ? 6.08e9 : 2e9);
    // With the default rates, clock is 32 / 6.08e9, about 5.26e-9, for v5 and 8 / 2e9 = 4e-9
    // otherwise. Dividing through the Python API accepts whatever number type the configuration
    // returns; the result is a new reference, taken over by the steal below.
    PyObject* clock = PyNumber_TrueDivide(global(v5 ? "RFSOC_BASE" : "LEGECY_BASE").ptr(), self.attr("srate"_n).ptr());
    if (!clock) throw py::error_already_set();
    self.attr("clock"_n) = py::reinterpret_steal<py::object>(clock);

    // Has to come before the transport is built, since it may add the logger to the options that
    // the rpcsocket and winsocket branches pass on.
    set_logger(self, host, options);

    py::object delay = ask("QueryHostDelay", host);
    self.attr("delay"_n) = delay.is_none() ? py::int_(0) : delay;
    py::object socket_type = ask("QueryHostSocketType", host);
    self.attr("socket_type"_n) = socket_type;

    // Tested before socket_type, so a v9 board always gets the datagram transport, whatever type
    // is configured. It also needs a MAC address and an interface name, though only the
    // interface's IP address reaches the socket.
    if (version.equal(py::str("v9"))) {
        self.attr("host_mac"_n) = ask("QueryHostMac", host);
        if (self.attr("host_mac"_n).is_none()) unknown_board(host);
        self.attr("src_mac_v9"_n) = tesk::call(tesk::global("Mac2Byte"_n), self.attr("host_mac"_n));
        self.attr("netif"_n) = or_option(tesk::call(tesk::global("GetNetif"_n)), options, "netif", kNoNetif);
        datagram_transport(self, host, or_option(tesk::call(tesk::global("GetNetifIP"_n)), options, "netif_ip", kNoNetifIp));
    } else if (socket_type.equal(py::str("datagramsocket"))) {
        // For v7 the local address is configured per board; the other versions share one setting.
        // Either way the option netif_ip is the fallback, and having neither is a ValueError.
        py::object ip = version.equal(py::str("v7")) ? ask("QueryHostNetIfaceIP", host) : tesk::call(tesk::global("GetNetifIP"_n));
        datagram_transport(self, host, or_option(ip, options, "netif_ip", kNoNetifIp));
    } else if (socket_type.equal(py::str("rpcsocket"))) {
        py::object mac = ask("QueryHostMac", host);
        // Checked before Mac2Byte, so an unknown board gets the error that names it.
        if (mac.is_none()) unknown_board(host);
        self.attr("dst"_n) = tesk::call(tesk::global("Mac2Byte"_n), mac);
        self.attr("netif"_n) = or_option(tesk::call(tesk::global("GetNetif"_n)), options, "netif", kNoNetif);
        py::object cls = tesk::import_name("src.infrastructure.rpcsocket", "RPCSocket");
        self.attr("_sock"_n) = tesk::call_args(cls, {self.attr("dst"_n), self.attr("netif"_n)}, {}, options);
    } else {
        // Every other socket_type ends up here, None included, and gets the raw winsocket
        // transport.
        self.attr("host_mac"_n) = ask("QueryHostMac", host);
        if (self.attr("host_mac"_n).is_none()) unknown_board(host);
        self.attr("dst"_n) = tesk::call(tesk::global("Mac2Byte"_n), self.attr("host_mac"_n));
        py::object netif = ask("QueryHostNetIface", host);
        // How far the search for an interface goes depends on the version. v8 takes the board's
        // entry as it is, even None. v5 also tries the general setting, but may still end with
        // None. The rest go on to the option netif and raise ValueError if that is missing too.
        if (!version.equal(py::str("v8"))) {
            if (!truthy(netif)) netif = tesk::call(tesk::global("GetNetif"_n));
            if (!v5) netif = or_option(netif, options, "netif", kNoNetif);
        }
        self.attr("netif"_n) = netif;
        py::object cls = tesk::import_name("src.infrastructure.winsocket", "winsocket");
        self.attr("_sock"_n) = call_winsocket(cls, self.attr("dst"_n), netif, self.attr("host_mac"_n), options);
        // Called once _sock is set. Of the transports built here, this is the only one that needs
        // a separate start.
        tesk::call_method(self.attr("_sock"_n), "run"_n);
    }
    return py::none();
}

py::object sock(const Call& c) { return c.self().attr("_sock"_n); }

void require_bytes(py::handle payload) {
    // Behaves like a Python assert: the check disappears when assertions are disabled. A bytearray
    // or a subclass of bytes is refused, as the type must be exactly bytes.
    if (tesk::assertions_enabled() && !tesk::is_exact_bytes(payload))
        tesk::raise_wrapping(PyExc_AssertionError, PyExc_TypeError, "payload需要为bytes类型");
}

py::object send_payload(Call& c) {
    py::object payload = c["payload"];
    // Outside the try block, so a payload of the wrong type reaches the caller instead of being
    // logged.
    require_bytes(payload);
    try {
        tesk::call_args(sock(c).attr("send"_n), {payload}, c.args(), c.kwargs());
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and so pass through. Other
        // failures are only logged, and the caller gets None just as after a successful send.
        if (!e.matches(PyExc_Exception)) throw;
        tesk::log(c.self().attr("logger"_n), "error",
                  "Send packet to board-" + tesk::str(c.self().attr("host"_n)) + " failed, because of " + tesk::str(e.value()));
    }
    return py::none();
}

// Unlike send, this lets transport errors reach the caller and takes no extra arguments.
py::object blindsend(Call& c) {
    require_bytes(c["payload"]);
    tesk::call_method(sock(c), "send"_n, c["payload"]);
    return py::none();
}

py::object split(py::handle answer) {
    // Unpacking and rebuilding means callers get a tuple of two whatever kind of pair the
    // transport returned.
    auto [payloads, count] = tesk::unpack<2>(answer);
    return py::make_tuple(payloads, count);
}

py::object set_log_level(Call& c) {
    py::object name = c["log_level"];
    py::object upper = tesk::call_method(name, "upper"_n);
    // Level names are resolved as attributes of the logging module: "info" becomes logging.INFO,
    // which is 20. A missing attribute is turned into None and rejected below; any other lookup
    // error is passed on.
    PyObject* level = PyObject_GetAttr(global("logging"_n).ptr(), upper.ptr());
    if (!level) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    py::object value = level ? py::reinterpret_steal<py::object>(level) : py::none();
    // Some upper-case names in logging are not levels, such as the string BASIC_FORMAT, so finding
    // the attribute is not enough.
    if (!PyLong_Check(value.ptr())) tesk::raise(PyExc_ValueError, "Invalid Log Level: " + tesk::str(name));
    py::object logger = c.self().attr("logger"_n);
    tesk::call_method(logger, "setLevel"_n, value);
    // Logged after the change, so the new level applies to it: after switching to ERROR this
    // message is filtered out.
    tesk::log(logger, "info", "Log level successfully updated to: " + tesk::str(upper));
    return py::bool_(true);
}

const char* const kSendDoc1 = "为专业用户提供的数据发送接口，需要自行提交bytes类型的以太网数据帧";
const char* const kPayloadDoc = ":param payload: 以太网数据帧，不含layer 2头部，必须为bytes类型";
const char* const kTypeLenDoc = ":param type_len: int, 待接收包的类型（长度字段）";
const char* const kBatchDoc = ":param batch_size: int, 总计收包数量";
const char* const kBatchReturnDoc = ":return: tuple, (list[bytes], int), 返回接收到的数据帧列表及数据帧数目（实际收包数目）";

}  // namespace

TESK_MODULE(devicebase, m) {
    tesk::Module mod(m, tesk::module_doc({"所有板卡的通信驱动的基类"}));
    mod.import_as("logging", "logging");
    mod.from_import("src.infrastructure.TeskLogHandlers", {"getLogger"});
    // These names are fetched by string through global and ask, so one left out here would fail
    // only when the constructor first asks for it.
    mod.from_import("src.infrastructure.config",
                    {"GetNetif", "QueryHostMac", "QueryHostDelay", "QueryHostIp", "GetNetifIP", "QueryHostPort",
                     "QueryHostSocketType", "QueryZeltaVersion", "QueryHostNetIfaceIP", "QueryHostNetIface",
                     "QueryHostChannels", "QueryHostSamplerate"});
    mod.from_import("src.infrastructure.netif", {"Mac2Byte"});
    // Numerators of the clock attribute; the constructor picks RFSOC_BASE for v5 and this one for
    // all other versions.
    mod.attr("LEGECY_BASE", py::int_(8));
    mod.attr("RFSOC_BASE", py::int_(32));

    tesk::Class cls("DeviceBase", py::tuple(), tesk::class_doc({"一块FPGA板卡设备，可在其上运行zelta通信控制"}));
    cls.def(Sig("__enter__", {"self"}), "", [](Call& c) { return c.self(); });
    // The transport sees the exception details, but its answer is dropped: the result is always
    // True, so Python suppresses an exception from the with block.
    cls.def(Sig("__exit__", {"self", "exc_type", "exc_val", "exc_tb"}), "", [](Call& c) {
        tesk::call_method(sock(c), "__exit__"_n, c["exc_type"], c["exc_val"], c["exc_tb"]);
        return py::bool_(true);
    });
    cls.def(Sig("__init__", {"self", "host"}).starstar(), tesk::method_doc({"初始化driver对象", "", ":param host: 板卡名"}),
            init);
    cls.def(Sig("get_sock", {"self"}), "", [](Call& c) { return sock(c); });
    // Goes through the object's own send attribute, so a subclass that overrides send is exercised
    // too.
    cls.def(Sig("test", {"self"}), tesk::method_doc({"测试发底层送数据功能"}), [](Call& c) {
        tesk::call_method(c.self(), "send"_n, py::bytes("hello, world!"));
        return py::none();
    });
    cls.def(Sig("send", {"self", "payload"}).star().starstar(), tesk::method_doc({kSendDoc1, "", kPayloadDoc}), send_payload);
    cls.def(Sig("blindsend", {"self", "payload"}), tesk::method_doc({kSendDoc1, "", kPayloadDoc}), blindsend);
    // The timeout is always passed on, so callers of this method get 3 by default rather than the
    // transport's own default.
    cls.def(Sig("recv", {"self", "type_len", {"timeout", py::int_(3)}}),
            tesk::method_doc({"收单个指定类型包方法", "", ":param type_len: 待接收包的类型（长度字段）",
                              ":return payload: Bytes|None，返回接收到的数据帧（不含头部），None表示接收超时。"}),
            [](Call& c) { return tesk::call_method(sock(c), "recv_by_type"_n, c["type_len"], c["timeout"]); });
    cls.def(Sig("recv_batch", {"self", "type_len", "batch_size", {"timeout", py::int_(3)}}),
            tesk::method_doc({"收批量指定类型包方法", "", kTypeLenDoc, kBatchDoc, kBatchReturnDoc}),
            [](Call& c) {
                return split(tesk::call_method(sock(c), "recv_batch_by_type"_n, c["type_len"], c["batch_size"],
                                               c["timeout"]));
            });
    // Works only with a transport that has recv_send. DatagramSocket defines none, so on such a
    // board the call ends in an AttributeError.
    cls.def(Sig("recv_send_up", {"self", "payload", "type_len", "batch_size", {"timeout", py::int_(3)}, {"total", py::int_(1)}}),
            tesk::method_doc({"rpcsocket时才使用，在recv之前先发注册事件", "", kPayloadDoc, kTypeLenDoc, kBatchDoc,
                              ":param timeout: int, 超时时间", ":param total: int, 发包数量", kBatchReturnDoc}),
            [](Call& c) {
                return split(tesk::call_method(sock(c), "recv_send"_n, tesk::kw("payload"_n, c["payload"]),
                                               tesk::kw("type_len"_n, c["type_len"]),
                                               tesk::kw("batch_size"_n, c["batch_size"]),
                                               tesk::kw("timeout"_n, c["timeout"]), tesk::kw("total"_n, c["total"])));
            });
    // The transport already exists once the constructor returns; this only runs __enter__, which
    // in this class does nothing but return self, and discards the result.
    cls.def(Sig("open", {"self"}), tesk::method_doc({"开启当前驱动设备"}), [](Call& c) {
        tesk::call_method(c.self(), "__enter__"_n);
        return py::none();
    });
    // Closes the transport but leaves _sock in place, so get_sock still returns the closed object.
    cls.def(Sig("close", {"self"}), tesk::method_doc({"关闭当前会话绑定的原始套接字"}), [](Call& c) {
        tesk::call_method(sock(c), "close"_n);
        return py::none();
    });
    cls.def(Sig("setLogLevel", {"self", {"log_level", py::str("DEBUG")}}),
            tesk::method_doc({"用于设置logger的日志级别", "", ":param log_level: str, 日志级别:",
                              "    Level      | Numeric Value", "    CRITICAL   | 50", "    ERROR      | 40",
                              "    WARNING    | 30", "    INFO       | 20", "    DEBUG      | 10", "    NOTSET     | 0"}),
            set_log_level);
    cls.create();
}
