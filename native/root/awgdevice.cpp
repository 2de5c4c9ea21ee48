// src.awgdevice: the user-facing driver of one AWG board.
#include "awgdevice_impl.hpp"
#include "awgdevice_py.hpp"
#include "tesk/unpack.hpp"
#include "tesk/module.hpp"

#include <cmath>

namespace py = pybind11;
namespace ad = tesk::awgdev;
using tesk::equals;
using tesk::steal;
using tesk::Call;
using tesk::Sig;
using tesk::global;
using tesk::truthy;

namespace {

// flash_wave, play and trig count channels from 1, while the handle and the mirror lists count
// from 0. These two helpers convert between them with Python's own arithmetic.
py::object minus_one(py::handle v) { return steal(PyNumber_Subtract(v.ptr(), py::int_(1).ptr())); }
py::object plus_one(py::handle v) { return steal(PyNumber_Add(v.ptr(), py::int_(1).ptr())); }

// ---- start-up and channel state ------------------------------------------------

py::object init(Call& c) {
    // The order matters: the logger has to exist before the handle, which receives it, and the
    // version, rates and channel count come from the handle. The per-channel lists need that
    // count, so they are made last.
    py::object self = c.self(), host = c["host"];
    py::dict options = c.kwargs();
    self.attr("host"_n) = host;
    self.attr("log_level"_n) = tesk::get(options, "log_level", global("ERROR"_n));
    py::object logger = tesk::board_logger(host, self.attr("log_level"_n));
    self.attr("logger"_n) = logger;
    // Replaces a logger the caller may have passed, so driver and handle write to the same one.
    options["logger"] = logger;
    py::object handle = tesk::call_args(global("teskfpga"_n), {host}, {}, options);
    self.attr("handle"_n) = handle;
    self.attr("version"_n) = handle.attr("version"_n);
    const bool v5 = ad::is_v5(self);
    py::object srate = handle.attr("srate"_n);
    // Zero or None from the handle counts as unknown and is replaced by the default of the board
    // generation.
    if (!truthy(srate)) srate = py::float_(v5 ? 6.08e9 : 2e9);
    self.attr("srate"_n) = srate;
    py::object clock = handle.attr("clock"_n);
    // For a v5 board the clock is the duration of 32 samples: 32 / 6.08e9 is about 5.26e-9.
    if (!truthy(clock)) clock = v5 ? steal(PyNumber_TrueDivide(py::int_(32).ptr(), srate.ptr())) : py::float_(4e-9);
    self.attr("clock"_n) = clock;
    py::object n = handle.attr("n_channels"_n);
    if (!truthy(n)) n = py::int_(v5 ? 8 : 4);
    self.attr("n_channels"_n) = n;

    self.attr("max_v"_n) = py::float_(0.408);
    // Multiplying a one-item list puts the same object in every slot. That suits None and numbers,
    // but a mutable value would be shared by all channels.
    auto per_channel = [&](py::object v) {
        py::list one;
        one.append(v);
        return steal(PyNumber_Multiply(one.ptr(), n.ptr()));
    };
    // These lists are the driver's own record of each channel, indexed from 0. read answers from
    // them without asking the board, so a setter has to keep its list up to date.
    self.attr("waves"_n) = per_channel(py::none());
    self.attr("amplitudes"_n) = per_channel(py::float_(0.816));
    self.attr("offsets"_n) = per_channel(py::int_(0));
    self.attr("outputs"_n) = per_channel(py::bool_(true));
    self.attr("keep_mode"_n) = per_channel(py::int_(0));
    self.attr("compiler"_n) = py::none();
    self.attr("TOTAL_CHANNEL"_n) = n;
    py::float_ thrd(1e-6);
    self.attr("continuous_zeros_thrd"_n) = thrd;
    // The shortest run of zeros that split treats as idle, in points: 1e-6 * 2e9 gives 2000, and a
    // rate of 6.08e9 gives 6080.
    self.attr("continuous_zeros_pts"_n) = steal(PyNumber_Long(steal(PyNumber_Multiply(thrd.ptr(), srate.ptr())).ptr()));
    return py::none();
}

// Without try_readback the board is opened and no answer is waited for. Otherwise up to retry
// readbacks are made and the first reply ends the loop; a retry of 0 makes no attempt and so ends
// in the error.
py::object open_board(Call& c) {
    py::object self = c.self(), handle = self.attr("handle"_n);
    tesk::call_method(handle, "open"_n);
    if (!truthy(c["try_readback"])) return py::none();
    py::object reply = py::none();
    for (py::handle attempt : tesk::call(tesk::global("range"_n), c["retry"])) {
        (void)attempt;
        reply = tesk::call_method(handle, "readback"_n);
        if (!reply.is_none()) {
            tesk::log(self.attr("logger"_n), "info", "设备初始化成功，可以连接至设备");
            break;
        }
    }
    if (reply.is_none()) {
        // The board is closed before the error is raised, so a failed open leaves no open handle
        // behind. This goes through close, which also resets the channels.
        tesk::call_method(self, "close"_n);
        tesk::raise(PyExc_ConnectionError, "无法连接至设备, 驱动程序关闭");
    }
    return py::none();
}

py::object close_board(Call& c) {
    py::object self = c.self(), handle = self.attr("handle"_n);
    // The resets go through the handle and therefore have to come before it is closed.
    for (py::handle index : tesk::call(tesk::global("range"_n), self.attr("n_channels"_n)))
        tesk::call_method(handle, "reset"_n, index);
    tesk::call_method(handle, "close"_n);
    return py::none();
}

py::object readback(Call& c) {
    py::object handle = c.self().attr("handle"_n);
    py::object payload = tesk::call_method(handle, "readback"_n);
    // None means the board did not answer; it is returned as it is, since there is nothing to
    // parse.
    if (payload.is_none()) return payload;
    return tesk::call_method(handle.attr("registry"_n), "parseReadBack"_n, payload);
}

// set_amplitude and set_offset: the code goes out first, the mirror follows.
py::object set_level(Call& c, const char* convert, const char* kind, const char* mirror) {
    py::object self = c.self();
    // The conversion runs first, so a value it refuses reaches neither the board nor the mirror.
    // It is looked up on self by name, which lets a subclass supply its own. The mirror keeps the
    // caller's value, not the code.
    py::object code = tesk::call_method(self, convert, c["value"]);
    tesk::call_method(self.attr("handle"_n), "updateParameter"_n, global("parameter"_n).attr(kind), code, c["c_index"]);
    self.attr(mirror)[c["c_index"]] = c["value"];
    return py::none();
}

// value * 32768 truncated and clamped, as int(float(value) * 32768.0) with the clamp.
py::object percent_code(Call& c, long low, long high) {
    // An amplitude of 0.5 gives 16384. An offset of 1.0 scales to 32768 and is clamped to 32767,
    // the highest value of a signed 16-bit number.
    double v = steal(PyNumber_Float(c["value"].ptr())).cast<double>();
    double scaled = v * 32768.0;
    // The scaled value is tested, not the input, because a finite input such as 1e305 becomes
    // infinite when multiplied. The errors are those Python's int() raises.
    if (std::isnan(scaled)) tesk::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(scaled)) tesk::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    return py::int_(ad::full_scale_code(v, low, high));
}

// Compares with Python's operators and returns the bound object itself when v lies outside. NaN
// fails both comparisons and passes through unchanged, to be refused by truncated.
py::object clamp(py::object v, py::handle low, py::handle high) {
    if (v < low) v = py::reinterpret_borrow<py::object>(low);
    if (v > high) v = py::reinterpret_borrow<py::object>(high);
    return v;
}

// Cuts towards zero as Python's int() does, so -0.5 becomes 0 and not -1.
py::object truncated(py::handle v) { return steal(PyNumber_Long(v.ptr())); }

// Full scale is twice max_v, 0.816 by default, so 0.408 gives 32768 * 0.408 / 0.816 = 16384.
// Negative input counts as 0.
py::object amplitude_vpp(Call& c) {
    py::object top = py::int_(2) * c.self().attr("max_v"_n);
    py::object v = clamp(c["value"], py::int_(0), top);
    return truncated(py::int_(32768) * v / top);
}

py::object offset_v(Call& c) {
    py::object max_v = c.self().attr("max_v"_n);
    py::object v = clamp(c["value"], -max_v, max_v);
    return truncated(py::int_(32768) * v / max_v - py::float_(0.5));
}

// A description entry; a null wave type or count leaves that key out.
py::dict entry_of(const char* type, py::handle wave_type, py::handle count) {
    py::dict e;
    e["type"] = type;
    // Only a null handle leaves the key out; a Python None is a real object and would be stored as
    // the value.
    if (wave_type) e["waveType"] = wave_type;
    if (count) e["count"] = count;
    return e;
}

// ---- run ---------------------------------------------------------------------------

// The waveforms of `wave` laid into the image as run lays them.
void add_waves(py::handle sram, py::object wave, py::handle flag) {
    // A single wave that is no SampleWaver is wrapped under the name wave1, the one run's default
    // jump table refers to.
    if (!PyList_Check(wave.ptr())) {
        int is_waver = PyObject_IsInstance(wave.ptr(), global("SampleWaver"_n).ptr());
        if (is_waver < 0) throw py::error_already_set();
        if (!is_waver) wave = ad::sample_waver(wave, "wave1", flag);
        tesk::call_method(sram, "addWave"_n, wave, 1);
        return;
    }
    long k = 0;
    for (py::handle item : wave) {
        // Counts every item, not just the wrapped ones, so names follow list positions: an array,
        // a SampleWaver and another array yield wave1 and wave3 for the arrays.
        ++k;
        // The type is judged by its printed text, so a subclass passes just when its own name
        // contains one of the two words. Other items are printed and left out, and the run goes on
        // without them.
        std::string type = tesk::str(py::type::handle_of(item));
        if (type.find("SampleWaver") != std::string::npos)
            tesk::call_method(sram, "addWave"_n, item, 1);
        else if (type.find("ndarray") != std::string::npos)
            tesk::call_method(sram, "addWave"_n, ad::sample_waver(item, "wave" + std::to_string(k), flag), 1);
        else
            tesk::call(tesk::global("print"_n), "AWGDevice.run: 不支持的波形类型" + type);
    }
}


// Steps 7 to 18 of a run that is no readback: the image, the table and
// then each channel.
py::object run_channels(Call& c, py::handle handle, py::handle jt_settings) {
    py::object self = c.self();
    py::object channels = ad::channel_list(self, c["channel"]);
    py::object flag = c["rfsoc_flag"].is_none() ? ad::rfsoc_flag(self) : c["rfsoc_flag"];
    // Without a wave, 32 zero samples are laid down, so there is still an image to compile and
    // upload.
    py::object wave = c["wave"].is_none() ? tesk::call_method(global("np"_n), "zeros"_n, 32) : c["wave"];
    // A non-empty counters entry is taken out before compiling. jt_settings is the dictionary run
    // made for itself, so the caller's mapping keeps the entry. The borrowed pointer is not used
    // after the deletion.
    if (PyObject* counters = PyDict_GetItemString(jt_settings.ptr(), "counters")) {
        if (truthy(counters) && PyDict_DelItemString(jt_settings.ptr(), "counters") != 0) throw py::error_already_set();
    }
    py::object sram = ad::new_sram(self);
    add_waves(sram, wave, flag);
    // The waves have to be in the image before this point. The last argument makes the new
    // compiler the driver's own, which set_jumptable relies on later.
    ad::Image im = ad::compile_image(self, handle, sram, jt_settings, true);

    py::object ping_pong = c["ping_pong"].is_none() ? py::int_(0) : c["ping_pong"];
    // Omitting amplitude or offset does not keep an earlier setting: the selected channels are set
    // back to 1 and 0.
    py::object amplitude = c["amplitude"].is_none() ? py::int_(1) : c["amplitude"];
    py::object offset = c["offset"].is_none() ? py::int_(0) : c["offset"];
    for (py::handle chn : channels) {
        self.attr("keep_mode"_n)[chn] = c["keep_mode"];
        tesk::call_method(self, "set_amplitude"_n, amplitude, chn);
        tesk::call_method(self, "set_offset"_n, offset, chn);
        // With execute false the amplitude and offset have already been sent and keep_mode
        // recorded; just the upload and the start are left out.
        if (!truthy(c["execute"])) continue;
        // the same content object for every channel
        tesk::call_method(handle, "flushSramContent"_n, tesk::kw("content"_n, im.sram_content),
                          tesk::kw("channel"_n, chn), tesk::kw("ping_pong"_n, ping_pong));
        tesk::call_method(handle, "flushJumpTableContent"_n, im.jt_content, tesk::kw("channel"_n, chn),
                          tesk::kw("ping_pong"_n, ping_pong));
        tesk::call_method(im.compiler, "set_dds"_n, handle.attr("dds_load"_n), tesk::kw("channel"_n, chn));
        // The start instruction comes last in the loop, so a channel's samples, table and dds
        // setting are sent before it is told to run.
        tesk::call_method(handle, "reg"_n, tesk::kw("mode"_n, c["run_mode"]), tesk::kw("channel"_n, chn),
                          tesk::kw("numcycles"_n, c["jt_cycles"]),
                          tesk::kw("keep_mode"_n, self.attr("keep_mode"_n)[chn]),
                          tesk::kw("startdelay"_n, c["startdelay"]));
    }
    return py::none();
}

py::object run(Call& c) {
    // All type checks come before the first call on the handle, so a wrong argument leaves the
    // board untouched. ping_pong alone may also be None here.
    for (const char* name : {"jt_cycles", "run_mode", "wave_cycles"}) ad::require_int(c, name);
    ad::require_int(c, "ping_pong", true);
    for (const char* name : {"keep_mode", "startdelay"}) ad::require_int(c, name);
    // Like Python assert statements, the range checks vanish when assertions are switched off, and
    // the modes are then passed on as given.
    if (tesk::assertions_enabled()) {
        ad::assert_between(c["run_mode"], 0, 3);
        ad::assert_between(c["keep_mode"], 0, 2);
    }
    py::object self = c.self(), handle = self.attr("handle"_n);
    py::object jt_settings;
    if (c["jt_settings"].is_none()) {
        // The default table plays wave1 wave_cycles times. When the caller brings a table,
        // wave_cycles has no effect, as the counts are in that table.
        py::dict settings;
        settings["wave1"] = entry_of("wave", py::str("wave1"), c["wave_cycles"]);
        jt_settings = settings;
    } else {
        jt_settings = tesk::call(tesk::global("dict"_n), c["jt_settings"]);  // the caller's mapping stays as it is
    }
    // loaded now: the pass-through module loads this one when it is loaded
    py::object tp = tesk::call(tesk::import_name("src.infrastructure.transparent", "Transparent"), handle);
    // Both kinds of run go through the same pass-through wrapper. A readback builds no image and
    // changes no channel: it returns the parsed state, or None when the board does not answer.
    return ad::with_passthrough(truthy(c["transparent"]), tp, [&]() -> py::object {
        if (!truthy(c["readback"])) return run_channels(c, handle, jt_settings);
        py::object ret = tesk::call_method(handle, "readback"_n);
        if (!ret.is_none()) ret = tesk::call_method(handle.attr("registry"_n), "parseReadBack"_n, ret);
        return ret;
    });
}

// A run has to come first: until then compiler is None and the compile call fails. Only the jump
// table is sent, so the samples already on the board stay in use and no start instruction follows.
py::object set_jumptable(Call& c) {
    tesk::require_exact(c["jt_settings"], &PyDict_Type, "jt_settings");
    ad::require_int(c, "ping_pong", true);
    py::object self = c.self(), handle = self.attr("handle"_n);
    py::object ping_pong = c["ping_pong"].is_none() ? py::int_(0) : c["ping_pong"];
    for (py::handle chn : ad::channel_list(self, c["channel"])) {
        // Compiled again for each channel, so every upload gets a table of its own.
        py::object table = tesk::call_method(self.attr("compiler"_n), "compile"_n, c["jt_settings"]);
        tesk::call_method(handle, "flushJumpTableContent"_n, tesk::call_method(table, "getJumptableContent"_n),
                          tesk::kw("channel"_n, chn), tesk::kw("ping_pong"_n, ping_pong));
    }
    return py::none();
}

// ---- compressed upload ---------------------------------------------------------------

py::object set_waver_compressed(Call& c) {
    for (const char* name : {"channel", "run_mode", "startdelay", "jt_cycles"}) ad::require_int(c, name);
    py::object self = c.self(), wave = c["wave"], channel = c["channel"];
    py::object top = tesk::call_method(wave, "max"_n), bottom = tesk::call_method(wave, "min"_n);
    // Equal extremes of zero mean the wave holds nothing but zeros and has no data segment to
    // upload. It is replaced by 320 zeros through set_waver, and run_mode, startdelay and
    // jt_cycles play no part on that path.
    if (equals(top, bottom) && equals(bottom, py::int_(0)))
        return tesk::call_method(self, "set_waver"_n, tesk::call_method(global("np"_n), "zeros"_n, 320), channel);

    py::object segments = tesk::call_method(self, "split"_n, wave);
    py::object flag = ad::rfsoc_flag(self);
    py::object sram = ad::new_sram(self);
    py::dict description;
    const Py_ssize_t count = py::len(segments);
    Py_ssize_t k = 0;
    for (py::handle seg : segments) {
        // The number runs over data and idle segments alike, so a data, idle, data sequence is
        // named wave1, blank2, wave3.
        ++k;
        auto [kind, span] = tesk::unpack<2>(seg);
        auto [begin, end] = tesk::unpack<2>(span);
        if (equals(kind, py::int_(1))) {
            py::str name("wave" + std::to_string(k));
            py::object part = wave[steal(PySlice_New(begin.ptr(), end.ptr(), nullptr))];  // a view, not a copy
            tesk::call_method(sram, "addWave"_n, ad::sample_waver(part, name, flag), 1);
            description[name] = entry_of("wave", name, py::int_(1));
        } else if (equals(kind, py::int_(0))) {
            // Whole blocks of 32 points, counted from one point less than the gap: 3200 zeros give
            // 3199 // 32 = 99, and 3201 give 100.
            py::object idle = steal(PyNumber_FloorDivide((end - begin - py::int_(1)).ptr(), py::int_(32).ptr()));
            // Zeros at the very end get no entry, since no data follows them that would have to
            // wait.
            if (k != count) description[py::str("blank" + std::to_string(k))] = entry_of("idle", py::handle(), idle);
        }
    }
    py::object handle = self.attr("handle"_n);
    ad::Image im = ad::compile_image(self, handle, sram, description, false);  // the driver's compiler stays
    tesk::call_method(handle, "flushSramContent"_n, tesk::kw("content"_n, im.sram_content),
                      tesk::kw("channel"_n, channel));
    tesk::call_method(handle, "flushJumpTableContent"_n, im.jt_content, tesk::kw("channel"_n, channel));
    // keep_mode is not a parameter of this method; it comes from the mirror that set_keep_mode or
    // an earlier run filled.
    tesk::call_method(handle, "reg"_n, tesk::kw("mode"_n, c["run_mode"]), tesk::kw("channel"_n, channel),
                      tesk::kw("keep_mode"_n, self.attr("keep_mode"_n)[channel]),
                      tesk::kw("startdelay"_n, c["startdelay"]), tesk::kw("numcycles"_n, c["jt_cycles"]));
    return py::none();
}

// ---- burning, playing, envelopes, filters ------------------------------------------------

py::object flash_wave(Call& c) {
    // channel counts from 1 and is kept in that form for the log and for play; c_index is the same
    // channel counted from 0, for the lists and the handle.
    py::object self = c.self(), channel = c["channel"], mode = c["mode"];
    py::object c_index = minus_one(channel);
    py::object wave = self.attr("waves"_n)[c_index];
    py::object logger = self.attr("logger"_n);
    // A channel without a wave is a warning and no error, which lets flash_all go over all
    // channels when just some have been set.
    if (wave.is_none()) {
        tesk::log(logger, "warning", tesk::format("[{}]-通道[{}]：尚未设置波形，无法烧写", self.attr("host"_n), channel));
        return py::none();
    }
    py::object sram = ad::new_sram(self);
    // This image exists so that the compiler can find the wave's addresses; the samples uploaded
    // below come from the wave itself.
    tesk::call_method(sram, "addWave"_n, wave, 1);
    py::object handle = self.attr("handle"_n);
    tesk::call_method(handle, "flushSramContent"_n, tesk::kw("content"_n, tesk::call_method(wave, "getContent"_n)),
                      tesk::kw("channel"_n, c_index));
    py::dict description;
    description["wave1"] = entry_of("wave", wave.attr("name"_n), py::handle());  // a burn's entry has no count
    // A compiler of its own, so the one set_jumptable uses is not replaced by a burn.
    py::object table = tesk::call_method(tesk::call(tesk::global("Compiler"_n), sram), "compile"_n, description);
    tesk::call_method(handle, "set_firstwave"_n, table.attr("_firstwave_index"_n));
    tesk::call_method(handle, "flushJumpTableContent"_n, tesk::call_method(table, "getJumptableContent"_n),
                      tesk::kw("channel"_n, c_index));
    // Mode 1 plays the wave once, mode 2 passes 0 cycles, which loops it. With another mode the
    // data is already on the board but nothing is started.
    if (equals(mode, py::int_(1)) || equals(mode, py::int_(2))) {
        py::int_ cycles(equals(mode, py::int_(1)) ? 1 : 0);
        tesk::call_method(self, "play"_n, channel, tesk::kw("cycles"_n, cycles),
                          tesk::kw("keep_mode"_n, self.attr("keep_mode"_n)[c_index]));
    } else {
        tesk::log(logger, "warning", "无法识别的波形发送模式，跳过设置reg指令过程");
    }
    return py::none();
}

py::object flash_all(Call& c) {
    py::object self = c.self();
    // Channels count from 1 here and range leaves out its end, hence the extra one: four channels
    // give 1, 2, 3, 4.
    for (py::handle i : tesk::call(tesk::global("range"_n), 1, plus_one(self.attr("n_channels"_n))))
        tesk::call_method(self, "flash_wave"_n, i, c["mode"]);
    return py::none();
}

// play and trig: one register instruction, keywords in this order.
py::object register_instruction(Call& c, int mode) {
    // keep_mode is taken from the call and not from the mirror, so a plain play or trig uses 0.
    // flash_wave passes the mirror's value itself.
    tesk::call_method(c.self().attr("handle"_n), "reg"_n, tesk::kw("mode"_n, mode),
                      tesk::kw("numcycles"_n, c["cycles"]), tesk::kw("numdelay"_n, c["cycle_delay"]),
                      tesk::kw("sramAdrTrig"_n, c["trig_adr"]), tesk::kw("startdelay"_n, c["start_delay"]),
                      tesk::kw("channel"_n, minus_one(c["ch"])), tesk::kw("keep_mode"_n, c["keep_mode"]));
    return py::none();
}

py::object set_envelope(Call& c) {
    py::object self = c.self(), np = global("np"_n), duration = c["duration"];
    py::object srate = self.attr("srate"_n);
    // The number of samples is cut to a whole number: 2e9 * 1e-6 gives 2000. Leaving out the end
    // point keeps their spacing at 1 / srate when the product is whole. An envelope array must
    // match this count or broadcast to it.
    py::object num = steal(PyNumber_Long((srate * duration).ptr()));
    py::object t = tesk::call_method(np, "linspace"_n, 0, duration, num, tesk::kw("endpoint"_n, false));
    py::object carrier = tesk::call_method(np, "sin"_n, py::int_(2) * np.attr("pi"_n) * c["freq"] * t + c["phase"]);
    ad::call_run(self, c.args(), c["envelope"] * carrier, c.kwargs());
    return py::none();
}

py::object waveform(Call& c) {
    tesk::require_exact(c["waveform"], &PyUnicode_Type, "waveform");
    tesk::require_exact(c["key"], &PyUnicode_Type, "key");
    // the program runs in this module's own namespace, and its names stay there
    py::dict namespace_ = py::reinterpret_borrow<py::dict>(PyModule_GetDict(tesk::this_module().ptr()));
    tesk::call(tesk::global("exec"_n), c["waveform"], namespace_);
    // The result is borrowed, and null can mean a missing key or an error, which PyErr_Occurred
    // tells apart. A missing key runs with None, that is with run's 32 zeros; a name left by an
    // earlier program is found as well.
    PyObject* wave = PyDict_GetItemWithError(namespace_.ptr(), c["key"].ptr());
    if (!wave && PyErr_Occurred()) throw py::error_already_set();
    ad::call_run(c.self(), c.args(), wave ? py::handle(wave) : py::handle(Py_None), c.kwargs());
    return py::none();
}

// Sections are numbered from 1 in the order given, and an empty value loads nothing. A section
// ((1, 0.5), (1, -0.9)) sends b0 = 1, b1 = 0.5 and a1 = 0.9: the sign of a1 is turned and a0 is
// not read.
py::object set_iir(Call& c) {
    py::object handle = c.self().attr("handle"_n);
    py::object filter_num = py::int_(1);
    for (py::handle s : c["value"]) {
        py::object num = s[py::int_(0)], den = s[py::int_(1)];
        py::object b0 = num[py::int_(0)], b1 = num[py::int_(1)];
        py::object a1 = steal(PyNumber_Multiply(den[py::int_(1)].ptr(), py::int_(-1).ptr()));
        tesk::call_method(handle, "iir_filter_coe_load"_n, tesk::kw("channel"_n, c["c_index"]),
                          tesk::kw("filter_num"_n, filter_num), tesk::kw("coe_b0"_n, b0), tesk::kw("coe_b1"_n, b1),
                          tesk::kw("coe_a1"_n, a1));
        filter_num = plus_one(filter_num);
    }
    return py::none();
}

// ---- channel interface ----------------------------------------------------------------------

// The setter or mirror a name stands for, in the order names are compared.
struct Property {
    tesk::Name name, setter;
    const char* mirror;  // null: not a read name
};
// Waveform has to stay the first row, because read_name recognises it by its address in this
// table. IIR has no mirror, so it can be written but reads as None.
constexpr Property kProperties[] = {
    {"Waveform"_n, "set_waver"_n, "waves"},
    {"Amplitude"_n, "set_amplitude"_n, "amplitudes"},
    {"Offset"_n, "set_offset"_n, "offsets"},
    {"Output"_n, "set_output"_n, "outputs"},
    {"IIR"_n, "set_iir"_n, nullptr},
};

const Property* lookup(py::handle name) {
    for (const Property& p : kProperties)
        if (equals(name, p.name)) return &p;
    return nullptr;
}

// Without ch the first channel is meant, index 0.
py::object channel_index(const Call& c) { return minus_one(tesk::get(c.kwargs(), "ch"_n, py::int_(1))); }

// The channel is worked out before the name is looked at, so a ch that is no number fails even for
// an unknown name. An unknown name by itself is ignored.
py::object write_name(Call& c) {
    py::object index = channel_index(c);
    if (const Property* p = lookup(c["name"])) tesk::call_method(c.self(), p->setter, c["value"], index);
    return py::none();
}

py::object read_name(Call& c) {
    py::object index = channel_index(c);
    const Property* p = lookup(c["name"]);
    if (!p || !p->mirror) return py::none();
    py::object value = c.self().attr(tesk::Name(p->mirror))[index];
    // The waves mirror holds wave objects, so the samples are taken out of them; the other mirrors
    // hold the values as they were set.
    return p == &kProperties[0] ? tesk::call_method(value, "getWave"_n) : value;
}

// The first wave of a channel creates its SampleWaver; later ones are put into that same object.
// flash_wave then runs in its default mode 2, so the new wave is uploaded and starts looping at
// once.
py::object set_waver(Call& c) {
    ad::require_int(c, "c_index");
    py::object self = c.self(), c_index = c["c_index"];
    py::object waves = self.attr("waves"_n);
    py::object current = waves[c_index];
    if (current.is_none())
        waves[c_index] = tesk::call(tesk::global("SampleWaver"_n), c["wave"],
                                    tesk::kw("rfsoc_flag"_n, ad::rfsoc_flag(self)));
    else
        tesk::call_method(current, "setWave"_n, c["wave"]);
    tesk::call_method(self, "flash_wave"_n, plus_one(c_index));
    return py::none();
}

py::object set_output(Call& c) {
    py::object self = c.self(), value = c["value"], c_index = c["c_index"];
    // A value equal to the mirror sends nothing. As the mirror starts out true, switching on a
    // channel that was never switched off has no effect.
    if (equals(value, self.attr("outputs"_n)[c_index])) return py::none();
    if (truthy(value))
        tesk::call_method(self, "play"_n, tesk::kw("ch"_n, plus_one(c_index)), tesk::kw("cycles"_n, 0));
    else
        tesk::call_method(self.attr("handle"_n), "reg"_n, tesk::kw("mode"_n, 0), tesk::kw("channel"_n, c_index));
    // Recorded after the instruction went out, so a failed call leaves the old state and can be
    // repeated.
    self.attr("outputs"_n)[c_index] = value;
    return py::none();
}

}  // namespace

TESK_MODULE(awgdevice, m) {
    tesk::Module mod(m, tesk::module_doc({"AWG板卡驱动"}));
    // The imported names land in the module's namespace, where the lookups through global find
    // them and where programs given to waveform can use them, np for instance.
    mod.import_as("numpy", "np");
    mod.from_import("src.wave", {"SampleWaver"});
    mod.from_import("src.sram", {"Sram"});
    mod.from_import("src.jumptable", {"Compiler"});
    mod.from_import("src.awg.teskfpga", {"teskfpga"});
    mod.from_import("src.awg", {"parameter"});
    mod.from_import("src.infrastructure.TeskLogHandlers", {"getLogger"});
    mod.from_import("logging", {"INFO", "WARNING", "ERROR"});
    // program texts of waveform() run in this namespace, as in a Python module's
    mod.attr("__builtins__", py::reinterpret_borrow<py::object>(PyEval_GetBuiltins()));

    using tesk::method_doc;
    const py::int_ zero(0), one(1);
    const py::none none;
    tesk::Class cls("AWGDevice", py::tuple(), tesk::class_doc({"AWG板卡驱动，一个对象对应一块板卡"}));
    cls.attr("MAX_AMP", py::int_(690));
    cls.attr("SRATE", py::float_(2e9));
    cls.def(Sig("__init__", {"self", "host"}).starstar(),
            method_doc({"初始化AWG驱动", "", ":param host: 板卡名", ":param kwargs: timeout: 接收超时; log_level: 日志级别"}),
            init);
    cls.def(Sig("open", {"self", {"try_readback", py::bool_(true)}, {"retry", py::int_(3)}}),
            method_doc({"打开设备，并以回读确认设备可以连接", "", ":param try_readback: 是否回读", ":param retry: 回读次数"}),
            open_board);
    cls.def(Sig("close", {"self"}), method_doc({"复位所有通道并关闭设备"}), close_board);
    cls.def(Sig("readback", {"self"}), method_doc({"回读板卡状态", "", ":return: 回读内容的字典, 无应答时为None"}), readback);
    cls.def(Sig("set_amplitude", {"self", "value", "c_index"}),
            method_doc({"设置通道幅度", "", ":param value: 满幅的比例, [0, 1]", ":param c_index: 通道号, 从0开始"}),
            [](Call& c) { return set_level(c, "amplitudePercent2DoubleBytes", "AMPLITUDE", "amplitudes"); });
    cls.def(Sig("set_offset", {"self", "value", "c_index"}),
            method_doc({"设置通道偏置", "", ":param value: 满幅的比例, [-1, 1]", ":param c_index: 通道号, 从0开始"}),
            [](Call& c) { return set_level(c, "offsetPercent2DoubleBytes", "OFFSET", "offsets"); });
    cls.def(Sig("set_keep_mode", {"self", "keep_mode", "c_index"}),
            method_doc({"设置通道jump table结束后的电平保持模式", "", ":param keep_mode: 0, 1, 2", ":param c_index: 通道号, 从0开始"}),
            [](Call& c) {
                // Only the mirror changes and nothing is sent. The value takes effect with the
                // next flash_wave or compressed upload, while run overwrites it with its own
                // argument.
                c.self().attr("keep_mode"_n)[c["c_index"]] = c["keep_mode"];
                return py::none();
            });
    cls.def(Sig("amplitudePercent2DoubleBytes", {"self", "value"}), method_doc({"幅度比例转换为16位码值, [0, 32768]"}),
            [](Call& c) { return percent_code(c, 0, 32768); });
    cls.def(Sig("offsetPercent2DoubleBytes", {"self", "value"}), method_doc({"偏置比例转换为16位码值, [-32768, 32767]"}),
            [](Call& c) { return percent_code(c, -32768, 32767); });
    cls.def(Sig("amplitudeVppToInt", {"self", "value"}), method_doc({"已弃用: 峰峰值电压转换为幅度码值"}), amplitude_vpp);
    cls.def(Sig("offsetVToInt", {"self", "value"}), method_doc({"已弃用: 电压转换为偏置码值"}), offset_v);
    // Surplus arguments are accepted and not read, so a mistyped keyword raises no error and the
    // default applies. set_envelope and waveform hand their own surplus arguments on to this
    // method.
    cls.def(Sig("run", {"self", {"wave", none}, {"execute", py::bool_(true)}, {"jt_settings", none}, {"channel", none},
                        {"amplitude", none}, {"offset", none}, {"rfsoc_flag", none}, {"jt_cycles", zero},
                        {"run_mode", py::int_(3)}, {"wave_cycles", one}, {"ping_pong", none}, {"keep_mode", zero},
                        {"transparent", py::bool_(false)}, {"startdelay", zero}, {"readback", py::bool_(false)}})
                .star()
                .starstar(),
            method_doc({"将波形写入SRAM, 编译jump table, 设置幅度偏置并按运行模式启动各通道", "",
                        ":param wave: None | 采样数组 | SampleWaver | 二者的列表", ":param execute: 是否下发波形、jump table与reg指令",
                        ":param jt_settings: jump table描述", ":param channel: None(全部) | 通道号 | 通道号序列, 从0开始",
                        ":param transparent: 是否以透传模式运行", ":param readback: 仅回读板卡状态"}),
            run);
    cls.def(Sig("set_jumptable", {"self", "jt_settings", {"channel", none}, {"ping_pong", none}}),
            method_doc({"以上次run的编译器编译jump table并下发"}), set_jumptable);
    cls.def(Sig("split", {"self", "wave"}), method_doc({"按连续零值将波形切分为数据段与空闲段", "", ":return: [(flag, (begin, end)), ...]"}),
            [](Call& c) { return ad::split_wave(c["wave"], c.self().attr("continuous_zeros_pts"_n)); });
    cls.def(Sig("set_waver_compressed", {"self", "wave", {"channel", zero}, {"run_mode", py::int_(3)}, {"startdelay", zero},
                                         {"jt_cycles", zero}}),
            method_doc({"压缩下发稀疏波形: 连续零值以idle代替"}), set_waver_compressed);
    cls.def(Sig("flash_wave", {"self", "channel", {"mode", py::int_(2)}}),
            method_doc({"烧写通道波形", "", ":param channel: 通道号, 从1开始", ":param mode: 1: 播放一次; 2: 循环播放"}),
            flash_wave);
    cls.def(Sig("flash_all", {"self", {"mode", py::int_(2)}}), method_doc({"烧写所有通道的波形"}), flash_all);
    cls.def(Sig("play", {"self", "ch", {"trig_adr", none}, {"start_delay", zero}, {"cycles", one}, {"cycle_delay", zero},
                         {"keep_mode", zero}}),
            method_doc({"以从属模式播放通道SRAM", "", ":param ch: 通道号, 从1开始"}),
            [](Call& c) { return register_instruction(c, 3); });
    cls.def(Sig("trig", {"self", {"ch", one}, {"trig_adr", none}, {"start_delay", zero}, {"cycles", one}, {"cycle_delay", zero},
                         {"keep_mode", zero}}),
            method_doc({"以主板模式运行SRAM并发出触发", "", ":param ch: 通道号, 从1开始"}),
            [](Call& c) { return register_instruction(c, 1); });
    cls.def(Sig("set_envelope", {"self", "envelope", "duration", {"phase", zero}, {"freq", py::float_(1e9)}}).star().starstar(),
            method_doc({"包络乘以正弦载波后运行"}), set_envelope);
    cls.def(Sig("waveform", {"self", "waveform", {"key", py::str("wave")}}).star().starstar(),
            method_doc({"执行波形程序文本, 取名为key的波形运行"}), waveform);
    cls.def(Sig("set_fir", {"self", "value", "c_index"}), method_doc({"加载FIR滤波器系数"}), [](Call& c) {
        tesk::call_method(c.self().attr("handle"_n), "fir_filter_coe_load"_n, tesk::kw("channel"_n, c["c_index"]),
                          tesk::kw("coe_array"_n, c["value"]));
        return py::none();
    });
    cls.def(Sig("set_iir", {"self", "value", "c_index"}), method_doc({"加载IIR滤波器系数, 每节((b0, b1), (a0, a1))"}), set_iir);
    // The text is built once at load time; the lambda holds its own reference and returns the same
    // string at each call.
    py::str help = ad::help_text();
    cls.def(Sig("help", {"self"}), "", [help](Call&) { return help; });
    cls.def(Sig("write", {"self", "name", "value"}).starstar("kw"), method_doc({"按名称设置通道属性, ch从1开始"}), write_name);
    cls.def(Sig("read", {"self", "name"}).starstar("kw"), method_doc({"按名称读取通道属性, ch从1开始"}), read_name);
    cls.def(Sig("set_waver", {"self", "wave", "c_index"}), method_doc({"设置通道波形并烧写"}), set_waver);
    cls.def(Sig("set_output", {"self", "value", "c_index"}), method_doc({"打开或关闭通道输出"}), set_output);
    cls.create();
}
