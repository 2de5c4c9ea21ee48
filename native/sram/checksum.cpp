// src.sram.checksum: the MD5 digest of a file's whole content.
#include "tesk/pyclass.hpp"
#include "tesk/module.hpp"

namespace py = pybind11;
using tesk::Call;
using tesk::Sig;

namespace {

py::object checksum(Call& c) {
    py::object f = tesk::call(tesk::global("open"_n), c["filename"], "rb");
    py::object content;
    try {
        content = tesk::call_method(f, "read"_n);
    } catch (...) {
        tesk::call_method(f, "close"_n);  // closed also when the read fails; the read's error is the one that counts
        throw;
    }
    tesk::call_method(f, "close"_n);
    return tesk::call_method(tesk::call_method(tesk::global("hashlib"_n), "md5"_n, content), "hexdigest"_n);
}

}  // namespace

TESK_MODULE(checksum, m) {
    tesk::Module mod(m);
    mod.import_as("hashlib", "hashlib");
    mod.def(Sig("checksum", {"filename"}), "", checksum);
}
