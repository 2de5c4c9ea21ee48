// src.awg.registry: the 58-byte register instruction of an AWG board and the
// decoders of its readback and overflow replies.
#include "awg_py.hpp"
#include "tesk/module.hpp"

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;
namespace awg = tesk::awg;

namespace {

constexpr int kPktLen = 58;

// Module constants in definition order; UDP_IP_VALUE (a tuple) follows ENABLE_UDP_IP_DOWNLOAD.
using awg::Constant;
// The three ENABLE_ entries are not offsets: the methods below write them as values into the
// SYNC_IDELAY byte, so the 5 of SYNC_IDELAY is a position and the 5 of ENABLE_IDELAY_AND_UDPIP is
// content.
constexpr Constant kBeforeUdpIp[] = {
    {"CHANNEL", 0}, {"START", 2}, {"READBACK", 3}, {"RESET", 4}, {"SYNC_IDELAY", 5}, {"IDELAY_WIDTH", 10},
    {"MARKER", 13}, {"ENABLE_IDELAY_AND_UDPIP", 5}, {"ENABLE_IDELAY_DOWNLOAD", 6}, {"ENABLE_UDP_IP_DOWNLOAD", 8},
};
// One offset per address byte; udp_ip_payload indexes the bound tuple with the position of the
// byte in its list.
constexpr int kUdpIpValue[] = {54, 55, 56, 57};
// Several names share bytes, such as DREG0, NUM_CYCLES and TEST_WORD_1 at 15, or DREG6 and
// SRAM_ADR_TRIG0 at 21. They are alternative uses of the same place, so writing one overwrites the
// other.
constexpr Constant kAfterUdpIp[] = {
    {"ADELAY_CH1", 50}, {"ADELAY_CH2", 51}, {"ADELAY_CH3", 52}, {"ADELAY_CH4", 53},
    {"DREG0", 15}, {"DREG1", 16}, {"DREG2", 17}, {"DREG3", 18}, {"DREG4", 19}, {"DREG5", 20}, {"DREG6", 21},
    {"DREG7", 22}, {"DREG8", 23}, {"DREG9", 24}, {"DREG10", 25}, {"DREG11", 26}, {"DREG12", 27}, {"DREG13", 28},
    {"DREG14", 29}, {"DREG15", 30},
    {"SRAM_ADR_TRIG0", 21}, {"SRAM_ADR_TRIG1", 22}, {"SRAM_ADR_TRIG2", 23},
    {"STARTDELAY_LOW", 45}, {"STARTDELAY_HIGH", 46}, {"SYNC", 47}, {"IDELAY_DOWNLOAD", 11},
    {"NUM_CYCLES", 15}, {"NUM_DELAY", 17}, {"START_DELAY", 45}, {"CNT", 6},
    {"TEST_WORD_1", 15}, {"TEST_WORD_2", 19}, {"TEST_WORD_3", 23}, {"TEST_WORD_4", 27},
    {"IDELAY_TEST_CNT", 41},
    // the readback reply: two absolute offsets, then a base and offsets relative to it
    {"UDP_IP_READBACK", 34}, {"TRIGGER_CNT", 48}, {"READBACK_OFFSET", 51}, {"BUILD", 0}, {"SYNC_FAIL", 1},
    {"FAIL_TIME", 2}, {"CNT_VALUE_OUT", 4}, {"MEM_OUT_CNTA", 7}, {"MEM_OUT_CNTB", 9}, {"MEM_OUT_CNTC", 11},
    {"MEM_OUT_CNTD", 13}, {"LED_SHIN_CNT", 15},
};

py::object self_payload(const Call& c) { return c.self().attr("payload"_n); }

// ---- requests -------------------------------------------------------------------

py::object init(Call& c) {
    const py::dict& options = c.kwargs();
    // Without this test the PyDict_Update below would let a caller's pkt_len silently replace 58.
    if (PyDict_Contains(options.ptr(), "pkt_len"_n.ptr()))
        tesk::raise(PyExc_TypeError, "__init__() got multiple values for keyword argument 'pkt_len'");
    // A fresh dict, so that the options received by the call are not modified.
    py::dict kwargs;  // pkt_len=58, **options
    kwargs["pkt_len"_n] = py::int_(kPktLen);
    if (PyDict_Update(kwargs.ptr(), options.ptr()) < 0) throw py::error_already_set();
    tesk::call_args(c.super().attr("__init__"_n), {}, {}, kwargs);
    return py::none();
}

// Binds a new zero-filled bytearray of 58 bytes instead of wiping the old one; a reference taken
// to the earlier payload keeps its contents.
py::object clear(Call& c) {
    c.self().attr("payload"_n) = tesk::call(tesk::global("bytearray"_n), kPktLen);
    return py::none();
}

// reset and readback: the channel and the request flag by plain byte
// assignment, a copy of the whole packet, then a cleared packet.
py::object flag_request(const Call& c, tesk::Name flag) {
    py::object payload = self_payload(c);
    payload[tesk::global("CHANNEL"_n)] = c["channel"];
    payload[tesk::global(flag)] = py::int_(1);
    // The copy has to precede clear, and being a bytes object it no longer follows changes to the
    // packet.
    py::object copy = py::reinterpret_steal<py::object>(PyBytes_FromObject(payload.ptr()));
    if (!copy) throw py::error_already_set();
    // Called through the Python object, so a subclass that overrides clear is honoured.
    tesk::call_method(c.self(), "clear"_n);
    return copy;
}

// The synchronisation-test fields shared by set_udp_ip and idelay.
void sync_test_fields(const Call& c) {
    py::object self = c.self();
    awg::put(self, "setWord"_n, "CNT"_n, c["cnt"]);
    awg::put(self, "setField"_n, "IDELAY_WIDTH"_n, c["idelay_width"]);
    awg::put(self, "setDoubleBytes"_n, "IDELAY_DOWNLOAD"_n, c["idelay_download"]);
    awg::put(self, "setWord"_n, "IDELAY_TEST_CNT"_n, c["test_cnt"]);
}

// Returns None and leaves the fields in the packet, unlike idelay, which finishes with getPayload.
// A later reset or readback copies them out.
py::object set_udp_ip(Call& c) {
    awg::put(c.self(), "setField"_n, "SYNC_IDELAY"_n, py::int_(5));
    sync_test_fields(c);
    return py::none();
}

py::object idelay(Call& c) {
    awg::put(c.self(), "setField"_n, "SYNC_IDELAY"_n, c["sync_idelay"]);
    sync_test_fields(c);
    return tesk::call_method(c.self(), "getPayload"_n);
}

// The type of ip is checked before the first write. Entries 0 to 3 go to bytes 54 to 57; a list
// with fewer raises IndexError after the earlier entries are written, and entries past the fourth
// are ignored.
py::object udp_ip_payload(Call& c) {
    py::object self = c.self(), ip = c["ip"];
    tesk::require_exact(ip, &PyList_Type, "ip");
    awg::put(self, "setField"_n, "SYNC_IDELAY"_n, tesk::global("ENABLE_UDP_IP_DOWNLOAD"_n));
    for (int i = 0; i < 4; ++i)
        tesk::call_method(self, "setField"_n, tesk::global("UDP_IP_VALUE"_n)[py::int_(i)], ip[py::int_(i)]);
    return tesk::call_method(self, "getPayload"_n);
}

// Same pattern as udp_ip_payload with the mode value 6: the first four entries of the list go to
// ADELAY_CH1 to ADELAY_CH4, bytes 50 to 53.
py::object adelay_load(Call& c) {
    py::object self = c.self(), adelay = c["adelay"];
    tesk::require_exact(adelay, &PyList_Type, "adelay");
    awg::put(self, "setField"_n, "SYNC_IDELAY"_n, tesk::global("ENABLE_IDELAY_DOWNLOAD"_n));
    const tesk::Name channels[] = {"ADELAY_CH1"_n, "ADELAY_CH2"_n, "ADELAY_CH3"_n, "ADELAY_CH4"_n};
    for (int i = 0; i < 4; ++i) awg::put(self, "setField"_n, channels[i], adelay[py::int_(i)]);
    return tesk::call_method(self, "getPayload"_n);
}

// The query writes nothing but the mode byte, with the value of ENABLE_IDELAY_AND_UDPIP.
py::object adelay(Call& c) {
    awg::put(c.self(), "setField"_n, "SYNC_IDELAY"_n, tesk::global("ENABLE_IDELAY_AND_UDPIP"_n));
    return tesk::call_method(c.self(), "getPayload"_n);
}

// ---- replies --------------------------------------------------------------------

// Where a readback field lies now: its constant, plus the base for relative ones.
py::object field_offset(const awg::ReadBackField& f) {
    py::object at = tesk::global(f.offset);
    return f.base ? tesk::global(f.base) + at : at;
}

// Decodes one field in one of three ways: a single byte as an int, a run of bytes as one
// little-endian int, or a run as a list of ints with the last byte first. The position comes in as
// a Python object because field_offset builds it from module attributes.
py::object read_field(const awg::View& reply, const awg::ReadBackField& f, const py::object& at) {
    if (f.how == awg::Read::single_byte) return py::int_(awg::item(reply, awg::index_value(at)));
    awg::View bytes = awg::slice(reply, awg::slice_bound(at), awg::slice_bound(at + py::int_(f.width)));
    if (f.how == awg::Read::little_endian) return py::int_(awg::le(bytes));
    py::list out;
    // The test decrements i before use, which lets an unsigned index run down to 0 and stop. Bytes
    // 1, 2, 3 come out as [3, 2, 1]; an empty slice gives an empty list.
    for (std::size_t i = bytes.size; i-- > 0;) out.append(py::int_(bytes.data[i]));
    return out;
}

// Decodes the whole of kReadBackFields into a dict, in table order. There is no comparison with
// kReadBackLen here; show_readback makes one.
py::object parse_readback(Call& c) {
    awg::Reply reply(c["payload"]);
    py::dict out;
    for (const awg::ReadBackField& f : awg::kReadBackFields)
        out[tesk::Name(f.key).handle()] = read_field(reply.view(), f, field_offset(f));
    return out;
}

// Gives one message per set bit of the two status bytes and an empty list when none is set. A
// first byte of 5 gives the IIR messages for index 0 and index 2.
py::object parse_overflow(Call& c) {
    std::uint64_t status[2];
    {
        awg::Reply reply(c["payload"]);
        const awg::View& v = reply.view();
        status[0] = awg::le(awg::slice(v, awg::kIirStatusByte, awg::kIirStatusByte + 1));
        status[1] = awg::le(awg::slice(v, awg::kFirStatusByte, awg::kFirStatusByte + 1));
    }
    // Fetched from self, so a subclass can replace the bit test.
    py::object get_bit = c.self().attr("_get_bit_by_index"_n);
    py::list messages;
    // every set bit is an overflow of its own: IIR byte first, each from bit 0 up
    for (int fir = 0; fir < 2; ++fir) {
        std::vector<py::object> bits;
        // All eight bits of a byte are fetched before the first is compared, so an error from the
        // bit method comes before that byte adds a message.
        for (int i = 0; i < 8; ++i) bits.push_back(tesk::call(get_bit, status[fir], i));
        for (int i = 0; i < 8; ++i)
            if (tesk::equals(bits[static_cast<std::size_t>(i)], py::int_(1)))
                messages.append(py::str(awg::overflow_message(fir == 1, i)));
    }
    return messages;
}

// Works on Python ints, so the width of data_byte is not limited, and a negative index raises
// Python's ValueError. For data_byte 5, index 2 gives 4 & 5 = 4 and returns 1; index 1 gives 2 & 5
// = 0 and returns 0.
py::object get_bit_by_index(Call& c) {
    py::object masked = (py::int_(1) << c["index"]) & c["data_byte"];
    return py::int_(tesk::truthy(masked) ? 1 : 0);
}

py::object show_readback(Call& c) {
    py::object self = c.self(), payload = c["payload"];
    std::size_t n = awg::length_of(payload);
    // A wrong length ends in a warning and None. The text warn_length returns is dropped here,
    // while phase_pulse in the pulse-width module returns it.
    if (n != awg::kReadBackLen) {
        awg::warn_length(self, n, awg::kReadBackLen);
        return py::none();
    }
    py::object table = awg::new_table();
    awg::Reply reply(payload);
    // Fields before kFirstShownField are left out of the table, though parse_readback still
    // returns them.
    for (std::size_t i = awg::kFirstShownField; i < awg::kReadBackFields.size(); ++i) {
        const awg::ReadBackField& f = awg::kReadBackFields[i];
        py::object at = field_offset(f);
        py::object value = read_field(reply.view(), f, at);
        // Labels count bytes from 1 and include the last one: a three-byte field at offset 55
        // covers bytes 55 to 57 and is shown as D(56-58).
        std::string label = f.width == 1 ? tesk::format("D({offset})", tesk::kw("offset"_n, at + py::int_(1)))
                                         : tesk::format("D({}-{})", at + py::int_(1), at + py::int_(f.width));
        awg::add_row(table, label, f.key, value);
    }
    tesk::call(tesk::global("print"_n), table);
    return py::none();
}

}  // namespace

TESK_MODULE(registry, m) {
    tesk::Module mod(m);
    mod.from_import("prettytable", {"PrettyTable"});
    mod.from_import("src.infrastructure.generator", {"Generator"});
    awg::bind_constants(mod, kBeforeUdpIp);
    mod.attr("UDP_IP_VALUE", py::make_tuple(kUdpIpValue[0], kUdpIpValue[1], kUdpIpValue[2], kUdpIpValue[3]));
    awg::bind_constants(mod, kAfterUdpIp);

    const tesk::Param channel{"channel", py::int_(0)};
    // The base class is read from the module's names, so the import of Generator above has to come
    // first.
    tesk::Class cls("Registry", py::make_tuple(tesk::global("Generator"_n)), "");
    cls.def(Sig("__init__", {"self"}).starstar(),
            tesk::method_doc({"初始化", "", ":param kwargs: 交给Generator的关键字参数"}), init);
    cls.def(Sig("clear", {"self"}), "", clear);
    cls.def(Sig("reset", {"self", channel}),
            tesk::method_doc({"复位模式", "", ":param channel: 通道号，从0开始", ":return: 复位的payload"}),
            [](Call& c) { return flag_request(c, "RESET"_n); });
    cls.def(Sig("readback", {"self", channel}),
            tesk::method_doc({"回读模式", "", ":param channel: 通道号，从0开始", ":return: 回读的payload"}),
            [](Call& c) { return flag_request(c, "READBACK"_n); });
    cls.def(Sig("parseReadBack", {"self", "payload"}),
            tesk::method_doc({"解析回读包", "", ":param payload: 回读的包数据帧", ":return: 解析后的内容"}), parse_readback);
    cls.def(Sig("parseOverFlow", {"self", "payload"}),
            tesk::method_doc({"解析滤波溢出状态", "", ":param payload: 溢出状态的包数据帧", ":return: 溢出信息的列表"}),
            parse_overflow);
    cls.def(Sig("_get_bit_by_index", {"self", "data_byte", "index"}),
            tesk::method_doc({"获取整数指定位的值", "", ":param data_byte: 整数", ":param index: 位序号，从0开始，由低位到高位",
                 ":return: 该位为1时返回1，否则返回0"}),
            get_bit_by_index);
    cls.def(Sig("showReadBack", {"self", "payload"}),
            tesk::method_doc({"以表格打印回读包", "", ":param payload: 回读的包数据帧，70字节"}), show_readback);
    cls.def(Sig("set_udp_ip", {"self", "cnt", "idelay_width", "idelay_download", "test_cnt"}), "", set_udp_ip);
    cls.def(Sig("idelay", {"self", "sync_idelay", "cnt", "idelay_width", "idelay_download", "test_cnt"}),
            tesk::method_doc({"多个AWG的同步检测", "",
                 ":param sync_idelay: int，0：都不使能；1：同步检测使能；2：idelay自动调整使能；"
                 "4：idelay值下载使能，配合idelay_download使用",
                 ":param cnt: 32位，同步检测的测试触发次数", ":param idelay_width: 8位，idelay自动调整的窗口宽度",
                 ":param idelay_download: 16位，输入触发的idelay值", ":param test_cnt: 32位，测试数据的检测次数",
                 ":return: 同步检测的payload"}),
            idelay);
    cls.def(Sig("udp_ip_payload", {"self", "ip"}),
            tesk::method_doc({"下发UDP IP", "", ":param ip: IP地址的四个字节", ":return: payload"}), udp_ip_payload);
    cls.def(Sig("adelay_load", {"self", "adelay"}),
            tesk::method_doc({"下发adelay值", "", ":param adelay: 通道1至4的adelay值", ":return: payload"}), adelay_load);
    cls.def(Sig("adelay", {"self"}), tesk::method_doc({"查询adelay值", "", ":return: payload"}), adelay);
    // The class is kept because the annotations below can be attached only once its methods exist
    // as attributes.
    py::object registry = cls.create();

    // PyList_Type is not owned here, so the handle is borrowed and takes a reference of its own.
    py::object list_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type));
    registry.attr("udp_ip_payload"_n).attr("__annotations__"_n) = py::dict(py::arg("ip") = list_type);
    registry.attr("adelay_load"_n).attr("__annotations__"_n) = py::dict(py::arg("adelay") = list_type);
}
