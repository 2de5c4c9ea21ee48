// src.bdac.step_table: the step program of a BDAC board, 3 bytes an instruction.
#include "bdac_py.hpp"
#include "step_table_impl.hpp"
#include "tesk/unpack.hpp"
#include "tesk/module.hpp"

#include <cmath>

using namespace tesk::bdac::binding;

namespace {

// Names used on every instruction, interned once at module init; like the
// module itself they live as long as the process.
struct Names {
    PyObject *opt_table, *opt_table_bytes, *opt_key_dict, *clock, *insertOpt, *decode, *ito3bLE, *empty;
    PyObject *index, *opt_key, *opt_value, *opt_code, *DELAY;
    PyObject *shift, *value_mask;   // the ints 20 and 0xFFFFF
};
Names names;

PyObject* keep(PyObject* o) {
    if (!o) throw py::error_already_set();
    return o;
}
PyObject* intern(const char* s) { return keep(PyUnicode_InternFromString(s)); }

py::object steal(PyObject* o) { return number_op(o); }
py::object get(py::handle o, PyObject* name) { return steal(PyObject_GetAttr(o.ptr(), name)); }
void set(py::handle o, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(o.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// A name of this module as it is bound now.
py::object module_name(PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(tesk::this_module().ptr()), name);
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return global(PyUnicode_AsUTF8(name));
}

// Does self.<name> find the method the running class defines? Then it may be
// run here directly instead of through a Python call.
bool own_method(const Call& c, PyObject* name) {
    py::handle self = c.self();
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject* found = _PyType_Lookup(type, name);
    if (!found || found != _PyType_Lookup(reinterpret_cast<PyTypeObject*>(c.owner().ptr()), name)) return false;
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    if (!dict || !*dict) return true;
    if (PyDict_GetItemWithError(*dict, name)) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
}

// insertOpt as this class defines it.
void insert(py::handle self, py::handle op_code, py::handle op_value) {
    py::object code_part = steal(PyNumber_Lshift(op_code.ptr(), names.shift));
    py::object value_part = steal(PyNumber_And(op_value.ptr(), names.value_mask));
    py::object word = steal(PyNumber_Or(code_part.ptr(), value_part.ptr()));
    py::object op_bytes = steal(PyObject_CallOneArg(module_name(names.ito3bLE).ptr(), word.ptr()));
    py::object table = get(self, names.opt_table);
    py::object entry = steal(PyTuple_Pack(2, op_code.ptr(), op_value.ptr()));
    if (PyList_CheckExact(table.ptr())) {
        if (PyList_Append(table.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    } else {
        table.attr("append"_n)(entry);
    }
    set(self, names.opt_table_bytes, steal(PyNumber_Add(get(self, names.opt_table_bytes).ptr(), op_bytes.ptr())));
}

// self.insertOpt(op_code, op_value)
void insert_through(const Call& c, bool own, py::handle op_code, py::handle op_value) {
    if (own) return insert(c.self(), op_code, op_value);
    steal(PyObject_CallMethodObjArgs(c.self().ptr(), names.insertOpt, op_code.ptr(), op_value.ptr(), nullptr));
}

py::object insert_named(const Call& c, const char* opcode, py::handle value) {
    insert_through(c, own_method(c, names.insertOpt), global(opcode), value);
    return py::none();
}

py::object init(Call& c) {
    py::object self = c.self();
    set(self, names.opt_table, py::list());
    set(self, names.opt_table_bytes, py::bytes(""));
    py::object period = steal(PyNumber_TrueDivide(py::float_(1e9).ptr(), c["clock_frequency"].ptr()));
    set(self, names.clock, steal(PyNumber_Long(period.ptr())));
    return py::none();
}

// A wait in nanoseconds, as DELAY instructions of at most 0xFFFFF cycles each.
py::object insert_delay(Call& c) {
    py::object self = c.self(), delay = c["delay"];
    // a negative wait would be masked into a near-maximal one
    if (delay < py::int_(0)) tesk::raise(PyExc_ValueError, "delay must not be negative, got " + tesk::str(delay) + " ns");
    py::object clock = get(self, names.clock);
    py::object ratio = steal(PyNumber_TrueDivide(delay.ptr(), clock.ptr()));
    // round(ratio): a float rounds half to even, as float.__round__ does
    py::object cycles = PyFloat_CheckExact(ratio.ptr())
                            ? steal(PyLong_FromDouble(std::nearbyint(PyFloat_AS_DOUBLE(ratio.ptr()))))
                            : steal(PyNumber_Long(global("round"_n)(ratio).ptr()));
    if (cycles < py::int_(0))
        tesk::raise(PyExc_ValueError, tesk::format("a delay of {} ns at {} ns a cycle is a negative cycle count", delay, clock));
    bdac::DelaySplit split = bdac::split_delay(bdac::to_count(cycles));
    const bool own = own_method(c, names.insertOpt);
    py::object opcode = module_name(names.DELAY), full = py::reinterpret_borrow<py::object>(names.value_mask);
    for (std::uint64_t i = 0; i < split.full; ++i) insert_through(c, own, opcode, full);
    insert_through(c, own, opcode, py::int_(split.rest));
    return py::none();
}

// The opcode's name, else "通道{}".format(key).
py::object decode_key(py::handle self, py::handle key) {
    py::object known = get(self, names.opt_key_dict);
    int has = PySequence_Contains(known.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    if (has) return steal(PyObject_GetItem(known.ptr(), key.ptr()));
    py::object text = steal(PyObject_Format(key.ptr(), names.empty));
    return steal(PyUnicode_Concat(py::str("通道").ptr(), text.ptr()));
}

void put(py::dict& row, PyObject* key, py::handle value) {
    if (PyDict_SetItem(row.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

py::object table_dict(Call& c) {
    py::object self = c.self();
    const bool own_decode = own_method(c, names.decode);
    py::list entries = py::list(get(self, names.opt_table));
    tesk::Buffer raw(get(self, names.opt_table_bytes));
    bdac::View view(raw.data(), raw.size());
    py::list rows;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto [op_code, op_value] = tesk::unpack<2>(entries[i]);
        py::dict row;
        put(row, names.index, py::int_(i));
        put(row, names.opt_key,
            own_decode ? decode_key(self, op_code)
                       : steal(PyObject_CallMethodObjArgs(self.ptr(), names.decode, op_code.ptr(), nullptr)));
        put(row, names.opt_value, op_value);
        put(row, names.opt_code, py::str(bdac::instruction_code_text(view, i)));
        rows.append(row);
    }
    return rows;
}

py::object print_table(Call& c) {
    py::list rows;
    for (py::handle row : c.self().attr("getOptTableDict"_n)()) rows.append(py::list(row.attr("values"_n)()));
    py::list headers;
    for (const char* h : {"Opt entry", "Opt name", "Opt value", "Opt code(bit endian)"}) headers.append(py::str(h));
    py::object table = global("PrettyTable"_n)(headers);
    table.attr("add_rows"_n)(rows);
    global("print"_n)(table);
    return py::none();
}

}  // namespace

TESK_MODULE(step_table, m) {
    names = {intern("opt_table"), intern("opt_table_bytes"), intern("opt_key_dict"), intern("clock"),
             intern("insertOpt"), intern("decode"), intern("ito3bLE"), intern(""),
             intern("index"), intern("opt_key"), intern("opt_value"), intern("opt_code"), intern("DELAY"),
             keep(PyLong_FromLong(20)), keep(PyLong_FromUnsignedLong(bdac::kMaxDelayCycles))};
    tesk::Module mod(m);
    mod.from_import("prettytable", {"PrettyTable"});
    mod.from_import("src.infrastructure.transcoding", {"ito3bLE"});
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
                insert_through(c, own_method(c, names.insertOpt), c["ch"], c["bias"]);
                return py::none();
            });
    cls.def(Sig("insertEnable", {"self", "enable"}),
            tesk::method_doc({"插入输出使能指令", "", ":param enable: 输出使能字段"}),
            [](Call& c) { return insert_named(c, "OUTPUT", c["enable"]); });
    cls.def(Sig("insertDelay", {"self", "delay"}),
            tesk::method_doc({"插入等待指令，超出一条指令的等待拆分为多条", "", ":param delay: 等待时间，单位ns，不可为负"}),
            insert_delay);
    cls.def(Sig("insertFinal", {"self"}), tesk::method_doc({"插入结束指令"}),
            [](Call& c) { return insert_named(c, "FINAL", py::int_(0)); });
    cls.def(Sig("reset", {"self"}), tesk::method_doc({"清空指令表"}), [](Call& c) {
        set(c.self(), names.opt_table, py::list());
        set(c.self(), names.opt_table_bytes, py::bytes(""));
        return py::none();
    });
    cls.def(Sig("getOptTableBytes", {"self"}), tesk::method_doc({"获取指令表的字节内容", "", ":return: bytes"}),
            [](Call& c) { return get(c.self(), names.opt_table_bytes); });
    cls.def(Sig("getOptTableDict", {"self"}), tesk::method_doc({"以字典列表获取指令表", "", ":return: list[dict]"}),
            table_dict);
    cls.def(Sig("printOptTable", {"self"}), tesk::method_doc({"以表格打印指令表"}), print_table);
    cls.def(Sig("decode", {"self", "opt_key"}),
            tesk::method_doc({"操作码的名称", "", ":param opt_key: 操作码", ":return: 名称"}),
            [](Call& c) { return decode_key(c.self(), c["opt_key"]); });
    cls.create();
}
