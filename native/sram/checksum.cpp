// src.sram.checksum: the MD5 digest of a file's whole content.
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;

namespace {

py::object checksum(Call& c) {
    py::object f = tesk::global("open")(c["filename"], "rb");
    py::object content;
    try {
        content = f.attr("read")();
    } catch (...) {
        f.attr("close")();  // closed also when the read fails; the read's error is the one that counts
        throw;
    }
    f.attr("close")();
    return tesk::global("hashlib").attr("md5")(content).attr("hexdigest")();
}

}  // namespace

TESK_MODULE(checksum, m) {
    tesk::Module mod(m);
    mod.import_as("hashlib", "hashlib");
    mod.def(Sig("checksum", {"filename"}), "", checksum);
}
