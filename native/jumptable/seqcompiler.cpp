// src.jumptable.seqcompiler: a straight-line jump-table builder over an SRAM image.
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"
#include "tesk/unpack.hpp"

namespace py = pybind11;
using tesk::Call;
using tesk::Param;
using tesk::Sig;

namespace {

// Appends the entry a table factory makes; the cursor moves only once the append has succeeded.
py::object place(py::object self, tesk::Name factory, py::tuple args, bool advance) {
    // The caller builds args from the cursor as it stands. The table is fetched again for the
    // append, so the entry lands in the table that is current after the factory has run.
    py::object table = self.attr("_optTable"_n);
    py::object entry = tesk::call_args(table.attr(factory), {}, args);
    tesk::call_method(self.attr("_optTable"_n), "append"_n, entry);
    if (advance) self.attr("_optAddress"_n) = py::object(self.attr("_optAddress"_n)) + py::int_(1);
    return py::none();
}

// init is called last and through Python, because it reads _sram and a subclass may replace it.
py::object init_(Call& c) {
    py::object self = c.self();
    self.attr("_sram"_n) = c["sram"];
    self.attr("_sramAddressList"_n) = tesk::call_method(self.attr("_sram"_n), "getSramAddressList"_n);
    py::dict kwargs = c.kwargs();
    py::object logger = tesk::get(kwargs, "logger");
    // log_level matters just when no logger was passed; the logger is the second item of the pair.
    if (logger.is_none()) {
        py::object level = tesk::get(kwargs, "log_level", py::str("INFO"));
        logger = tesk::unpack<2>(tesk::get_logger_pair(py::str("SeqCompiler"), level))[1];
    }
    self.attr("logger"_n) = logger;
    tesk::call_method(self, "init"_n);
    return py::none();
}

// Starts a new table and puts the cursor at the image's BaseAddress. A table handed out earlier by
// compile is not emptied, since a new object takes its place.
py::object init(Call& c) {
    py::object self = c.self();
    self.attr("_optTable"_n) = tesk::call(tesk::global("Jumptable"_n));
    self.attr("_optAddress"_n) = self.attr("_sram"_n).attr("BaseAddress"_n);
    return py::none();
}

// Appends nothing: it moves the cursor to item 1 of the wave's address record, and entries added
// next are placed from there.
py::object addWave(Call& c) {
    py::object self = c.self(), name = c["wave_name"];
    tesk::require_exact(name, &PyUnicode_Type, "wave_name");
    self.attr("_optAddress"_n) = self.attr("_sramAddressList"_n)[name][py::int_(1)];
    return py::none();
}

// One row ties an opcode to a builder. With pass_args false, whatever addOpt got after the opcode
// is dropped, as __end takes no arguments.
struct Dispatch {
    tesk::Name opcode;  // constant of `common`
    tesk::Name method;  // the builder, as def_private stores it in the class
    bool pass_args;
};
const Dispatch kDispatch[] = {
    {"OP_IDLE"_n, "_SeqCompiler__idle"_n, true}, {"OP_END"_n, "_SeqCompiler__end"_n, false},
    {"OP_FIBER"_n, "_SeqCompiler__fiber"_n, true}, {"OP_NOP"_n, "_SeqCompiler__nop"_n, true},
    {"OP_TRIG"_n, "_SeqCompiler__trig"_n, true}, {"OP_JUMP"_n, "_SeqCompiler__jump"_n, true},
};

// The rows are tried in table order and the first equal opcode wins. The builder is looked up on
// self, so a replacement on the instance or in a subclass is used.
py::object addOpt(Call& c) {
    py::object self = c.self(), op = c["opCode"];
    for (const Dispatch& d : kDispatch) {
        // read from `common` at every call, one constant at a time
        // (no identity shortcut: an opcode whose __eq__ says no is not matched)
        if (!tesk::equals(op, tesk::global("common"_n).attr(d.opcode))) continue;
        py::object builder = self.attr(d.method);
        if (d.pass_args) tesk::call_args(builder, {}, c.args());
        else tesk::call(builder);
        return py::none();
    }
    // An unknown opcode raises nothing and leaves table and cursor as they were; it shows up in
    // the printout and the warning alone.
    py::object logger = self.attr("logger"_n);
    tesk::call(tesk::global("print"_n), logger);
    tesk::log(logger, "warning", tesk::format("Unknown optcode: {}", op));
    return py::none();
}

// With the cursor at 100 the entry gets n, 100 and 100, and the cursor moves to 101. The exact
// type check keeps out bool, which is a subclass of int.
py::object idle(Call& c) {
    py::object self = c.self(), n = c["n"];
    tesk::require_exact(n, &PyLong_Type, "n");
    py::object k = self.attr("_optAddress"_n);
    return place(self, "idle"_n, py::make_tuple(n, k, k), true);
}

// The cursor stays where it is, so an entry added afterwards would carry the same address.
py::object end(Call& c) {
    py::object self = c.self(), k = self.attr("_optAddress"_n);
    return place(self, "end"_n, py::make_tuple(k, k), false);
}

py::object fiber(Call& c) {
    py::object self = c.self(), index = c["index"], value = c["value"];
    tesk::require_exact(index, &PyLong_Type, "index");
    tesk::require_exact(value, &PyLong_Type, "value");
    py::object k = self.attr("_optAddress"_n);
    return place(self, "fiber"_n, py::make_tuple(index, value, k, k), true);
}

// With the cursor at 101 the entry gets 100 twice, the address an advancing entry just before it
// used, so it takes up no address of its own.
py::object nop(Call& c) {
    py::object self = c.self();
    py::object below = py::object(self.attr("_optAddress"_n)) - py::int_(1);
    return place(self, "nop"_n, py::make_tuple(below, below), false);
}

py::object trig(Call& c) {
    py::object self = c.self(), k = self.attr("_optAddress"_n);
    return place(self, "trig"_n, py::make_tuple(k, k), true);
}

py::object jump(Call& c) {
    py::object self = c.self();
    // The length must be read before place appends: with three entries in the table the jump gets
    // position 3, counted from 0. The target address is passed on unchecked.
    py::object e = tesk::call_method(self.attr("_optTable"_n), "length"_n);  // the jump's own position once appended
    return place(self, "jump"_n, py::make_tuple(e, self.attr("_optAddress"_n), c["to_address"]), true);
}

}  // namespace

TESK_MODULE(seqcompiler, m) {
    tesk::Module mod(m);
    mod.from_import("src.jumptable.jumptable", {"Jumptable"});
    mod.from_import("src.jumptable", {"common"});
    mod.from_import("src.sram.sram", {"Sram"});
    mod.from_import("src.infrastructure.TeskLogHandlers", {"getLogger"});

    tesk::Class cls("SeqCompiler", py::tuple(), "");
    cls.def(Sig("__init__", {"self", "sram"}).starstar(), "", init_);
    cls.def(Sig("init", {"self"}), "", init);
    cls.def(Sig("addWave", {"self", "wave_name"}), "", addWave);
    cls.def(Sig("addOpt", {"self", "opCode"}).star(), "", addOpt);
    // Hands out the live table, not a copy, so later addOpt calls still change what the caller
    // holds until init starts another one.
    cls.def(Sig("compile", {"self"}), "", [](Call& c) -> py::object { return c.self().attr("_optTable"_n); });
    // def_private stores these under _SeqCompiler names, which kDispatch spells out; renaming the
    // class means renaming them there too.
    cls.def_private(Sig("__idle", {"self", {"n", py::int_(0)}}), tesk::method_doc({":param n: idle的延时周期数"}), idle);
    cls.def_private(Sig("__end", {"self"}), "", end);
    cls.def_private(Sig("__fiber", {"self", {"index", py::int_(0)}, {"value", py::int_(0)}}),
                tesk::method_doc({":param index: 光纤通道号", ":param value: 通过该光纤发送的数据"}), fiber);
    cls.def_private(Sig("__nop", {"self"}), "", nop);
    cls.def_private(Sig("__trig", {"self"}), "", trig);
    cls.def_private(Sig("__jump", {"self", "to_address"}),
                tesk::method_doc({"不安全指令(unsafe instruction)", ":param to_address: 跳转到的sram地址"}), jump);
    cls.create();
}
