// src.sram.checksum: the MD5 digest of a file's whole content.
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;

namespace {

py::object checksum(Call& c) {
    py::object f = tesk::global("open"_n)(c["filename"], "rb");
    py::object content;
    try {
        content = f.attr("read"_n)();
    } catch (...) {
        f.attr("close"_n)();  // closed also when the read fails; the read's error is the one that counts
        throw;
    }
    f.attr("close"_n)();
    return tesk::global("hashlib"_n).attr("md5"_n)(content).attr("hexdigest"_n)();
}

}  // namespace

TESK_MODULE(checksum, m) {
    tesk::Module mod(m);
    mod.import_as("hashlib", "hashlib");
    mod.def(Sig("checksum", {"filename"}), "", checksum);
}
