// src.adc.adc_results: the result records of an ADC board. Averaged and raw
// result packets arrive in any order, each with a 2-byte counter in front;
// demodulation packets come in the order the caller gives. Every result is a
// new float64 array of the board's signed 16-bit counts.
#include "adc_buffers.hpp"
#include "tesk/gil.hpp"
#include "tesk/module.hpp"
#include "tesk/pyclass.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;
namespace adc = tesk::adc;
using tesk::Call;
using tesk::Sig;
using tesk::steal;

namespace {

// Body lengths are checked against twice this, 1024 bytes, so the 2-byte counter must already be
// off.
constexpr std::size_t kAvgWords = 512;  // samples of an averaged body
constexpr std::size_t kChannels = 8;    // channels of a raw point
// 80 bytes are 40 words, which get_list_old shapes as 20 pairs for each packet.
constexpr std::size_t kOldValueBytes = 80;  // value bytes of an old demodulation packet
// Packets of up to this many value bytes are read straight from a list of bytes.
constexpr Py_ssize_t kStraightBytes = 128;

// A number as Python clamps it for a slice bound.
Py_ssize_t clamped(py::handle v) {
    // With no exception type given, a number too large for Py_ssize_t saturates at its limit
    // instead of raising OverflowError. Callers depend on that: an absurd request becomes
    // PY_SSIZE_T_MAX and then meets their own range checks.
    Py_ssize_t n = PyNumber_AsSsize_t(steal(PyNumber_Index(v.ptr())).ptr(), nullptr);
    // -1 is also a legitimate result, so only a pending exception marks failure.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

[[noreturn]] void bad_length(const std::string& what) { tesk::raise(PyExc_ValueError, what); }

// ---- BaseData ------------------------------------------------------------------------

py::object base_init(Call& c) {
    py::object self = c.self();
    self.attr("data"_n) = c["data"];
    self.attr("start"_n) = c["start"];
    self.attr("end"_n) = c["end"];
    return py::none();
}

py::object set_data(Call& c) {
    c.self().attr("data"_n) = c["data"];
    return py::none();
}

// The bounds are read at call time and handed to Python's own slicing, so None, negative and too
// large bounds act as they do in data[start:end].
py::object get_content(Call& c) {
    py::object self = c.self();
    py::object range = steal(PySlice_New(self.attr("start"_n).ptr(), self.attr("end"_n).ptr(), nullptr));
    return self.attr("data"_n)[range];
}

// int.from_bytes(data[start + index:start + index + width], "big")
py::object read_big(Call& c, int width) {
    // Reads `width` bytes behind `start`: with start 0, index 82 and width 2 it takes data[82:84],
    // and bytes 01 02 give 258. A slice that runs past the end is shortened rather than refused,
    // and an empty one gives 0.
    py::object self = c.self();
    py::object at = py::object(self.attr("start"_n)) + c["index"];
    py::object range = steal(PySlice_New(at.ptr(), (at + py::int_(width)).ptr(), nullptr));
    py::object part = self.attr("data"_n)[range];
    return tesk::call_method(tesk::global("int"_n), "from_bytes"_n, part, "big");
}

// ---- AvgData and RawData ---------------------------------------------------------------

py::object record_init(Call& c) {
    // START and END are looked up through self, so a subclass can replace them. get_list expects
    // `data` to be a sequence of bodies, such as parse_unordered_data returns; nothing checks that
    // here.
    py::object self = c.self();
    tesk::call_method(c.super(), "__init__"_n, self.attr("START"_n), self.attr("END"_n), c["data"]);
    self.attr("_period"_n) = c["period"];
    self.attr("_samplerate"_n) = c["samplerate"];
    return py::none();
}

// packet[2:], the body behind the counter
py::object body_of(py::handle packet, const tesk::bytes::View& v) {
    // Exact bytes are copied directly from the held view. A 1026-byte packet gives 1024 bytes; for
    // a 1-byte packet n is 0 and the pointer stands at the end, giving an empty body.
    if (PyBytes_CheckExact(packet.ptr())) {
        std::size_t n = v.size > 2 ? v.size - 2 : 0;
        return steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data) + (v.size - n),
                                               static_cast<Py_ssize_t>(n)));
    }
    // Other types go through their own slicing, so a bytearray packet gives a bytearray body.
    return steal(PySequence_GetSlice(packet.ptr(), 2, PY_SSIZE_T_MAX));
}

// Works in three steps: hold each packet and read its counter, sort out the order of the indices,
// then cut the bodies in that order. The list is returned and self is left unchanged, so the
// caller decides what becomes of it.
py::object parse_unordered_data(Call& c) {
    py::object datalist = c["datalist"];
    tesk::require_exact(datalist, &PyList_Type, "datalist");
    adc::Packets packets;
    std::vector<std::uint16_t> counters;
    packets.collect(datalist, [&](std::size_t i, const tesk::bytes::View& v) {
        // An empty packet has to be refused before the next line reads data[0]. A single byte is
        // accepted as the whole counter; two are big-endian, so 01 02 gives 258.
        if (v.size == 0) bad_length("packet " + std::to_string(i) + " is empty: it has no counter");
        counters.push_back(static_cast<std::uint16_t>(v.size == 1 ? v.data[0] : (v.data[0] << 8) | v.data[1]));
    });
    std::vector<std::size_t> order;
    // From 32768 counters on the ordering runs without the GIL. That is possible because it works
    // on a local vector of plain integers and touches no Python object.
    if (counters.size() >= (std::size_t(1) << 15)) {
        tesk::ReleaseGil nogil;
        order = adc::counter_order(counters);
    } else {
        order = adc::counter_order(counters);
    }
    // The list starts with null slots and PyList_SET_ITEM takes over the reference it is given,
    // hence the release(). If body_of throws halfway, the remaining null slots do no harm when the
    // list is freed.
    py::list bodies(order.size());
    for (std::size_t k = 0; k < order.size(); ++k)
        PyList_SET_ITEM(bodies.ptr(), static_cast<Py_ssize_t>(k),
                        body_of(packets.item(order[k]), packets.view(order[k])).release().ptr());
    return bodies;
}

// The bodies of `data` in stream order, each exactly `body_bytes` long.
void collect_bodies(adc::Packets& bodies, py::handle data, std::size_t body_bytes) {
    // The exact length is what lets prefix() describe every body as the same number of words
    // without looking at its size again.
    bodies.collect(data, [&](std::size_t i, const tesk::bytes::View& v) {
        if (v.size != body_bytes)
            bad_length("body " + std::to_string(i) + " is " + std::to_string(v.size) + " bytes long, not " +
                       std::to_string(body_bytes));
    });
}

// The first `values` words of the bodies, in stream order.
std::vector<adc::Run> prefix(const adc::Packets& bodies, std::size_t words_per_body, std::size_t values) {
    // For 3 bodies of 512 words and 1000 values the runs are 512 and 488 words, and the third body
    // is not read. The caller must not ask for more values than the bodies hold, or the end of the
    // result would stay unwritten. Runs point into the packets' memory, so `bodies` must outlive
    // them.
    std::vector<adc::Run> runs;
    runs.reserve(bodies.size());
    for (std::size_t i = 0; i < bodies.size() && values > 0; ++i) {
        std::size_t take = values < words_per_body ? values : words_per_body;
        runs.push_back({bodies.view(i).data, take});
        values -= take;
    }
    return runs;
}

// N = ceil(trig_count / n), then (N * width) * samplerate, as the caller's numbers compute it.
py::object points_asked(const Call& c) {
    // With trig_count 10, n 4, width 100 and samplerate 4: 2.5 rounds up to 3, and 3 * 100 * 4 is
    // 1200. The arithmetic stays in Python objects, so the result may be a float; each get_list
    // rounds it in its own way.
    py::object quotient = steal(PyNumber_TrueDivide(c["trig_count"].ptr(), c["n"].ptr()));
    py::object trig = tesk::call_method(tesk::global("math"_n), "ceil"_n, quotient);
    return trig * c["width"] * py::object(c.self().attr("_samplerate"_n));
}

// Asking for more samples than the bodies hold returns what there is, unlike RawData's get_list,
// which refuses.
py::object avg_get_list(Call& c) {
    adc::Packets bodies;
    collect_bodies(bodies, c.self().attr("data"_n), 2 * kAvgWords);
    // int() drops a fraction: 1200.6 points become 1200.
    py::object total = steal(PyNumber_Long(points_asked(c).ptr()));
    // buffer[:total_size], as Python cuts it
    Py_ssize_t start = 0, stop = clamped(total);
    // Clips the count to the samples held and applies Python's rule for a negative stop: with 2
    // bodies, 1024 samples, a total of -100 leaves 924.
    auto len = PySlice_AdjustIndices(static_cast<Py_ssize_t>(bodies.size() * kAvgWords), &start, &stop, 1);
    adc::Result out(static_cast<std::size_t>(len));
    adc::fill(prefix(bodies, kAvgWords, out.size), out);
    return out.array;
}

py::object raw_get_list(Call& c) {
    // Read from the module at each call, so rebinding the constant takes effect at once. By
    // default 1282 - 2 is 1280 bytes, which at 16 bytes a point makes 80 points, or 640 words a
    // body.
    py::object bytes = tesk::global("RAW_MODE_DATA_LEN_V5"_n) - py::int_(2);
    py::object per_pkt = steal(PyNumber_FloorDivide(bytes.ptr(), py::int_(2 * kChannels).ptr()));
    Py_ssize_t points_per_pkt = clamped(per_pkt);
    // a body's byte count must be a size: beyond that it would wrap
    if (points_per_pkt < 1 || points_per_pkt > PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(2 * kChannels))
        tesk::raise(PyExc_ValueError, "RAW_MODE_DATA_LEN_V5 = " + tesk::str(tesk::global("RAW_MODE_DATA_LEN_V5"_n)) +
                                          (points_per_pkt < 1 ? " leaves no point in a raw packet"
                                                              : " is too long for a raw packet"));
    const auto words_per_body = static_cast<std::size_t>(points_per_pkt) * kChannels;
    adc::Packets bodies;
    collect_bodies(bodies, c.self().attr("data"_n), 2 * words_per_body);
    // Fractional requests round up here, where the averaged record truncates.
    py::object asked = tesk::call_method(tesk::global("math"_n), "ceil"_n, points_asked(c));
    Py_ssize_t points = clamped(asked);
    // Counted in points, not words: 3 bodies of 80 points hold 240.
    const std::size_t held = bodies.size() * static_cast<std::size_t>(points_per_pkt);
    // The sign is tested before the cast to an unsigned type. A request too large for Py_ssize_t
    // was saturated by clamped() and fails here too, while the message still shows the number
    // asked.
    if (points < 0 || static_cast<std::size_t>(points) > held)
        tesk::raise(PyExc_ValueError, tesk::format("RawData.get_list: {} points asked, the {} bodies hold {}", asked,
                                                   bodies.size(), held));
    adc::Result out(static_cast<std::size_t>(points) * kChannels);
    adc::fill(prefix(bodies, words_per_body, out.size), out);
    // The words arrive point by point, 8 channels each; the transpose puts the channel first,
    // giving shape (8, points).
    return tesk::call_method(tesk::call_method(out.array, "reshape"_n, points, kChannels), "transpose"_n, 1, 0);
}

// ---- DemodulationData ------------------------------------------------------------------

py::object demod_init(Call& c) {
    py::object self = c.self();
    tesk::call_method(c.super(), "__init__"_n, self.attr("START"_n), self.attr("END"_n), c["data"]);
    return py::none();
}

// numpy raises ValueError when the shape does not match the number of values, so a wrong M or
// wid_count is found only here, after the packets have been converted.
py::object shaped(py::handle array, py::tuple shape, py::tuple axes) {
    return tesk::call_args(tesk::call_args(array.attr("reshape"_n), {}, shape).attr("transpose"_n), {}, axes);
}

// The packets' bytes [offset, offset + size), Python's slice of each packet,
// into a new array of the given shape, permuted; a packet whose slice falls
// short is refused.
py::object reassemble(py::handle data, py::handle offset, Py_ssize_t size, py::tuple shape, py::tuple axes) {
    const auto words = static_cast<std::size_t>(size) / 2;
    // Both ends are clamped separately. If the offset is so large that either saturates, last -
    // first no longer equals size, which keeps such calls off the direct path below.
    const Py_ssize_t first = clamped(offset), last = clamped(offset + py::int_(size));
    // Small packets cost more to hold than to read: a list of bytes is read
    // where it stands, with the GIL held, in one pass.
    if (size <= kStraightBytes && first >= 0 && last - first == size &&
        (PyList_CheckExact(data.ptr()) || PyTuple_CheckExact(data.ptr()))) {
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(data.ptr());
        // If the direct read fails, this array is dropped and the general path below allocates its
        // own, so partly written values never reach the caller.
        adc::Result out(words * static_cast<std::size_t>(count));
        // np.empty may have run Python code: the list is read as it is now
        if (PySequence_Fast_GET_SIZE(data.ptr()) == count &&
            adc::read_straight(PySequence_Fast_ITEMS(data.ptr()), static_cast<std::size_t>(count),
                               static_cast<std::size_t>(first), words, out))
            return shaped(out.array, shape, axes);
        // another buffer among the packets, or one too short: read as any sequence, from the start
    }
    adc::Packets packets;
    std::vector<adc::Run> runs;
    packets.collect(data, [&](std::size_t i, const tesk::bytes::View& v) {
        // PySlice_AdjustIndices changes its arguments, so each packet starts from fresh copies. A
        // negative offset counts from that packet's own end: offset -100 with size 80 in 120 bytes
        // selects bytes 20 to 100. In a 60-byte packet, offset 0 and size 80 give only 60 and are
        // refused.
        Py_ssize_t start = first, stop = last;
        if (PySlice_AdjustIndices(static_cast<Py_ssize_t>(v.size), &start, &stop, 1) != size)
            bad_length("packet " + std::to_string(i) + " is " + std::to_string(v.size) + " bytes long, too short for " +
                       std::to_string(size) + " value bytes from offset " + tesk::str(offset));
        // collect() has reserved its entries before the first check runs, so expected() is
        // meaningful from here on.
        if (i == 0) runs.reserve(packets.expected());
        runs.push_back({v.data + start, words});
    });
    adc::Result out(words * packets.size());
    // The GIL may be released during this call; `packets` keeps the memory behind the runs alive
    // and locked until the function returns.
    adc::fill(runs, out);
    return shaped(out.array, shape, axes);
}

// The three arguments annotated as int must be exactly that type; M and wid_count get no such
// check and are left to the arithmetic and to numpy.
py::object demod_get_list(Call& c) {
    py::object freq_cnt = c["freq_cnt"], channel_cnt = c["channel_cnt"], offset = c["offset"];
    tesk::require_exact(freq_cnt, &PyLong_Type, "freq_cnt");
    tesk::require_exact(channel_cnt, &PyLong_Type, "channel_cnt");
    tesk::require_exact(offset, &PyLong_Type, "offset");
    py::object wid_count = c["wid_count"];
    // One factor 2 is the length of the last axis, the other the bytes of a word. The defaults
    // with wid_count 1 give 16 * 2 * 2 * 8 = 512 bytes, too many for the direct path; freq_cnt 2
    // gives 64, which qualifies.
    py::object pkt_size = freq_cnt * py::int_(2) * py::int_(2) * channel_cnt * wid_count;
    Py_ssize_t size = clamped(pkt_size);
    // The product is a multiple of 4 and PY_SSIZE_T_MAX is odd, so that value can only mean the
    // product was saturated.
    if (size < 0 || size == PY_SSIZE_T_MAX)
        tesk::raise(PyExc_ValueError, "a packet of " + tesk::str(pkt_size) + " value bytes cannot be read");
    // Packets run along M first, then wid_count. The permutation moves M to the end: (wid_count,
    // freq_cnt, channel_cnt, 2, M).
    return reassemble(c.self().attr("data"_n), offset, size, py::make_tuple(c["M"], wid_count, freq_cnt, channel_cnt, 2),
                      py::make_tuple(1, 2, 3, 4, 0));
}

// Uses the first 80 bytes of each packet and ignores what follows. Six packets with M 3 and
// wid_count 2 give shape (2, 20, 2, 3).
py::object demod_get_list_old(Call& c) {
    return reassemble(c.self().attr("data"_n), py::int_(0), kOldValueBytes,
                      py::make_tuple(c["M"], c["wid_count"], kOldValueBytes / 4, 2), py::make_tuple(1, 2, 3, 0));
}

// Needs the finished class, so it is called on what create() returns.
void annotate(py::object cls, const char* method, py::dict annotations) {
    cls.attr(method).attr("__annotations__"_n) = annotations;
}

py::object builtin_type(PyTypeObject* t) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t)); }

}  // namespace

TESK_MODULE(adc_results, m) {
    tesk::Module mod(m);
    // Bound under the names the methods look up at call time: `np` when a result is allocated,
    // `math` for rounding up.
    mod.import_as("numpy", "np");
    mod.import_as("math", "math");
    mod.attr("AVG_MODE_DATA_LEN", py::int_(1024));
    mod.attr("Demodulation_MODE_DATA_LEN", py::int_(88));
    mod.attr("AVG_MODE_DATA_LEN_V5", py::int_(1026));
    mod.attr("RAW_MODE_DATA_LEN_V5", py::int_(1282));

    tesk::Class base("BaseData", py::tuple(), tesk::class_doc({"基础数据解析类"}));
    base.def(Sig("__init__", {"self", "start", "end", "data"}), "", base_init);
    base.def(Sig("set_data", {"self", "data"}), tesk::method_doc({"设置数据"}), set_data);
    base.def(Sig("get_content", {"self"}), tesk::method_doc({"提取包数据内容"}), get_content);
    base.def(Sig("get_filed", {"self", "index"}), tesk::method_doc({"获取指定字段的一个字节值，转成int"}),
             [](Call& c) { return read_big(c, 1); });
    base.def(Sig("get_double", {"self", "index"}), tesk::method_doc({"获取指定字段的两个字节的值，转成int"}),
             [](Call& c) { return read_big(c, 2); });
    // Created before the other classes because they name it as their base.
    py::object base_cls = base.create();

    const py::dict list_annotations(py::arg("datalist") = builtin_type(&PyList_Type),
                                    py::arg("return") = builtin_type(&PyList_Type));
    // The two record classes differ only in name, docstring and get_list; everything else in the
    // loop is common to both.
    struct Record {
        const char* name;
        const char* doc;
        tesk::Body get_list;
    };
    for (const Record& r : {Record{"AvgData", "获取平均模式包内容", avg_get_list},
                            Record{"RawData", "获取RAW模式包内容", raw_get_list}}) {
        tesk::Class cls(r.name, py::make_tuple(base_cls), "");
        cls.attr("START", py::int_(0));
        // Serves get_content through the base class; get_list takes its body length from
        // elsewhere, so changing END does not alter it.
        cls.attr("END", py::int_(1024));
        cls.def(Sig("__init__", {"self", "data", {"period", py::int_(4)}, {"samplerate", py::int_(4)}}), "",
                record_init);
        cls.def(Sig("set_period", {"self", "period"}), "", [](Call& c) {
            c.self().attr("_period"_n) = c["period"];
            return py::none();
        });
        cls.def(Sig("set_samplerate", {"self", "samplerate"}), "", [](Call& c) {
            c.self().attr("_samplerate"_n) = c["samplerate"];
            return py::none();
        });
        cls.def(Sig("parse_unordered_data", {"self", "datalist"}), "", parse_unordered_data);
        cls.def(Sig("get_list", {"self", "trig_count", "width", "n"}),
                tesk::method_doc({r.doc, "", ":return: np.ndarray, numpy结果数组"}), r.get_list);
        annotate(cls.create(), "parse_unordered_data", list_annotations);
    }

    tesk::Class demod("DemodulationData", py::make_tuple(base_cls), "");
    demod.attr("START", py::int_(0));
    demod.attr("END", py::int_(80));
    // Position of a single byte behind the 80 value bytes; the two bytes at COUNTER, 82 and 83,
    // follow it.
    demod.attr("WINDOW", py::int_(81));
    demod.attr("COUNTER", py::int_(82));
    demod.def(Sig("__init__", {"self", "data"}), "", demod_init);
    // Goes through self's methods and attributes, so a subclass that overrides get_filed or WINDOW
    // is respected.
    demod.def(Sig("get_window_index", {"self"}), "",
              [](Call& c) { return tesk::call_method(c.self(), "get_filed"_n, c.self().attr("WINDOW"_n)); });
    demod.def(Sig("get_count_index", {"self"}), "",
              [](Call& c) { return tesk::call_method(c.self(), "get_double"_n, c.self().attr("COUNTER"_n)); });
    demod.def(Sig("get_list", {"self", "M", "wid_count", {"freq_cnt", py::int_(16)}, {"channel_cnt", py::int_(8)},
                               {"offset", py::int_(0)}}),
              "", demod_get_list);
    demod.def(Sig("get_list_old", {"self", "M", "wid_count"}), "", demod_get_list_old);
    py::object int_type = builtin_type(&PyLong_Type);
    annotate(demod.create(), "get_list",
             py::dict(py::arg("freq_cnt") = int_type, py::arg("channel_cnt") = int_type, py::arg("offset") = int_type));
}
