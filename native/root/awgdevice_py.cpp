/*
 * Checks arguments, builds and compiles the objects an AWG upload needs, and splits sample arrays
 * into stretches of data and of zeros. The helpers work on the driver object they are handed,
 * reading its attributes at each call and keeping no state between calls. split_wave settles the
 * edge cases in Python integers, then scans either the array's own buffer through SampleView or,
 * for layouts that class does not take, row indices obtained from numpy. Both ways end in scan,
 * which can give up the GIL because the cursors are built over plain memory. Python errors travel
 * through the C++ code as py::error_already_set.
 */
#include "awgdevice_py.hpp"

#include "awgdevice_impl.hpp"
#include "tesk/gil.hpp"

#include <cstring>
#include <memory>
#include <string>

namespace tesk::awgdev {

void require_int(const Call& c, const char* name, bool none_ok) {
    py::object v = c[name];
    if (none_ok && v.is_none()) return;
    require_exact(v, &PyLong_Type, name);
}

// An integer too large for long long is no conversion error: the call returns -1 and sets
// overflow, and the value then fails like one out of range. Without the overflow test, 2**70 would
// pass as -1 wherever lo is -1 or less.
void assert_between(py::handle value, long lo, long hi) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // -1 is also a legitimate value, so only a pending Python error marks a failed conversion.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0 && v >= lo && v <= hi) return;
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

bool is_v5(py::handle self) { return equals(self.attr("version"_n), "v5"_n); }

py::object rfsoc_flag(py::handle self) { return py::int_(is_v5(self) ? 1 : 0); }

// A name is upper-cased and turned into its number first: "info" becomes "INFO", then 20, which is
// below the usual WARNING of 30. For an unknown name getLevelName returns a string such as "Level
// FOO", which cannot be compared with a number, so the answer is false.
bool below_warning(py::handle level) {
    py::object number = py::reinterpret_borrow<py::object>(level);
    if (PyUnicode_Check(level.ptr())) {
        number = tesk::call_method(py::module_::import("logging"), "getLevelName"_n,
                                   tesk::call_method(number, "upper"_n));
        if (!PyLong_Check(number.ptr())) return false;  // not a level logging knows
    }
    return compare(number, global("WARNING"_n), Py_LT);
}

// Channels count from 0 here: with n_channels of 4, None gives [0, 1, 2, 3]. Neither the int nor
// the members of a given iterable are checked against n_channels, and the iterable comes back as
// the same object, not a copy.
py::object channel_list(py::handle self, py::object channel) {
    if (channel.is_none())
        return tesk::call(tesk::global("list"_n), tesk::call(tesk::global("range"_n), self.attr("n_channels"_n)));
    if (PyLong_Check(channel.ptr())) {
        py::list one;
        one.append(channel);
        return std::move(one);
    }
    return channel;
}

py::object new_sram(py::handle self) {
    return tesk::call(tesk::global("Sram"_n), tesk::kw("samplerate"_n, self.attr("srate"_n)),
                      tesk::kw("clock"_n, self.attr("clock"_n)), tesk::kw("logger"_n, self.attr("logger"_n)));
}

py::object sample_waver(py::handle samples, const std::string& name, py::handle flag) {
    return tesk::call(tesk::global("SampleWaver"_n), samples, tesk::kw("name"_n, name), tesk::kw("rfsoc_flag"_n, flag));
}

// The steps depend on each other: the table comes from the compiler, and the first-wave index is
// read from the compiled table. An error at any step leaves the function at once, without undoing
// what was already sent to the handle.
Image compile_image(py::handle self, py::handle handle, py::handle sram, py::handle jt_settings, bool keep) {
    Image im;
    im.compiler = tesk::call(tesk::global("Compiler"_n), sram);
    if (keep) self.attr("compiler"_n) = im.compiler;
    im.table = tesk::call_method(im.compiler, "compile"_n, jt_settings);
    im.jt_content = tesk::call_method(im.table, "getJumptableContent"_n);
    tesk::call_method(handle, "set_firstwave"_n, im.table.attr("_firstwave_index"_n));
    // Read after compile, so that whatever compiling does to the sram is part of the content.
    im.sram_content = tesk::call_method(sram, "getSramContent"_n);
    if (below_warning(self.attr("log_level"_n))) {
        tesk::call_method(sram, "printSramTable"_n);
        tesk::call_method(im.table, "print"_n);
    }
    return im;
}

py::object with_passthrough(bool on, py::handle tp, const std::function<py::object()>& body) {
    // Outside the try block: when enable itself fails, the body does not run and disable is not
    // called.
    if (on) tesk::call_method(tp, "enable"_n);
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& e) {
        if (on) {
            // PyException_SetContext takes over a reference, hence the inc_ref on the body's
            // error. The bare throw below then rethrows the error of disable, not that of the
            // body.
            try {
                tesk::call_method(tp, "disable"_n);
            } catch (py::error_already_set& late) {
                // as a finally clause: the new error, with the body's as its context
                PyException_SetContext(late.value().ptr(), e.value().inc_ref().ptr());
                throw;
            }
        }
        throw;
    } catch (...) {
        // C++ exceptions that carry no Python error, such as std::bad_alloc, must switch the mode
        // off as well.
        if (on) tesk::call_method(tp, "disable"_n);
        throw;
    }
    // An error raised here reaches the caller in place of the result.
    if (on) tesk::call_method(tp, "disable"_n);
    return result;
}

// The duplicate test mirrors what Python does for a repeated keyword. The arguments are gathered
// in a new dictionary, so the caller's kwargs stay unchanged, and run is looked up on self, so an
// override in a subclass is the one called.
void call_run(py::handle self, const py::tuple& args, py::handle wave, const py::dict& kwargs) {
    if (kwargs.contains("wave"_n)) raise(PyExc_TypeError, "run() got multiple values for keyword argument 'wave'");
    py::dict kw;
    kw["wave"_n] = wave;
    for (auto item : kwargs) kw[item.first] = item.second;
    call_args(self.attr("run"_n), {}, args, kw);
}

// ---- split ---------------------------------------------------------------------

namespace {

// Below this many samples releasing the GIL costs more than it frees.
constexpr std::int64_t kReleaseGil = 1 << 16;

// A buffer view of one dimension whose elements split can test for zero in
// C++: integers and booleans of any byte order, native floats and complex
// numbers of 2, 4 or 8 bytes per part.
class SampleView {
  public:
    explicit SampleView(py::handle wave) : v_(Buffer::attempt(wave, PyBUF_RECORDS_RO)) {
        if (!v_ || v_->ndim != 1 || !v_->format) return;
        const char* f = v_->format;
        // Byte order is irrelevant for integers, since zero is all zero bits either way. It
        // matters for floats, whose sign bit must be masked at a known place, so floats in the
        // other order are left to numpy. Counting '<' as native relies on a little-endian host.
        bool native = true;
        if (*f == '@' || *f == '=' || *f == '<') ++f;
        else if (*f == '>' || *f == '!') ++f, native = false;
        std::size_t item = static_cast<std::size_t>(v_->itemsize);
        std::string kind(f);
        // The size comes from itemsize and not from the letter, because 'l' can be 4 or 8 bytes
        // depending on platform and prefix.
        if (kind.size() == 1 && std::strchr("?bBhHiIlLqQnN", kind[0])) {
            // The mask covers the whole item: 2 bytes shift by 48 and leave 0xFFFF. Restricting
            // the sizes also keeps the shift below 64.
            if (item == 1 || item == 2 || item == 4 || item == 8) set(item, ~0ULL >> (64 - 8 * item));
        } else if (native) {
            std::size_t unit = kind == "e" ? 2 : kind == "f" || kind == "Zf" ? 4 : kind == "d" || kind == "Zd" ? 8 : 0;
            std::size_t parts = kind[0] == 'Z' ? 2 : 1;
            // For 4 bytes the shift is 33, leaving 0x7FFFFFFF, so -0.0 counts as zero. A complex
            // item is tested as two such units.
            if (unit && item == unit * parts) set(unit, ~0ULL >> (65 - 8 * unit));  // all bits but the sign
        }
    }
    // The unit is tested first: set runs only after v_ was found to hold a view, so v_ is not
    // dereferenced for an object without a buffer.
    bool usable(std::int64_t n) const { return s_.unit != 0 && v_->shape && v_->shape[0] == n; }
    const Samples& samples() const { return s_; }

  private:
    void set(std::size_t unit, std::uint64_t mask) {
        s_.data = reinterpret_cast<const char*>(v_.data());
        s_.stride = v_.stride();
        s_.len = v_.length();
        s_.itemsize = static_cast<std::size_t>(v_->itemsize);
        s_.unit = unit;
        s_.unit_mask = mask;
    }
    // Holds the exporter's memory, into which s_ points; the samples must not be used after this
    // object is gone.
    Buffer v_;
    Samples s_;
};

// operator.index(o) as an exact int
py::object as_index(py::handle o) { return steal(PyNumber_Long(steal(PyNumber_Index(o.ptr())).ptr())); }

// With release set, split runs without the GIL, so neither it nor the cursor may touch a Python
// object. The guard takes the GIL back on return and on an exception.
std::vector<Segment> scan(NonZero& nz, std::int64_t n, std::int64_t window, bool release) {
    std::int64_t step = split_step(n);
    if (!release) return split(n, window, step, nz);
    ReleaseGil unlocked;
    return split(n, window, step, nz);
}

// The bounds are templates because the shortcut in split_wave passes the length as a Python int,
// while scanned segments carry int64.
template <class Begin, class End>
py::tuple segment(bool data, Begin begin, End end) {
    return py::make_tuple(data ? 1 : 0, py::make_tuple(begin, end));
}

}  // namespace

py::list split_wave(py::handle wave, py::handle window) {
    py::object length = as_index(wave.attr("shape"_n)[py::int_(0)]);
    py::object window_len = as_index(window);
    py::list out;
    // A wave of 10 samples and a window of 20 gives [(1, (0, 10))]. The test for 0 is separate
    // because an empty wave with a negative window would fail the second comparison.
    if (compare(length, 0, Py_EQ) || compare(length, window_len, Py_LE)) {  // the first window is the whole wave
        out.append(segment(true, 0, length));
        return out;
    }
    // A window below one sample would never move the scan on.
    if (compare(window_len, 1, Py_LT))
        raise(PyExc_ValueError, format("continuous_zeros_pts must be at least 1, got {}", window));
    // Sample indices are int64, as numpy's are; the window lies below the length.
    int overflow = 0;
    const std::int64_t n = PyLong_AsLongLongAndOverflow(length.ptr(), &overflow);
    if (overflow) raise(PyExc_ValueError, format("split takes waves of at most 2**63 - 1 samples, got {}", length));
    // Needs no overflow test: the window is at least 1 and below a length that fitted.
    const std::int64_t w = PyLong_AsLongLong(window_len.ptr());
    std::vector<Segment> segments;
    SampleView view(wave);
    if (view.usable(n)) {
        SampleCursor cursor(view.samples());
        segments = scan(cursor, n, w, n >= kReleaseGil);
    } else {
        // Anything else numpy can count: the rows that hold a non-zero element.
        py::object np = py::module_::import("numpy");
        // For a wave of several dimensions a row appears once per non-zero element: [[0, 0], [1,
        // 2], [0, 3]] gives 1, 1, 2. The indices are in ascending order but may repeat.
        py::object nonzero = tesk::call_method(np, "nonzero"_n, wave)[py::int_(0)];
        // The cursor reads the memory as packed int64, which this conversion guarantees whatever
        // index type or stride numpy returned.
        py::object rows = tesk::call_method(np, "ascontiguousarray"_n, nonzero, np.attr("int64"_n));
        Buffer idx(rows);
        IndexCursor cursor(reinterpret_cast<const std::int64_t*>(idx.data()), idx.size() / sizeof(std::int64_t), n);
        segments = scan(cursor, n, w, n >= kReleaseGil);
    }
    for (const Segment& s : segments) out.append(segment(s.data, s.begin, s.end));
    return out;
}

// ---- help ------------------------------------------------------------------------

py::str help_text() {
    static const struct {
        int indent;
        const char* text;
    } lines[] = {
        {8, ":param mode: int"},
        {12, "reg模式,"},
        {16, "0:不运行SRAM, 做菊花链传递信号"},
        {16, "1: 作为主板运行SRAM, 并发出daisy chain信号"},
        {16, "2: 测试模式"},
        {16, "3: 从属模式, 接受daisy chain信号后运行SRAM"},
        {8, ":param numcycles: int"},
        {12, "Jump Table循环的次数"},
        {8, ":param numdelay: 每次Jump Table执行前的delay"},
        {8, ":param sramAdrTrig: int | bytes | str"},
        {12, "触发trig的sram地址"},
        {16, "int: 10进制表示的地址"},
        {16, "bytes: 大端表示的地址存储在bytes中, 如b'\u00f2\u00e1\u00d0'表示地址0xf2e1d0"},
        {16, "str: 大端表示的16进制字符串, 如'f2e1d0'表示地址0xf2e1d0"},
        {8, ":param startdelay: trig信号发出(或接受到trig信号)后开始发出波形的等待时间"},
        {8, ":param channel: int, 通道号, 默认为0通道"},
        {8, ":param keep_mode: int, value in [0,1,2]"},
        {12, "jump table结束, 电平输出值"},
        {16, "0: 播放最后一个点的值；"},
        {16, "1: 保持第一个点的值;"},
        {16, "2: 输出0;"},
        {12, "ATTENTISON: 2023/1/13: 如果sram的点太少，只有十几二十个点，那么keep_mode不为0时会失效！"},
        {8, ":param marker_enable: int, value in [0,1], "},
        {12, "是否开启marker模式, 开启marker模式时, 波形数据的最低一个bit将作为marker输出"},
        {16, "0: 不启用marker, 默认值；"},
        {16, "1: 启用marker;"},
        {8, ":param ping_pong: int, value in [0,1], "},
        {12, "ping-pong模式, 当硬件支持ping-pong模式时, 用于进行ping-pong片选"},
        {16, "0: 输出ping;"},
        {16, "1: 输出pong;"},
    };
    // The text has the shape of an indented docstring: a newline first, and at the end eight
    // spaces without a newline.
    std::string text = "\n";
    for (const auto& l : lines) text += std::string(static_cast<std::size_t>(l.indent), ' ') + l.text + "\n";
    return py::str(text + std::string(8, ' '));
}

}  // namespace tesk::awgdev
