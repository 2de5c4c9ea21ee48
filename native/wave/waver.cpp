// src.wave.waver: the abstract base of every waveform object.
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;

namespace {

// The class name is read from the instance, so an object of a subclass records that subclass's
// name, not "Waver". A subclass whose own __init__ doesn't call this one gets neither attribute
// from here. The name is stored as given; its uniqueness is not checked.
py::object init(Call& c) {
    py::object self = c.self();
    self.attr("cls"_n) = self.attr("__class__"_n).attr("__name__"_n);
    self.attr("name"_n) = c["name"];
    return py::none();
}

// Shared body of the three abstract methods: an override that calls up to it gets None, not empty
// data.
py::object nothing(Call&) { return py::none(); }


// Depth-first, pre-order over the live subclass lists: a subclass is tested
// before its own subclasses, and each subclass's own lookup (an override
// included) searches below it. Nothing is cached, so classes made later count.
py::object find_by_name(Call& c) {
    py::object name = c["name"];
    py::object subclasses = tesk::call_method(c.self(), "__subclasses__"_n);
    for (py::handle sub : subclasses) {
        py::object subname = sub.attr("__name__"_n);
        // A case-sensitive substring test, so "Sine" hits "SineWave". A name that is not a string
        // raises TypeError here, but only once there is a subclass to test.
        int hit = PySequence_Contains(subname.ptr(), name.ptr());  // `name in sub.__name__`
        if (hit < 0) throw py::error_already_set();
        if (hit) return py::reinterpret_borrow<py::object>(sub);
        // The nested call tests only classes below `sub`, hence the test of `sub` itself first. A
        // match deep under one subclass wins over a direct match on a later sibling.
        py::object found = tesk::call_method(sub, "getWaverClassbyName"_n, name);
        if (tesk::truthy(found)) return found;
    }
    return py::none();
}

}  // namespace

TESK_MODULE(waver, m) {
    tesk::Module mod(m);
    mod.from_import("abc", {"ABCMeta", "abstractmethod"});

    tesk::Class cls("Waver", py::tuple(),
                    tesk::class_doc({"Abstract waveform: a named source of DAC samples for a number of periods."}),
                    tesk::global("ABCMeta"_n));
    cls.def(Sig("__init__", {"self", "name"}),
            tesk::method_doc({":param name: the wave's alias, unique among the waves of one SRAM image"}), init);
    // The default of 1 is the case periods() answers with the whole wave, without asking getTicks.
    cls.def_abstract(Sig("getContent", {"self", {"cycle", py::int_(1)}}),
                     tesk::method_doc({"The sample bytes of `cycle` periods.", "",
                                       ":param cycle: number of periods, may be fractional", ":return: bytes"}),
                     nothing);
    cls.def_abstract(Sig("getArray", {"self", {"cycle", py::int_(1)}}),
                     tesk::method_doc({"The int16 samples of `cycle` periods.", "",
                                       ":param cycle: number of periods, may be fractional",
                                       ":return: numpy int16 array"}),
                     nothing);
    // For any other accepted cycle, periods() takes this result as the end of a slice over the
    // repeated wave, so it must be an integer.
    cls.def_abstract(Sig("getTicks", {"self", "cycle"}),
                     tesk::method_doc({"The number of samples `cycle` periods hold.", "",
                                       ":param cycle: number of periods, may be fractional", ":return: int"}),
                     nothing);
    cls.def_classmethod(Sig("getWaverClassbyName", {"cls", "name"}),
                        tesk::method_doc({"The first class below this one whose name contains `name`, searched",
                                          "depth-first through the subclass tree; None when there is none.", "",
                                          ":param name: a fragment of a class name"}),
                        find_by_name);
    py::object waver = cls.create();
    // def getTicks(self, cycle) -> int
    py::dict annotations;
    annotations["return"] = tesk::global("int"_n);
    // Going through __dict__ reaches the stored function itself, with no attribute binding; the
    // class must already be created.
    waver.attr("__dict__"_n)["getTicks"].attr("__annotations__"_n) = annotations;
}
