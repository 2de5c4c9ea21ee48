// src.bdac.step_table: the step program of a BDAC board, 3 bytes an instruction.
#include "bdac_py.hpp"
#include "step_table_impl.hpp"
#include "tesk/unpack.hpp"
#include "tesk/module.hpp"

#include <cmath>

using namespace tesk::bdac::binding;

namespace {

// The ints 20 and 0xFFFFF, made once at module init; like the module itself
// they live as long as the process.
PyObject* g_shift = nullptr;
// Also the operand of each full-length DELAY in insert_delay. Built from kMaxDelayCycles, so the
// mask and the longest single wait stay the same number.
PyObject* g_value_mask = nullptr;

// insertOpt as this class defines it.
void insert(py::handle self, py::handle op_code, py::handle op_value) {
    // The opcode sits above the 20-bit value: opcode 13 with value 5 gives 13 << 20 | 5 =
    // 0xD00005. Python integer arithmetic is used, so a value of any size is cut to its low 20
    // bits; -1 becomes 0xFFFFF.
    py::object code_part = steal(PyNumber_Lshift(op_code.ptr(), g_shift));
    py::object value_part = steal(PyNumber_And(op_value.ptr(), g_value_mask));
    py::object word = steal(PyNumber_Or(code_part.ptr(), value_part.ptr()));
    // Encoded before either attribute is touched, so an operand that cannot be encoded leaves the
    // list and the bytes as they were.
    py::object op_bytes = tesk::call(global("ito3bLE"_n), word);
    py::object table = self.attr("opt_table"_n);
    // The entry keeps op_value as given, not masked; only the serialised word is cut to 20 bits.
    py::object entry = steal(PyTuple_Pack(2, op_code.ptr(), op_value.ptr()));
    // Only an exact list takes the direct append. A list subclass or another container gets its
    // own append method called.
    if (PyList_CheckExact(table.ptr())) {
        if (PyList_Append(table.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    } else {
        tesk::call_method(table, "append"_n, entry);
    }
    // Keeps the two attributes in step: entry i of opt_table owns bytes 3*i to 3*i+2, which
    // table_dict relies on.
    self.attr("opt_table_bytes"_n) = steal(PyNumber_Add(py::object(self.attr("opt_table_bytes"_n)).ptr(), op_bytes.ptr()));
}

// self.insertOpt(op_code, op_value), done here when the running class's own
// insertOpt is what self would call.
void insert_through(const Call& c, bool own, py::handle op_code, py::handle op_value) {
    if (own) return insert(c.self(), op_code, op_value);
    tesk::call_method(c.self(), "insertOpt"_n, op_code, op_value);
}

// Asked once per public call; insert_delay reuses the answer for its whole run of instructions.
bool own_insert(const Call& c) { return !c.overridden("insertOpt"_n); }

// The opcode is looked up by name among the constants the module body publishes, and the
// instruction still passes through an overriding insertOpt.
py::object insert_named(const Call& c, tesk::Name opcode, py::handle value) {
    insert_through(c, own_insert(c), global(opcode), value);
    return py::none();
}

py::object init(Call& c) {
    py::object self = c.self();
    self.attr("opt_table"_n) = py::list();
    self.attr("opt_table_bytes"_n) = py::bytes("");
    // The clock period in ns: 1e9 / 25e6 = 40 for the default frequency. A frequency of zero
    // raises ZeroDivisionError here.
    py::object period = steal(PyNumber_TrueDivide(py::float_(1e9).ptr(), c["clock_frequency"].ptr()));
    // Truncated to whole nanoseconds, so 30 MHz is kept as 33, not 33.33, and insert_delay counts
    // cycles against that whole number.
    self.attr("clock"_n) = steal(PyNumber_Long(period.ptr()));
    return py::none();
}

// A wait in nanoseconds, as DELAY instructions of at most 0xFFFFF cycles each.
py::object insert_delay(Call& c) {
    py::object self = c.self(), delay = c["delay"];
    // a negative wait would be masked into a near-maximal one
    if (delay < py::int_(0)) tesk::raise(PyExc_ValueError, "delay must not be negative, got " + tesk::str(delay) + " ns");
    py::object clock = self.attr("clock"_n);
    // At 40 ns a cycle, 100 ns gives 2.5 and becomes 2 cycles, while 140 ns gives 3.5 and becomes
    // 4.
    py::object ratio = steal(PyNumber_TrueDivide(delay.ptr(), clock.ptr()));
    // round(ratio): a float rounds half to even, as float.__round__ does
    py::object cycles = PyFloat_CheckExact(ratio.ptr())
                            ? steal(PyLong_FromDouble(std::nearbyint(PyFloat_AS_DOUBLE(ratio.ptr()))))
                            : steal(PyNumber_Long(tesk::call(tesk::global("round"_n), ratio).ptr()));
    // The wait itself was checked above, so this catches a negative clock, such as one made from a
    // negative clock_frequency, before the count turns unsigned.
    if (cycles < py::int_(0))
        tesk::raise(PyExc_ValueError, tesk::format("a delay of {} ns at {} ns a cycle is a negative cycle count", delay, clock));
    // 100 ms at 40 ns is 2500000 cycles: two full instructions of 1048575 and a rest of 402850.
    bdac::DelaySplit split = bdac::split_delay(bdac::to_count(cycles));
    const bool own = own_insert(c);
    py::object opcode = global("DELAY"_n), full = py::reinterpret_borrow<py::object>(g_value_mask);
    for (std::uint64_t i = 0; i < split.full; ++i) insert_through(c, own, opcode, full);
    // Sent even when the rest is 0, so a zero wait still adds one DELAY, and exactly 1048575
    // cycles add two: a full one and a zero one.
    insert_through(c, own, opcode, py::int_(split.rest));
    return py::none();
}

// The opcode's name, else "通道{}".format(key).
py::object decode_key(py::handle self, py::handle key) {
    // Read through self, so a subclass or an instance can supply its own names. With the default
    // dict, 12 gives OUTPUT and 3 gives 通道3.
    py::object known = self.attr("opt_key_dict"_n);
    int has = PySequence_Contains(known.ptr(), key.ptr());
    // A key that cannot be hashed ends here with its TypeError instead of getting a channel label.
    if (has < 0) throw py::error_already_set();
    if (has) return steal(PyObject_GetItem(known.ptr(), key.ptr()));
    py::object text = steal(PyObject_Format(key.ptr(), ""_n.ptr()));
    return steal(PyUnicode_Concat(py::str("通道").ptr(), text.ptr()));
}

void put(py::dict& row, tesk::Name key, py::handle value) {
    if (PyDict_SetItem(row.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object table_dict(Call& c) {
    py::object self = c.self();
    const bool own_decode = !c.overridden("decode"_n);
    // An existing list is used as it is, without a copy; another iterable is converted to a list.
    py::list entries = py::list(self.attr("opt_table"_n));
    // Must outlive view, which only borrows its pointer. Holding the buffer keeps the bytes in
    // place even if an overriding decode rebinds the attribute.
    tesk::Buffer raw(self.attr("opt_table_bytes"_n));
    bdac::View view(raw.data(), raw.size());
    py::list rows;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto [op_code, op_value] = tesk::unpack<2>(entries[i]);
        py::dict row;
        // Insertion order matters: print_table takes each row's values in this order and sets them
        // under its headers.
        put(row, "index"_n, py::int_(i));
        put(row, "opt_key"_n, own_decode ? decode_key(self, op_code) : tesk::call_method(self, "decode"_n, op_code));
        put(row, "opt_value"_n, op_value);
        // Finds the instruction by position alone. If the bytes are shorter than the list, the
        // text holds fewer digits and no error is raised.
        put(row, "opt_code"_n, py::str(bdac::instruction_code_text(view, i)));
        rows.append(row);
    }
    return rows;
}

py::object print_table(Call& c) {
    py::list rows;
    // Called through self, so an overriding getOptTableDict decides what is printed; its rows need
    // as many values as there are headers below.
    for (py::handle row : tesk::call_method(c.self(), "getOptTableDict"_n))
        rows.append(py::list(tesk::call_method(row, "values"_n)));
    py::list headers;
    for (const char* h : {"Opt entry", "Opt name", "Opt value", "Opt code(bit endian)"}) headers.append(py::str(h));
    py::object table = tesk::call(tesk::global("PrettyTable"_n), headers);
    tesk::call_method(table, "add_rows"_n, rows);
    tesk::call(tesk::global("print"_n), table);
    return py::none();
}

}  // namespace

TESK_MODULE(step_table, m) {
    // release() leaves the reference with the raw pointer, so no destructor drops it. The module
    // body runs once per process, so neither pointer is overwritten.
    g_shift = steal(PyLong_FromLong(20)).release().ptr();
    g_value_mask = steal(PyLong_FromUnsignedLong(bdac::kMaxDelayCycles)).release().ptr();
    tesk::Module mod(m);
    mod.from_import("prettytable", {"PrettyTable"});
    mod.from_import("src.infrastructure.transcoding", {"ito3bLE"});
    // One list feeds both the module constants and the default names, so they agree. Channel
    // opcodes are absent and take decode_key's fallback label.
    const std::pair<const char*, int> opcodes[] = {{"NOP", 0}, {"OUTPUT", 12}, {"DELAY", 13}, {"FINAL", 15}};
    py::dict opcode_names;
    for (const auto& [name, code] : opcodes) {
        mod.attr(name, py::int_(code));
        opcode_names[py::int_(code)] = py::str(name);
    }

    tesk::Class cls("StepTable", py::tuple(),
                    tesk::class_doc({"低速DAC(BDAC)的步进指令表", "",
                                     "每条指令3字节（小端）：高4位为操作码，低20位为数值；",
                                     "操作码1至8为通道电平（通道号从1开始），12为输出使能，13为等待，15为结束"}));
    // A class attribute: instances share this dict, and changing it in place changes the names for
    // all of them.
    cls.attr("opt_key_dict", opcode_names);
    cls.def(Sig("__init__", {"self", {"clock_frequency", py::float_(25e6)}}),
            tesk::method_doc({"初始化指令表", "", ":param clock_frequency: 板卡步进时钟频率，单位Hz"}), init);
    cls.def(Sig("insertOpt", {"self", "op_code", "op_value"}),
            tesk::method_doc({"插入一条指令", "", ":param op_code: 操作码，0至15", ":param op_value: 数值，取低20位"}),
            [](Call& c) {
                insert(c.self(), c["op_code"], c["op_value"]);
                return py::none();
            });
    cls.def(Sig("insertBias", {"self", "ch", "bias"}),
            tesk::method_doc({"插入通道电平指令", "", ":param ch: 通道号，从1开始", ":param bias: 电平码，整数"}),
            [](Call& c) {
                // The channel number is itself the opcode: channel 3 with bias 0x100 makes the
                // word 0x300100.
                insert_through(c, own_insert(c), c["ch"], c["bias"]);
                return py::none();
            });
    cls.def(Sig("insertEnable", {"self", "enable"}),
            tesk::method_doc({"插入输出使能指令", "", ":param enable: 输出使能字段"}),
            [](Call& c) { return insert_named(c, "OUTPUT"_n, c["enable"]); });
    cls.def(Sig("insertDelay", {"self", "delay"}),
            tesk::method_doc({"插入等待指令，超出一条指令的等待拆分为多条", "", ":param delay: 等待时间，单位ns，不可为负"}),
            insert_delay);
    cls.def(Sig("insertFinal", {"self"}), tesk::method_doc({"插入结束指令"}),
            [](Call& c) { return insert_named(c, "FINAL"_n, py::int_(0)); });
    cls.def(Sig("reset", {"self"}), tesk::method_doc({"清空指令表"}), [](Call& c) {
        // Both attributes are replaced together to stay in step. A list fetched earlier keeps its
        // entries, because a new one is bound instead of clearing the old. The clock is kept.
        c.self().attr("opt_table"_n) = py::list();
        c.self().attr("opt_table_bytes"_n) = py::bytes("");
        return py::none();
    });
    cls.def(Sig("getOptTableBytes", {"self"}), tesk::method_doc({"获取指令表的字节内容", "", ":return: bytes"}),
            [](Call& c) { return c.self().attr("opt_table_bytes"_n); });
    cls.def(Sig("getOptTableDict", {"self"}), tesk::method_doc({"以字典列表获取指令表", "", ":return: list[dict]"}),
            table_dict);
    cls.def(Sig("printOptTable", {"self"}), tesk::method_doc({"以表格打印指令表"}), print_table);
    cls.def(Sig("decode", {"self", "opt_key"}),
            tesk::method_doc({"操作码的名称", "", ":param opt_key: 操作码", ":return: 名称"}),
            [](Call& c) { return decode_key(c.self(), c["opt_key"]); });
    cls.create();
}
