// What the AWG packet modules share on the Python side: replies taken as
// bytes, module constants used as offsets, the packet base's initialiser,
// the reply tables and the renderers' warning.
#pragma once

#include "awg_codec.hpp"
#include "tesk/pyclass.hpp"

#include <memory>
#include <string>

namespace tesk::awg {

// The bytes of a board reply: any buffer-protocol object, or a sequence of
// ints taken through bytes(); anything else raises TypeError, as subscripting
// it would. The bytes stay valid, and the buffer locked, while this lives.
class Reply {
  public:
    explicit Reply(py::handle payload);
    const View& view() const { return view_; }

  private:
    py::object copy_;
    std::unique_ptr<Buffer> buffer_;
    View view_;
};

// len(payload), with Python's TypeError for an object without a length.
std::size_t length_of(py::handle payload);

// An offset made of module constants, as Python takes it for a slice bound
// (clamped) or for an index (IndexError when it cannot be one).
std::int64_t slice_bound(py::handle at);
std::int64_t index_value(py::handle at);

// self.<setter>(<module constant as bound now>, value)
void put(py::handle self, Name setter, Name offset, py::handle value);

// An __init__(self, **kwargs) that calls Generator.__init__ through super(),
// with the packet length as its one positional argument and the caller's
// keyword options unchanged.
Body packet_init(int pkt_len);

// Module constants, bound in the order given.
struct Constant {
    const char* name;
    int value;
};
template <std::size_t N>
void bind_constants(Module& mod, const Constant (&constants)[N]) {
    for (const Constant& k : constants) mod.attr(k.name, py::int_(k.value));
}

// PrettyTable(["字节", "字段", "字段值"]), through PrettyTable as the module binds it now.
py::object new_table();
void add_row(py::handle table, const std::string& label, const char* name, py::object value);

// The renderers' warning on a reply of the wrong length, logged on self.logger; returns the text.
std::string warn_length(py::handle self, std::size_t got, std::size_t expected);

}  // namespace tesk::awg
