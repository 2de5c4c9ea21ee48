// src.bdac.step_table: the step program of a BDAC board, 3 bytes an instruction.
#include "bdac_py.hpp"
#include "step_table_impl.hpp"
#include "tesk/unpack.hpp"

using namespace tesk::bdac::binding;

namespace {

py::object init(Call& c) {
    py::object self = c.self();
    self.attr("opt_table") = py::list();
    self.attr("opt_table_bytes") = py::bytes("");
    py::object period = number_op(PyNumber_TrueDivide(py::float_(1e9).ptr(), c["clock_frequency"].ptr()));
    self.attr("clock") = number_op(PyNumber_Long(period.ptr()));
    return py::none();
}

py::object insert_opt(Call& c) {
    py::object self = c.self(), op_code = c["op_code"], op_value = c["op_value"];
    py::object code_part = number_op(PyNumber_Lshift(op_code.ptr(), py::int_(20).ptr()));
    py::object value_part = number_op(PyNumber_And(op_value.ptr(), py::int_(bdac::kMaxDelayCycles).ptr()));
    py::object word = number_op(PyNumber_Or(code_part.ptr(), value_part.ptr()));
    py::object op_bytes = global("ito3bLE")(word);
    self.attr("opt_table").attr("append")(py::make_tuple(op_code, op_value));
    self.attr("opt_table_bytes") = number_op(PyNumber_Add(self.attr("opt_table_bytes").ptr(), op_bytes.ptr()));
    return py::none();
}

// A wait in nanoseconds, as DELAY instructions of at most 0xFFFFF cycles each.
py::object insert_delay(Call& c) {
    py::object self = c.self(), delay = c["delay"];
    // a negative wait would be masked into a near-maximal one
    if (delay < py::int_(0)) tesk::raise(PyExc_ValueError, "delay must not be negative, got " + tesk::str(delay) + " ns");
    py::object ratio = number_op(PyNumber_TrueDivide(delay.ptr(), self.attr("clock").ptr()));
    py::object cycles = number_op(PyNumber_Long(global("round")(ratio).ptr()));
    if (cycles < py::int_(0))
        tesk::raise(PyExc_ValueError, tesk::format("a delay of {} ns at {} ns a cycle is a negative cycle count", delay,
                                                   self.attr("clock")));
    bdac::DelaySplit split = bdac::split_delay(bdac::to_count(cycles));
    py::object insert = self.attr("insertOpt");
    for (std::uint64_t i = 0; i < split.full; ++i) insert(global("DELAY"), py::int_(bdac::kMaxDelayCycles));
    insert(global("DELAY"), py::int_(split.rest));
    return py::none();
}

py::object decode(Call& c) {
    py::object key = c["opt_key"], names = c.self().attr("opt_key_dict");
    if (names.contains(key)) return names[key];
    return py::str("通道{}").attr("format")(key);
}

py::object table_dict(Call& c) {
    py::object self = c.self();
    py::list entries = py::list(self.attr("opt_table"));
    py::object table_bytes = self.attr("opt_table_bytes");
    tesk::Buffer raw(table_bytes);
    bdac::View view(raw.data(), raw.size());
    py::list rows;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto [op_code, op_value] = tesk::unpack<2>(entries[i]);
        py::dict row;
        row["index"] = py::int_(i);
        row["opt_key"] = self.attr("decode")(op_code);
        row["opt_value"] = op_value;
        row["opt_code"] = py::str(bdac::instruction_code_text(view, i));
        rows.append(row);
    }
    return rows;
}

py::object print_table(Call& c) {
    py::list rows;
    for (py::handle row : c.self().attr("getOptTableDict")()) rows.append(py::list(row.attr("values")()));
    py::list headers;
    for (const char* h : {"Opt entry", "Opt name", "Opt value", "Opt code(bit endian)"}) headers.append(py::str(h));
    py::object table = global("PrettyTable")(headers);
    table.attr("add_rows")(rows);
    global("print")(table);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(step_table, m) {
    tesk::Module mod(m);
    mod.from_import("prettytable", {"PrettyTable"});
    mod.from_import("src.infrastructure.transcoding", {"ito3bLE"});
    const std::pair<const char*, int> opcodes[] = {{"NOP", 0}, {"OUTPUT", 12}, {"DELAY", 13}, {"FINAL", 15}};
    py::dict names;
    for (const auto& [name, code] : opcodes) {
        mod.attr(name, py::int_(code));
        names[py::int_(code)] = py::str(name);
    }

    tesk::Class cls("StepTable", py::tuple(),
                    tesk::class_doc({"低速DAC(BDAC)的步进指令表", "",
                                     "每条指令3字节（小端）：高4位为操作码，低20位为数值；",
                                     "操作码1至8为通道电平（通道号从1开始），12为输出使能，13为等待，15为结束"}));
    cls.attr("opt_key_dict", names);
    cls.def(Sig("__init__", {"self", {"clock_frequency", py::float_(25e6)}}),
            tesk::method_doc({"初始化指令表", "", ":param clock_frequency: 板卡步进时钟频率，单位Hz"}), init);
    cls.def(Sig("insertOpt", {"self", "op_code", "op_value"}),
            tesk::method_doc({"插入一条指令", "", ":param op_code: 操作码，0至15", ":param op_value: 数值，取低20位"}),
            insert_opt);
    cls.def(Sig("insertBias", {"self", "ch", "bias"}),
            tesk::method_doc({"插入通道电平指令", "", ":param ch: 通道号，从1开始", ":param bias: 电平码，整数"}),
            [](Call& c) { return c.self().attr("insertOpt")(c["ch"], c["bias"]); });
    cls.def(Sig("insertEnable", {"self", "enable"}),
            tesk::method_doc({"插入输出使能指令", "", ":param enable: 输出使能字段"}),
            [](Call& c) { return c.self().attr("insertOpt")(global("OUTPUT"), c["enable"]); });
    cls.def(Sig("insertDelay", {"self", "delay"}),
            tesk::method_doc({"插入等待指令，超出一条指令的等待拆分为多条", "", ":param delay: 等待时间，单位ns，不可为负"}),
            insert_delay);
    cls.def(Sig("insertFinal", {"self"}), tesk::method_doc({"插入结束指令"}),
            [](Call& c) { return c.self().attr("insertOpt")(global("FINAL"), py::int_(0)); });
    cls.def(Sig("reset", {"self"}), tesk::method_doc({"清空指令表"}), [](Call& c) {
        c.self().attr("opt_table") = py::list();
        c.self().attr("opt_table_bytes") = py::bytes("");
        return py::none();
    });
    cls.def(Sig("getOptTableBytes", {"self"}), tesk::method_doc({"获取指令表的字节内容", "", ":return: bytes"}),
            [](Call& c) { return c.self().attr("opt_table_bytes"); });
    cls.def(Sig("getOptTableDict", {"self"}), tesk::method_doc({"以字典列表获取指令表", "", ":return: list[dict]"}),
            table_dict);
    cls.def(Sig("printOptTable", {"self"}), tesk::method_doc({"以表格打印指令表"}), print_table);
    cls.def(Sig("decode", {"self", "opt_key"}),
            tesk::method_doc({"操作码的名称", "", ":param opt_key: 操作码", ":return: 名称"}), decode);
    cls.create();
}
