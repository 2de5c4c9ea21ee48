#include "zeltaremote_answer.hpp"

#include "tesk/bytes.hpp"
#include "zeltaremote_store.hpp"
#include "zeltaremote_tables.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <structmember.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace remote {

namespace {

// Thrown once the Python error is set.
struct PythonError {};

// An owned reference.
class Ref {
  public:
    Ref() = default;
    explicit Ref(PyObject* o) noexcept : o_(o) {}
    Ref(const Ref& r) noexcept : o_(r.o_) { Py_XINCREF(o_); }
    Ref(Ref&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
    Ref& operator=(Ref r) noexcept {
        std::swap(o_, r.o_);
        return *this;
    }
    [[gnu::always_inline]] ~Ref() { Py_XDECREF(o_); }
    static Ref borrowed(PyObject* o) noexcept {
        Py_XINCREF(o);
        return Ref(o);
    }
    PyObject* get() const noexcept { return o_; }
    PyObject* release() noexcept { return std::exchange(o_, nullptr); }
    explicit operator bool() const noexcept { return o_ != nullptr; }

  private:
    PyObject* o_ = nullptr;
};

// The new reference a C API call returned, or its error.
Ref made(PyObject* o) {
    if (!o) throw PythonError{};
    return Ref(o);
}

void check(int status) {
    if (status < 0) throw PythonError{};
}

// An object's buffer, exported for the scope.
struct Exported {
    Exported(PyObject* o, int flags) { check(PyObject_GetBuffer(o, &view, flags)); }
    Exported(const Exported&) = delete;
    Exported& operator=(const Exported&) = delete;
    ~Exported() { PyBuffer_Release(&view); }
    Py_buffer view{};
};

bool is_int(PyObject* o, long value) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(o, &overflow);
    return !overflow && v == value;
}

// numpy has written False/True and 0/1 for these flags
bool is_flag(PyObject* o, bool value) { return o == (value ? Py_True : Py_False) || is_int(o, value); }

bool is_text(PyObject* o, const char* text) {
    return PyUnicode_CheckExact(o) && PyUnicode_CompareWithASCIIString(o, text) == 0;
}

// ---- what an answer may name -------------------------------------------------------

enum class Callee {
    Type,  // a built-in type: loads as itself, called by no answer but as below
    Bytes, Complex, Set, Frozenset, Bytearray, Range, Slice,
    OrderedDict, Ndarray, Dtype, Reconstruct, Scalar, Frombuffer,
};

struct Global {
    const char* module;
    const char* name;
    Callee what;
    PyTypeObject* type;  // the built-in type it names, if any
};

// Everything the service's answers are made of (numpy under its 1.x and 2.x
// module names); anything else is refused before it is looked up.
const Global kAllowed[] = {
    {"builtins", "bool", Callee::Type, &PyBool_Type},
    {"builtins", "int", Callee::Type, &PyLong_Type},
    {"builtins", "float", Callee::Type, &PyFloat_Type},
    {"builtins", "complex", Callee::Complex, &PyComplex_Type},
    {"builtins", "str", Callee::Type, &PyUnicode_Type},
    {"builtins", "bytes", Callee::Bytes, &PyBytes_Type},
    {"builtins", "bytearray", Callee::Bytearray, &PyByteArray_Type},
    {"builtins", "tuple", Callee::Type, &PyTuple_Type},
    {"builtins", "list", Callee::Type, &PyList_Type},
    {"builtins", "dict", Callee::Type, &PyDict_Type},
    {"builtins", "set", Callee::Set, &PySet_Type},
    {"builtins", "frozenset", Callee::Frozenset, &PyFrozenSet_Type},
    {"builtins", "range", Callee::Range, &PyRange_Type},
    {"builtins", "slice", Callee::Slice, &PySlice_Type},
    {"collections", "OrderedDict", Callee::OrderedDict, nullptr},
    {"numpy", "ndarray", Callee::Ndarray, nullptr},
    {"numpy", "dtype", Callee::Dtype, nullptr},
    {"numpy.core.multiarray", "_reconstruct", Callee::Reconstruct, nullptr},
    {"numpy._core.multiarray", "_reconstruct", Callee::Reconstruct, nullptr},
    {"numpy.core.multiarray", "scalar", Callee::Scalar, nullptr},
    {"numpy._core.multiarray", "scalar", Callee::Scalar, nullptr},
    {"numpy.core.numeric", "_frombuffer", Callee::Frombuffer, nullptr},  // arrays at protocol 5
    {"numpy._core.numeric", "_frombuffer", Callee::Frombuffer, nullptr},
};

const Global* allowed(std::string_view module, std::string_view name) {
    for (const Global& g : kAllowed)
        if (module == g.module && name == g.name) return &g;
    return nullptr;
}

// Pickle's opcodes by name; those no answer needs are refused.
struct Opcode {
    std::uint8_t code;
    const char* name;
    bool refused = false;
};
const Opcode kOpcodes[] = {
    {'(', "MARK"}, {')', "EMPTY_TUPLE"}, {'.', "STOP"}, {'0', "POP"}, {'1', "POP_MARK"}, {'2', "DUP"}, {'B', "BINBYTES"},
    {'C', "SHORT_BINBYTES"}, {'F', "FLOAT"}, {'G', "BINFLOAT"}, {'I', "INT"}, {'J', "BININT"}, {'K', "BININT1"},
    {'L', "LONG"}, {'M', "BININT2"}, {'N', "NONE"}, {'P', "PERSID", true}, {'Q', "BINPERSID", true}, {'R', "REDUCE"},
    {'S', "STRING", true}, {'T', "BINSTRING", true}, {'U', "SHORT_BINSTRING", true}, {'V', "UNICODE"}, {'X', "BINUNICODE"},
    {']', "EMPTY_LIST"}, {'a', "APPEND"}, {'b', "BUILD"}, {'c', "GLOBAL"}, {'d', "DICT"}, {'e', "APPENDS"}, {'g', "GET"},
    {'h', "BINGET"}, {'i', "INST", true}, {'j', "LONG_BINGET"}, {'l', "LIST"}, {'o', "OBJ", true}, {'p', "PUT"},
    {'q', "BINPUT"}, {'r', "LONG_BINPUT"}, {'s', "SETITEM"}, {'t', "TUPLE"}, {'u', "SETITEMS"}, {'}', "EMPTY_DICT"},
    {0x80, "PROTO"}, {0x81, "NEWOBJ"}, {0x82, "EXT1", true}, {0x83, "EXT2", true}, {0x84, "EXT4", true}, {0x85, "TUPLE1"},
    {0x86, "TUPLE2"}, {0x87, "TUPLE3"}, {0x88, "NEWTRUE"}, {0x89, "NEWFALSE"}, {0x8a, "LONG1"}, {0x8b, "LONG4"},
    {0x8c, "SHORT_BINUNICODE"}, {0x8d, "BINUNICODE8"}, {0x8e, "BINBYTES8"}, {0x8f, "EMPTY_SET"}, {0x90, "ADDITEMS"},
    {0x91, "FROZENSET"}, {0x92, "NEWOBJ_EX", true}, {0x93, "STACK_GLOBAL"}, {0x94, "MEMOIZE"}, {0x95, "FRAME"},
    {0x96, "BYTEARRAY8"}, {0x97, "NEXT_BUFFER", true}, {0x98, "READONLY_BUFFER", true},
};

const Opcode* opcode(std::uint8_t code) {
    for (const Opcode& op : kOpcodes)
        if (op.code == code) return &op;
    return nullptr;
}

// Longer int texts take the quadratic conversion too long (Python's own
// limit); float texts are held to it too, as no float needs more.
constexpr std::size_t kMaxDigits = 4300;

// Turning bytes into one int cannot be cut into slices that hear Ctrl-C: a
// LONG4 is held to what converts within a few tens of milliseconds.
constexpr std::size_t kMaxLongBytes = std::size_t{1} << 24;

// Comparing tuples and frozensets recurses into their items, hashing a tuple too.
constexpr unsigned kMaxKeyDepth = 100;

// Work that grows faster than the bytes read (hashing and comparing keys, the
// length of a range) is counted in steps (about a tuple item or a 30-bit int
// digit walked) against this much for each byte of the answer, and a floor.
constexpr std::uint64_t kWorkPerByte = 8;
constexpr std::uint64_t kWorkFloor = 1 << 16;

// What hashing a key or set item costs, and what comparing it costs, in
// steps of about what comparing an int digit takes (2 ns), as
// bench/answer_costs.py measures them: no kind's step takes more than about
// four of an int's.
//
//   kind           hashing                           its own part of a compare
//   int            its 30-bit digits                 its digits
//   float          2                                 2
//   complex        3                                 4
//   str, bytes     1 once cached, else 1 + n / 16    2 + n / 32           (n bytes)
//   tuple          1 + its items' (never cached)     (see below)
//   frozenset      1 once cached, else 1 + size      (see below)
//   range          6 + digits of start, stop, step   1 + those digits
//   numpy dtype    8                                 180                  (numpy reads the other as a dtype)
//   numpy scalar   4                                 384                  (numpy's generic path)
//   None, bool     1                                 1
//
// A compare costs what CPython's does where it makes it (Decoder::compare):
// nothing with the very object; both parts where the two are numbers, or
// numpy takes either (it reads the other whole: a tuple item by item, a
// range by its length); 3 where the two are of kinds that decline each
// other; for two of one kind, both parts, 1 where that kind's own compare
// tells them apart at once (ints and str of other sizes, bytes of another
// size or first byte, frozensets of other sizes or kept hashes); tuples item
// by item, with no length shortcut, frozensets by their items' lookups. A
// table's lookup tests the stored hash first; a tuple's item compare tests
// none; a set's lookup tries two str twice where they differ (its own test,
// then ==).
struct Price {
    std::uint64_t hashing, comparing;
};
constexpr Price kFloatPrice{2, 2}, kComplexPrice{3, 4}, kDtypePrice{8, 180}, kScalarPrice{4, 384};
constexpr std::uint64_t kBytesPerHashStep = 16, kBytesPerCompareStep = 32, kBytesCompareBase = 2;
constexpr std::uint64_t kTupleItemSteps = 1, kRangeHashSteps = 5;
// Two keys of kinds that decline each other's compare: CPython then asks
// each in turn, and their identity decides.
constexpr std::uint64_t kFallbackSteps = 3;
// Looking an item of one frozenset up in the other.
constexpr std::uint64_t kFrozensetItemSteps = 7;
// numpy reading an item of a tuple or range into an array, comparing it with
// its scalar (an int past 64 bits, the dearest, takes about 500 ns).
constexpr std::uint64_t kNumpyItemSteps = 64;

// Ctrl-C is looked for each time this many ticks have passed. A tick is an
// opcode, a key inserted, an item moved into a tuple or list or freed from
// the stack or memo, a step of work paid, or kBytesPerTick bytes copied or
// decoded, so no long step goes unheard.
constexpr std::uint64_t kTicksPerSignalCheck = 4096;
constexpr std::size_t kBytesPerTick = 4096;
// Text up to this long that is all ASCII is copied straight into its str.
constexpr std::size_t kShortText = 64;
// Bytes are copied and text decoded in slices of this many bytes.
constexpr std::size_t kSliceBytes = std::size_t{1} << 20;

// ---- storage -------------------------------------------------------------------------

using store::Grown;
using store::is_global;
using store::is_object;
using store::is_open;
using store::is_pending;
using store::object;
using store::Pending;
using store::Word;

Word holding(Ref o) noexcept { return reinterpret_cast<Word>(o.release()); }

std::uint64_t add_steps(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t times_steps(std::uint64_t a, std::uint64_t b) {
    std::uint64_t n = 0;
    return __builtin_mul_overflow(a, b, &n) ? UINT64_MAX : n;
}

// The bytes an array or bytearray is made of: the answer's own, or a bytes
// or bytearray object's.
struct Source {
    PyObject* object = nullptr;  // else the answer's bytes at `at`
    std::size_t at = 0, size = 0;
    bool bytearray = false;
};

// The arguments of a call or the items of a state: objects, or the
// answer's bytes (a Raw), which only an array or bytearray is made of.
struct Items {
    std::size_t count = 0;
    PyObject* object[Pending::kMaxItems] = {};  // borrowed; null for bytes of the answer
    Source raw[Pending::kMaxItems];
    bool is_bytes(std::size_t i) const {
        return !object[i] ? !raw[i].bytearray : PyBytes_CheckExact(object[i]);
    }
    bool is_bytes_like(std::size_t i) const {
        return !object[i] || PyBytes_CheckExact(object[i]) || PyByteArray_CheckExact(object[i]);
    }
    bool is_bytearray(std::size_t i) const { return !object[i] ? raw[i].bytearray : PyByteArray_CheckExact(object[i]); }
    Source source(std::size_t i) const {
        if (!object[i]) return raw[i];
        return Source{object[i], 0, static_cast<std::size_t>(Py_SIZE(object[i])), PyByteArray_CheckExact(object[i]) != 0};
    }
};

// What a compare of two keys costs, and what it finds where that is cheap to tell.
enum class Same { Equal, Unequal, Unknown };
struct Compare {
    std::uint64_t steps;
    Same same;
};

// numpy's C API, imported on first use: an answer without numpy values never imports numpy.
bool numpy_ready() { return PyArray_API != nullptr; }
void need_numpy() {
    if (!numpy_ready() && _import_array() < 0) throw PythonError{};
}

// ---- the decoder ---------------------------------------------------------------------

class Decoder {
  public:
    Decoder(const std::uint8_t* data, std::size_t size, PyObject* (*refused)())
        : in_(data), size_(size), refused_(refused), copies_left_(size), work_left_(budget()) {}
    Ref load();
    // Turns an error that is not the decoder's refusal, a handler's or
    // MemoryError into its refusal, with that error as the cause.
    void refuse_others();
    // Frees the stack and memo, hearing Ctrl-C: after a load, or once it failed
    // (`failed`: its error is set, and is kept as the context of Ctrl-C's).
    void release(bool failed);
    std::uint64_t work() const { return budget() - work_left_; }

  private:
    // What a dtype made from the answer is made of, read from it.
    struct Dtype {
        std::size_t itemsize;
        char kind;     // b, i, u, f or c
        bool swapped;  // not in the machine's byte order
    };

    // ---- bytes
    [[noreturn]] void refuse(const char* format, ...);
    // pickle's own error for the answer, made the refusal's cause
    [[noreturn]] void fail(PyObject* type, const char* format, ...);
    [[noreturn]] void truncated() { refuse("pickle data was truncated"); }
    std::size_t left() const { return size_ - pos_; }
    const char* take(std::size_t n) {
        if (n > left()) truncated();
        const char* p = reinterpret_cast<const char*>(in_ + pos_);
        pos_ += n;
        return p;
    }
    std::uint64_t uint(std::size_t width) {
        if (width > left()) truncated();
        const std::uint64_t v = tesk::bytes::load_le(in_ + pos_, width);
        pos_ += width;
        return v;
    }
    [[gnu::always_inline]] std::size_t length(std::size_t width, const char* opcode, const char* too_big = nullptr,
                                              const char* limit = "maximum size");
    std::size_t bytes_left_for(std::uint64_t n, const char* opcode);
    std::string_view line();
    Py_ssize_t index_line();
    Ref int_text(std::string_view text);
    Ref long_text(std::string_view text);
    void too_long(std::size_t digits);
    Ref float_text(std::string_view text);
    void copy(std::size_t n, const char* what);
    void copy_bytes(char* to, const char* from, std::size_t n, std::size_t swap);
    Ref bytes_of(const char* p, std::size_t n, bool array);
    enum class Text { Utf8, RawEscape };
    [[gnu::always_inline]] Ref text(const char* p, std::size_t n, Text how);
    Ref decoded(const char* p, std::size_t n, Text how);
    Ref long_of(std::size_t n);
    std::uint64_t budget() const { return kWorkFloor + kWorkPerByte * size_; }
    void spend(std::uint64_t steps, const char* what);
    void tick(std::uint64_t n = 1) {
        if (n < until_look_) {
            until_look_ -= n;
            return;
        }
        look(n);
    }
    void look(std::uint64_t n);

    // ---- stack and memo
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    void need(std::size_t n) {
        if (stack_.size() - fence() < n) refuse("unpickling stack underflow");
    }
    Word pop() {
        need(1);
        return stack_.take();
    }
    Ref pop_value();
    Word& top() {
        need(1);
        return stack_.back();
    }
    [[gnu::always_inline]] void push(Ref&& o) { stack_.push(holding(std::move(o))); }
    void push_raw(std::size_t n, bool bytearray);
    void drop(Word w) { store::drop(w, pendings_); }
    [[gnu::always_inline]] Word shared(Word w) noexcept { return store::shared(w, pendings_); }
    bool is_raw(Word w) { return is_pending(w) && pendings_[w].kind == Pending::Kind::Raw; }
    std::size_t pop_mark();
    std::size_t target_below_mark(std::size_t mark);
    Ref value(Word w);
    Ref made_value(Word w);
    PyObject* held_value(Word w);
    PyObject* take_value(Word& w);
    template <class Put>
    void take_items(PyObject* filled, std::size_t first, Put put);
    Ref tuple_from(std::size_t first);
    void push_tuple(std::size_t first);
    Ref list_from(std::size_t first);
    void extend_list(PyObject* list, std::size_t first);
    void free_to(store::Words& words, std::size_t n);
    [[gnu::always_inline]] void put(std::uint64_t index) {
        // a pickler memoizes at most once per opcode, so a real index never
        // passes the bytes read, and the memo stays within the answer's size
        if (index > pos_) refuse("memo index %llu is out of range", static_cast<unsigned long long>(index));
        const Word t = top();
        if (index != memo_.size()) return put_elsewhere(index, t);
        memo_.push(shared(t));  // the next entry, as a pickler puts them
        ++memo_count_;
    }
    void put_elsewhere(std::uint64_t index, Word t);
    void get(Py_ssize_t index) {
        if (index < 0 || static_cast<std::size_t>(index) >= memo_.size() || !memo_[index])
            refuse("memo entry %zd is missing", index);
        stack_.push(shared(memo_[index]));
    }
    enum class Into { List, Set, Dict };
    void add_to(Word& target, std::size_t first, Into into, const char* opcode);
    Ref stop();

    // ---- keys
    void deep(unsigned depth);
    std::uint64_t pay(std::uint64_t steps) {
        if (steps <= work_left_ && steps < until_look_) {  // the common case, inline
            work_left_ -= steps;
            until_look_ -= steps;
        } else {
            spend(steps, "key");
        }
        return steps;
    }
    std::uint64_t pay_hash(PyObject* key, unsigned depth);
    std::uint64_t part_steps(PyObject* key);
    std::uint64_t pay_read(PyObject* key, unsigned depth);
    // Where CPython compares two keys: a dict's or a set's lookup (each
    // after testing the stored hash), or a tuple's compare of its items.
    enum class Place { Dict, Set, Item };
    Compare compare(PyObject* held, PyObject* key, Place place, unsigned depth);
    Compare frozensets(PyObject* held, PyObject* key, unsigned depth);
    std::uint64_t range_steps(PyObject* key);
    enum class Fill { Set, Dict, Ordered };
    Py_hash_t hash_of(PyObject* key, std::uint64_t* paid = nullptr);
    Py_hash_t hash_other(PyObject* key, std::uint64_t* paid);
    template <class Walk>
    Compare priced(PyObject* key, Place place, Walk walk, std::vector<Ref>& met);
    bool insert(PyObject* container, Fill fill, PyObject* key, PyObject* value = nullptr, bool shared_hashes = false);
    bool set_insert(PyObject* set, PyObject* key, Py_hash_t hash, std::uint64_t hashing);
    void price_regrowth(PyObject* ordered, std::size_t size, PyObject* key, Py_hash_t hash);
    Ref frozenset_of(PyObject* sequence);
    Word set_of(PyObject* list);

    // ---- globals and calls
    void push_global(std::string_view module, std::string_view name);
    void stack_global();
    Ref global_value(const Global& g);
    Items items_of(Word w, Ref& keep);
    Word call(const Global& g, Word args);
    void reduce();
    void newobj();
    void build();
    PyObject* ordered_dict();
    Word dtype_call(const Items& args);
    Ref dtype_from_state(const Pending& p, PyObject* state);
    Dtype made_dtype(PyObject* o, const char* what);
    Ref new_array(PyObject* dtype, PyObject* shape, const Source& data, bool fortran, bool from_buffer, const char* what,
                  std::size_t swap = 0);
    Ref array_from_state(const Items& state);
    Ref scalar_of(PyObject* dtype, const Source& data);
    Ref range_of(PyObject* const* a, PyObject* args);

    const std::uint8_t* in_;
    std::size_t size_, pos_ = 0;
    PyObject* (*refused_)();
    std::size_t copies_left_;  // bytes and items the answer's values may still be copied into
    std::uint64_t work_left_;  // steps of hashing and other super-linear work
    std::uint64_t until_look_ = kTicksPerSignalCheck, looks_ = 0;  // ticks to the next look, looks made
    bool heard_ = false, refused_set_ = false;  // what set the error: a handler, or a refusal
    std::size_t at_ = SIZE_MAX;  // where the opcode read last starts
    store::Pendings pendings_;  // before the words that refer to them
    store::Words stack_{pendings_};
    Grown<std::size_t> marks_;  // stack sizes at each open MARK
    store::Words memo_{pendings_};  // 0 where no entry is set
    std::size_t memo_count_ = 0;  // entries set
    Ref ordered_dict_;
};

void Decoder::refuse(const char* format, ...) {
    Ref type(refused_());
    if (!type) throw PythonError{};
    va_list va;
    va_start(va, format);
    PyErr_FormatV(type.get(), format, va);
    va_end(va);
    refused_set_ = true;
    throw PythonError{};
}

void Decoder::fail(PyObject* type, const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyErr_FormatV(type, format, va);
    va_end(va);
    throw PythonError{};
}

// A length field, refused when it declares more than the bytes left, so
// nothing is allocated for bytes the answer does not hold; past what a
// Py_ssize_t holds, the OverflowError pickle raises (naming `too_big` and
// its `limit`).
inline std::size_t Decoder::length(std::size_t width, const char* opcode, const char* too_big, const char* limit) {
    const std::uint64_t n = uint(width);
    if (too_big && n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
        fail(PyExc_OverflowError, "%s exceeds system's %s of %zd bytes", too_big, limit, PY_SSIZE_T_MAX);
    return bytes_left_for(n, opcode);
}

std::size_t Decoder::bytes_left_for(std::uint64_t n, const char* opcode) {
    if (n > left()) refuse("%s declares %llu bytes but %zu are left", opcode, static_cast<unsigned long long>(n), left());
    return static_cast<std::size_t>(n);
}

std::string_view Decoder::line() {
    const void* end = std::memchr(in_ + pos_, '\n', left());
    if (!end) truncated();
    std::size_t n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - (in_ + pos_));
    std::string_view text(reinterpret_cast<const char*>(in_ + pos_), n);
    pos_ += n + 1;
    return text;
}

// The line as pickle's C unpickler reads it: newline kept, NUL-terminated.
std::string c_line(std::string_view text) {
    std::string s(text);
    s += '\n';
    return s;
}

// A GET or PUT index as pickle reads it, int(text, 10): a pickler's plain
// digits here, anything else by Python (its ValueError or OverflowError the cause).
Py_ssize_t Decoder::index_line() {
    std::string_view text = line();
    if (text.empty()) truncated();
    std::uint64_t v = 0;
    bool digits = text.size() <= 18;
    for (std::size_t i = 0; digits && i < text.size(); ++i) {
        digits = text[i] >= '0' && text[i] <= '9';
        v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (digits) return static_cast<Py_ssize_t>(v);
    Ref n = made(PyLong_FromString(c_line(text).c_str(), nullptr, 10));
    const Py_ssize_t index = PyLong_AsSsize_t(n.get());
    if (index == -1 && PyErr_Occurred()) throw PythonError{};
    return index;
}

// A number's text ends at the newline, or at a NUL in the line.
bool ends_line(const char* end) { return *end == '\n' || *end == '\0'; }

void Decoder::too_long(std::size_t digits) {
    if (digits > kMaxDigits) refuse("an int text of %zu characters is refused (at most %zu)", digits, kMaxDigits);
}

// INT as pickle reads it: strtol(text, 0), else int(text, 0) (underscores,
// big values); a text of two characters worth 0 or 1 is a bool ("01", "+1", " 0").
Ref Decoder::int_text(std::string_view text) {
    if (text.empty()) truncated();
    too_long(text.size());
    const std::string s = c_line(text);
    char* end = nullptr;
    errno = 0;
    const long x = std::strtol(s.c_str(), &end, 0);
    if (errno || !ends_line(end)) {
        PyObject* v = PyLong_FromString(s.c_str(), nullptr, 0);
        if (!v && PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            fail(PyExc_ValueError, "could not convert string to int");
        }
        return made(v);
    }
    if (text.size() == 2 && (x == 0 || x == 1)) return Ref::borrowed(x ? Py_True : Py_False);
    return made(PyLong_FromLong(x));
}

// LONG as pickle reads it: int(text, 0) of the line less a final 'L'.
Ref Decoder::long_text(std::string_view text) {
    if (text.empty()) truncated();
    std::string s = c_line(text);
    const bool suffix = text.back() == 'L';
    if (suffix) s[text.size() - 1] = '\0';
    too_long(text.size() - suffix);
    return made(PyLong_FromString(s.c_str(), nullptr, 0));
}

Ref Decoder::float_text(std::string_view text) {
    if (text.empty()) truncated();
    if (text.size() > kMaxDigits) refuse("a float text of %zu characters is refused (at most %zu)", text.size(), kMaxDigits);
    const std::string s = c_line(text);
    char* end = nullptr;
    double d = PyOS_string_to_double(s.c_str(), &end, PyExc_OverflowError);
    if (d == -1.0 && PyErr_Occurred()) throw PythonError{};
    if (!ends_line(end)) fail(PyExc_ValueError, "could not convert string to float");
    return made(PyFloat_FromDouble(d));
}

// A new value holding n bytes or items of one the answer made. A pickler
// writes out each value it copies from, once, so the copies together stay
// within the answer's length; one memo entry copied over and over would not.
void Decoder::copy(std::size_t n, const char* what) {
    if (n > copies_left_) refuse("%s refused: the answer's copies pass its own %zu bytes", what, size_);
    copies_left_ -= n;
}

// A look for signals, `n` ticks having passed the last: Ctrl-C ends a long answer.
void Decoder::look(std::uint64_t n) {
    until_look_ = kTicksPerSignalCheck - (n - until_look_) % kTicksPerSignalCheck;
    ++looks_;
    if (PyErr_CheckSignals() < 0) {
        heard_ = true;
        throw PythonError{};
    }
}

// Work a value's own bytes do not bound: hashing a tuple walks every item each
// time, one shared tuple or big int over and over. Each step paid is a tick:
// work paid as it goes hears Ctrl-C.
void Decoder::spend(std::uint64_t steps, const char* what) {
    if (steps > work_left_)
        refuse("%s refused: the answer's hashing and other work passes its limit of %llu steps (%llu a byte and %llu)", what,
               static_cast<unsigned long long>(budget()), static_cast<unsigned long long>(kWorkPerByte),
               static_cast<unsigned long long>(kWorkFloor));
    work_left_ -= steps;
    tick(steps);
}

// n bytes from `from` to `to`, the bytes of each run of `width` reversed
// (loads and stores of whole items, which the compiler turns into vector
// shuffles).
void swapped_copy(char* to, const char* from, std::size_t n, std::size_t width) {
    auto each = [&](auto item, auto swap) {
        for (std::size_t i = 0; i + sizeof item <= n; i += sizeof item) {
            std::memcpy(&item, from + i, sizeof item);
            item = swap(item);
            std::memcpy(to + i, &item, sizeof item);
        }
    };
    switch (width) {
        case 2: each(std::uint16_t{}, [](std::uint16_t v) { return __builtin_bswap16(v); }); return;
        case 4: each(std::uint32_t{}, [](std::uint32_t v) { return __builtin_bswap32(v); }); return;
        case 8: each(std::uint64_t{}, [](std::uint64_t v) { return __builtin_bswap64(v); }); return;
        case 16:
            for (std::size_t i = 0; i + 16 <= n; i += 16) {
                std::uint64_t half[2];
                std::memcpy(half, from + i, 16);
                const std::uint64_t swapped[2] = {__builtin_bswap64(half[1]), __builtin_bswap64(half[0])};
                std::memcpy(to + i, swapped, 16);
            }
            return;
        default:
            for (std::size_t i = 0; i < n; i += width)
                for (std::size_t j = 0; j < width; ++j) to[i + j] = from[i + width - 1 - j];
    }
}

// memcpy, but backwards where `to` lies just past `from` in the offsets of a
// 4 KiB page: copied forwards, each load then meets a store just made at its
// offset, and the CPU holds it back (glibc's memcpy of 32 KiB took five
// times as long, of 128 KiB fifteen).
void plain_copy(char* to, const char* from, std::size_t n) {
    const std::size_t ahead = (reinterpret_cast<std::uintptr_t>(to) - reinterpret_cast<std::uintptr_t>(from)) % 4096;
    if (n < 4096 || ahead == 0 || ahead >= 64) {
        std::memcpy(to, from, n);
        return;
    }
    std::size_t i = n;
    for (; i >= 64; i -= 64) std::memcpy(to + i - 64, from + i - 64, 64);
    std::memcpy(to, from, i);
}

// n bytes from `from` to `to` in slices, a tick for each kBytesPerTick: a copy
// of a GB hears Ctrl-C. With `swap`, the bytes of each run of that many are
// reversed, as numpy swaps an item (or each half of a complex one).
void Decoder::copy_bytes(char* to, const char* from, std::size_t n, std::size_t swap) {
    for (std::size_t at = 0; at < n;) {
        const std::size_t k = std::min(kSliceBytes, n - at);  // a multiple of any swap width
        if (swap < 2) plain_copy(to + at, from + at, k);
        else swapped_copy(to + at, from + at, k, swap);
        at += k;
        tick(k / kBytesPerTick + 1);
    }
}

// A new bytes or bytearray of n bytes at p.
Ref Decoder::bytes_of(const char* p, std::size_t n, bool array) {
    Ref b = made(array ? PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n))
                       : PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
    copy_bytes(array ? PyByteArray_AS_STRING(b.get()) : PyBytes_AS_STRING(b.get()), p, n, 0);
    return b;
}

// Where a slice of text from `at` may end, at or just before `want`: never
// inside a UTF-8 sequence, nor a backslash run and the escape it starts.
std::size_t slice_end(const char* p, std::size_t n, std::size_t at, std::size_t want, bool raw_escape) {
    if (want >= n) return n;
    if (!raw_escape) {
        std::size_t e = want;
        while (e > want - 3 && (static_cast<unsigned char>(p[e]) & 0xC0) == 0x80) --e;
        return e;
    }
    std::size_t i = at;
    while (i < want) {
        if (p[i] != '\\') {
            ++i;
            continue;
        }
        std::size_t run = 0;
        for (; i < n && p[i] == '\\'; ++i, ++run)
            if (run % 2 == 0 && i >= want) return i;  // an even run so far is only backslashes
        // an odd run before u or U escapes the 4 or 8 hex digits after
        if (run % 2 && i < n && (p[i] == 'u' || p[i] == 'U')) i = std::min(n, i + (p[i] == 'u' ? 5 : 9));
    }
    return i;
}

// f(at, word) for words of 8, 4 or 2 bytes that cover n bytes (2 to
// kShortText), the last overlapping the one before it: a short text read or
// copied a word at a time, with no loop per byte.
template <class F>
void in_words(std::size_t n, F f) {
    if (n >= 8) {
        for (std::size_t at = 0; at + 8 < n; at += 8) f(at, std::uint64_t{});
        f(n - 8, std::uint64_t{});
    } else if (n >= 4) {
        f(0, std::uint32_t{});
        f(n - 4, std::uint32_t{});
    } else {
        f(0, std::uint16_t{});
        f(n - 2, std::uint16_t{});
    }
}

// str of n bytes of UTF-8 (lone surrogates let through, as pickle reads them)
// or raw-unicode-escape text. A short ASCII key or name is made as the codec
// would make it, without the codec's call: one char is CPython's own shared
// str, as the codec gives it.
inline Ref Decoder::text(const char* p, std::size_t n, Text how) {
    if (how == Text::Utf8 && n == 1 && static_cast<unsigned char>(*p) < 0x80) return made(PyUnicode_FromOrdinal(*p));
    if (how == Text::Utf8 && n > 1 && n <= kShortText) {
        std::uint64_t high = 0;
        in_words(n, [&](std::size_t at, auto word) {
            std::memcpy(&word, p + at, sizeof word);
            high |= word;
        });
        if (!(high & 0x8080808080808080u)) {
            Ref s = made(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
            char* to = reinterpret_cast<char*>(reinterpret_cast<PyASCIIObject*>(s.get()) + 1);  // a compact ASCII str's
            in_words(n, [&](std::size_t at, auto word) {
                std::memcpy(&word, p + at, sizeof word);
                std::memcpy(to + at, &word, sizeof word);
            });
            return s;
        }
    }
    return decoded(p, n, how);
}

// Text as the codec makes it; a long one decoded in slices that hear Ctrl-C,
// then copied together, a slice at a time.
Ref Decoder::decoded(const char* p, std::size_t n, Text how) {
    auto decode = [how](const char* at, std::size_t k) {
        const Py_ssize_t len = static_cast<Py_ssize_t>(k);
        return made(how == Text::Utf8 ? PyUnicode_DecodeUTF8(at, len, "surrogatepass") : PyUnicode_DecodeRawUnicodeEscape(at, len, nullptr));
    };
    if (n <= kSliceBytes) {
        tick(n / kBytesPerTick);
        return decode(p, n);
    }
    std::vector<Ref> pieces;
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (std::size_t at = 0; at < n;) {
        const std::size_t end = slice_end(p, n, at, at + kSliceBytes, how == Text::RawEscape);
        pieces.push_back(decode(p + at, end - at));
        length += PyUnicode_GET_LENGTH(pieces.back().get());
        widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(pieces.back().get()));
        tick((end - at) / kBytesPerTick + 1);
        at = end;
    }
    Ref s = made(PyUnicode_New(length, widest));
    Py_ssize_t at = 0;
    for (Ref& piece : pieces) {
        const Py_ssize_t k = PyUnicode_GET_LENGTH(piece.get());
        if (PyUnicode_CopyCharacters(s.get(), at, piece.get(), 0, k) < 0) throw PythonError{};
        at += k;
        piece = Ref();
        tick(static_cast<std::uint64_t>(k) / kBytesPerTick + 1);
    }
    return s;
}

// LONG1 or LONG4: an int of n little-endian two's-complement bytes.
Ref Decoder::long_of(std::size_t n) {
    if (n > kMaxLongBytes) refuse("LONG4 of %zu bytes is refused (at most %zu)", n, kMaxLongBytes);
    const char* p = take(n);
    tick(n / kBytesPerTick);
    return n ? made(_PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(p), n, 1, 1)) : made(PyLong_FromLong(0));
}

// bytes or a bytearray of the answer: kept where they lie until a value needs them.
void Decoder::push_raw(std::size_t n, bool bytearray) {
    Pending p{};
    p.kind = Pending::Kind::Raw;
    p.at = pos_;
    p.size = n;
    p.bytearray = bytearray;
    take(n);
    stack_.push(pendings_.add(p));
}

Ref Decoder::pop_value() {
    Word w = pop();
    store::Owned owned(pendings_, w);
    return value(w);
}

std::size_t Decoder::pop_mark() {
    if (marks_.empty()) refuse("could not find MARK");
    std::size_t mark = marks_.back();
    marks_.pop_back();
    return mark;
}

// APPENDS, SETITEMS, ADDITEMS: the object they fill lies just below the mark.
std::size_t Decoder::target_below_mark(std::size_t mark) {
    if (mark <= fence()) refuse("unpickling stack underflow");
    return mark - 1;
}

// The value a word stands for, made now if it waits for that.
Ref Decoder::value(Word w) {
    if (is_object(w) || is_open(w)) return Ref::borrowed(object(w));
    if (is_global(w)) return global_value(kAllowed[w >> 2]);
    if (PyObject* made = pendings_[w].value) return Ref::borrowed(made);
    return made_value(w);
}

Ref Decoder::made_value(Word w) {
    const Pending p = pendings_[w];  // a copy: making the value may add Pendings
    Ref v;
    switch (p.kind) {
        case Pending::Kind::Dtype:
        case Pending::Kind::Array:
            refuse("numpy %s used before its state", p.kind == Pending::Kind::Array ? "array" : "dtype");
        case Pending::Kind::Raw:
            v = bytes_of(reinterpret_cast<const char*>(in_ + p.at), p.size, p.bytearray);
            break;
        case Pending::Kind::Items: {
            // its items made first: the tuple is never seen half filled
            Ref items[Pending::kMaxItems];
            for (std::size_t i = 0; i < p.count; ++i) items[i] = value(p.items[i]);
            v = made(PyTuple_New(static_cast<Py_ssize_t>(p.count)));
            for (std::size_t i = 0; i < p.count; ++i) PyTuple_SET_ITEM(v.get(), static_cast<Py_ssize_t>(i), items[i].release());
            break;
        }
    }
    pendings_[w].value = Ref(v).release();
    return v;
}

// The value a word stands for, held by what the word refers to (a Pending
// keeps what it made, a global names a type that lives on) as long as the
// word does.
PyObject* Decoder::held_value(Word w) {
    if (is_object(w) || is_open(w)) return object(w);
    Ref v = value(w);
    return v.get();
}

// The value of a word taken off the stack, the word's reference moved into
// it (the word is left 0).
PyObject* Decoder::take_value(Word& w) {
    if (is_object(w) || is_open(w)) return object(std::exchange(w, 0));
    Ref v = value(w);
    drop(std::exchange(w, 0));
    return v.release();
}

// The entries from `first` up, each a new reference to `put(index, item)`,
// a tick each, then taken off the stack.
// What `put` fills is kept from the garbage collector while Python code
// could run before it is full (at a look for signals, or importing numpy
// for a global among the items), so that code cannot find it half made.
template <class Put>
void Decoder::take_items(PyObject* filled, std::size_t first, Put put) {
    bool hidden = false;
    auto hide = [&] {
        if (!hidden && PyObject_GC_IsTracked(filled)) {
            PyObject_GC_UnTrack(filled);
            hidden = true;
        }
    };
    if (stack_.size() - first > kTicksPerSignalCheck) hide();  // a look comes before it is full
    for (std::size_t i = first; i < stack_.size();) {
        const std::size_t start = i, end = std::min<std::size_t>(stack_.size(), i + kTicksPerSignalCheck);
        for (; i < end; ++i) {
            Word& w = stack_[i];
            if (is_object(w) || is_open(w)) {
                put(static_cast<Py_ssize_t>(i - first), object(std::exchange(w, 0)));
            } else {
                hide();  // its value may run Python code
                put(static_cast<Py_ssize_t>(i - first), take_value(w));
            }
        }
        tick(end - start);
    }
    if (hidden) PyObject_GC_Track(filled);
    stack_.forget(first);
}

// The entries from `first` up as a tuple, taken off the stack.
Ref Decoder::tuple_from(std::size_t first) {
    Ref t = made(PyTuple_New(static_cast<Py_ssize_t>(stack_.size() - first)));
    take_items(t.get(), first, [&](Py_ssize_t i, PyObject* item) { PyTuple_SET_ITEM(t.get(), i, item); });
    return t;
}

// TUPLE and its like. A few items holding bytes of the answer (an array's
// state, the arguments of a call making one) stay words, so that an array
// can be made of those bytes straight from the answer.
void Decoder::push_tuple(std::size_t first) {
    const std::size_t n = stack_.size() - first;
    bool objects = n <= Pending::kMaxItems, raw = false;
    for (std::size_t i = first; i < stack_.size() && n <= Pending::kMaxItems; ++i) objects = objects && is_object(stack_[i]);
    if (objects) {  // a few objects: nothing runs while it is filled
        Ref t = made(PyTuple_New(static_cast<Py_ssize_t>(n)));
        for (std::size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), object(std::exchange(stack_[first + i], 0)));
        stack_.forget(first);
        tick(n);
        push(std::move(t));
        return;
    }
    for (std::size_t i = first; i < stack_.size() && n <= Pending::kMaxItems; ++i) raw = raw || is_raw(stack_[i]);
    if (!raw) {
        Ref t = tuple_from(first);
        push(std::move(t));
        return;
    }
    Pending p{};
    p.kind = Pending::Kind::Items;
    for (std::size_t i = first; i < stack_.size(); ++i)  // what a tuple would refuse, refused now
        if (!is_object(stack_[i]) && !is_raw(stack_[i])) stack_[i] = reinterpret_cast<Word>(take_value(stack_[i]));
    for (std::size_t i = first; i < stack_.size(); ++i) p.items[p.count++] = std::exchange(stack_[i], 0);
    stack_.forget(first);
    tick(n);
    stack_.push(pendings_.add(p));
}

Ref Decoder::list_from(std::size_t first) {
    Ref l = made(PyList_New(static_cast<Py_ssize_t>(stack_.size() - first)));
    take_items(l.get(), first, [&](Py_ssize_t i, PyObject* item) { PyList_SET_ITEM(l.get(), i, item); });
    return l;
}

// The entries from `first` up appended to an exact list at once, as pickle
// extends one by a slice of its stack: the list grown for all of them, each
// moved in. The list holds exactly what it was given at every look for a
// signal (a tick each slice) and at every Python call (numpy's import for a
// global), and its size and storage are read anew after each, as Python code
// run there may change them.
void Decoder::extend_list(PyObject* list, std::size_t first) {
    auto* l = reinterpret_cast<PyListObject*>(list);
    for (std::size_t i = first; i < stack_.size();) {
        const std::size_t end = std::min<std::size_t>(stack_.size(), i + kTicksPerSignalCheck), start = i;
        for (; i < end; ++i) {
            // the value first: a global's may run Python code, which may resize the list
            Ref item(take_value(stack_[i]));
            const Py_ssize_t size = Py_SIZE(l);
            if (size >= l->allocated) {
                // room for all that is left, as list_resize would make it
                const std::size_t want = static_cast<std::size_t>(size) + (stack_.size() - i);
                if (want > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) throw std::bad_alloc();
                void* items = PyMem_Realloc(l->ob_item, want * sizeof(PyObject*));
                if (!items) throw std::bad_alloc();
                l->ob_item = static_cast<PyObject**>(items);
                l->allocated = static_cast<Py_ssize_t>(want);
            }
            l->ob_item[size] = item.release();
            Py_SET_SIZE(l, size + 1);
        }
        tick(end - start);
    }
    stack_.forget(first);
}

// Frees words from the end down to n, a tick each: a run of millions hears Ctrl-C.
void Decoder::free_to(store::Words& words, std::size_t n) {
    while (words.size() > n) {
        const std::size_t end = words.size(), start = end - std::min<std::size_t>(end - n, kTicksPerSignalCheck);
        for (std::size_t i = end; i-- > start;) drop(words[i]);  // the last first, as pickle frees them
        words.forget(start);
        tick(end - start);
    }
}

void Decoder::release(bool failed) {
    if (!failed) {
        free_to(stack_, 0);
        free_to(memo_, 0);
        return;
    }
    // freed in slices still: a handler's error (Ctrl-C's KeyboardInterrupt)
    // takes the place of the answer's, which becomes its context; after it,
    // nothing more is heard
    PyObject *type = nullptr, *why = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &why, &trace);
    bool heard = false;
    for (store::Words* words : {&stack_, &memo_}) {
        try {
            if (!heard) free_to(*words, 0);
        } catch (const PythonError&) {
            heard = true;
        }
        while (words->size()) drop(words->take());
    }
    if (heard) _PyErr_ChainExceptions(type, why, trace);
    else PyErr_Restore(type, why, trace);
}

// An entry put anywhere but next, as no pickler puts one.
void Decoder::put_elsewhere(std::uint64_t index, Word t) {
    if (index >= memo_.size()) memo_.grow_zeroed(static_cast<std::size_t>(index) + 1);
    Word& entry = memo_[index];
    if (!entry) ++memo_count_;
    drop(std::exchange(entry, shared(t)));
}

// What takes no item: pickle's error (TypeError) for SETITEM on it, else the
// decoder's refusal.
bool takes_no_items(PyObject* o) {
    const PyTypeObject* t = Py_TYPE(o);
    return !(t->tp_as_mapping && t->tp_as_mapping->mp_ass_subscript) && !(t->tp_as_sequence && t->tp_as_sequence->sq_ass_item);
}

// The entries from `first` up appended to a list, added to a set or set as
// key and value pairs in a dict or OrderedDict, taken off the stack. A dict
// or set takes them only on the stack where it was made, as pickle fills it.
void Decoder::add_to(Word& target, std::size_t first, Into into, const char* opcode) {
    PyObject* c = is_object(target) || is_open(target) ? object(target) : nullptr;
    const bool ordered = into == Into::Dict && c && !PyDict_CheckExact(c) &&
                         Py_TYPE(c) == reinterpret_cast<PyTypeObject*>(ordered_dict());
    if (!c || (into == Into::List && !PyList_CheckExact(c)) || (into == Into::Set && Py_TYPE(c) != &PySet_Type) ||
        (into == Into::Dict && !PyDict_CheckExact(c) && !ordered)) {
        if (into == Into::Dict && c && takes_no_items(c) && stack_.size() > first)  // pickle sets none where none come
            fail(PyExc_TypeError, "'%.200s' object does not support item assignment", Py_TYPE(c)->tp_name);
        refuse(into == Into::List ? "APPEND to something that is no list" : into == Into::Set ? "ADDITEMS to something that is no set"
                                                                                           : "SETITEM on something that is no dict");
    }
    if (into == Into::List) {
        extend_list(c, first);
        return;
    }
    if (!is_open(target))
        refuse("%s on a %s that is not on the stack where it was made (from the memo or DUP)", opcode, into == Into::Set ? "set" : "dict");
    const std::size_t step = into == Into::Dict ? 2 : 1;
    if ((stack_.size() - first) % step) refuse("odd number of items for SETITEMS");
    const Fill fill = into == Into::Set ? Fill::Set : ordered ? Fill::Ordered : Fill::Dict;
    for (std::size_t i = first; i < stack_.size(); i += step) {
        PyObject* k = held_value(stack_[i]);
        const bool met = insert(c, fill, k, into == Into::Dict ? held_value(stack_[i + 1]) : nullptr, target & store::kKeysShareAHash);
        if (met) target |= store::kKeysShareAHash;
    }
    free_to(stack_, first);
}

Ref Decoder::stop() {
    Word result = pop();
    store::Owned owned(pendings_, result);
    Ref v = value(result);
    if (stack_.size() || !marks_.empty()) refuse("STOP leaves %zu values or marks on the stack", stack_.size() + marks_.size());
    return v;
}

// ---- keys

// An int's 30-bit digits: what hashing, comparing or dividing it walks.
std::uint64_t digits(PyObject* o) {
    return PyLong_CheckExact(o) ? std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::abs(Py_SIZE(o)))) : 1;
}

// str and bytes hash and compare a step for so many bytes; a hash once made is kept.
std::uint64_t text_hash_steps(std::size_t n, bool hashed) { return hashed ? 1 : 1 + n / kBytesPerHashStep; }
std::uint64_t text_compare_steps(std::size_t n) { return kBytesCompareBase + n / kBytesPerCompareStep; }
std::size_t text_bytes(PyObject* o) {
    return PyUnicode_CheckExact(o) ? static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)) * PyUnicode_KIND(o)
                                   : static_cast<std::size_t>(PyBytes_GET_SIZE(o));
}

// Where a range keeps its start, stop and step, as the type's own member
// table says: a range key hashed over and over should not cost three
// attribute lookups each time.
struct RangeMembers {
    static constexpr const char* kNames[3] = {"start", "stop", "step"};
    Py_ssize_t offset[3] = {-1, -1, -1};
    RangeMembers() {
        for (const PyMemberDef* m = PyRange_Type.tp_members; m && m->name; ++m)
            for (int i = 0; i < 3; ++i)
                if (std::strcmp(m->name, kNames[i]) == 0 && (m->type == T_OBJECT_EX || m->type == T_OBJECT)) offset[i] = m->offset;
    }
};

void Decoder::deep(unsigned depth) {
    // deeper, comparing or hashing could overflow the C stack
    if (depth > kMaxKeyDepth) refuse("a key holding tuples or frozensets over %u deep is refused", kMaxKeyDepth);
}

std::uint64_t Decoder::range_steps(PyObject* key) {
    static const RangeMembers members;
    std::uint64_t n = 1;
    for (int i = 0; i < 3; ++i) {
        const Py_ssize_t at = members.offset[i];
        if (at >= 0) n += digits(*reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(key) + at));
        else n += digits(made(PyObject_GetAttrString(key, RangeMembers::kNames[i])).get());
    }
    return n;
}

// The kinds the table above prices; numpy's only once numpy is loaded (only
// the answer's own dtype calls and scalars make them).
enum class Kind { Int, Bool, Float, Complex, Str, Bytes, Tuple, Frozenset, Range, Dtype, Scalar, Other };

Kind kind_of(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyLong_Type) return Kind::Int;
    if (t == &PyFloat_Type) return Kind::Float;
    if (t == &PyUnicode_Type) return Kind::Str;
    if (t == &PyTuple_Type) return Kind::Tuple;
    if (t == &PyBytes_Type) return Kind::Bytes;
    if (t == &PyBool_Type) return Kind::Bool;
    if (t == &PyComplex_Type) return Kind::Complex;
    if (t == &PyFrozenSet_Type) return Kind::Frozenset;
    if (t == &PyRange_Type) return Kind::Range;
    if (numpy_ready() && PyArray_DescrCheck(o)) return Kind::Dtype;
    if (numpy_ready() && PyArray_IsScalar(o, Generic)) return Kind::Scalar;
    return Kind::Other;
}

bool is_number(Kind k) { return k == Kind::Int || k == Kind::Bool || k == Kind::Float || k == Kind::Complex; }

// Hashing `key`, paid as it is walked (a tuple item by item, so a long one
// is refused, and hears Ctrl-C, before CPython walks it); the steps paid.
std::uint64_t Decoder::pay_hash(PyObject* key, unsigned depth) {
    switch (kind_of(key)) {
        case Kind::Int: return pay(digits(key));
        case Kind::Float: return pay(kFloatPrice.hashing);
        case Kind::Complex: return pay(kComplexPrice.hashing);
        case Kind::Str: return pay(text_hash_steps(text_bytes(key), reinterpret_cast<PyASCIIObject*>(key)->hash != -1));
        case Kind::Bytes: return pay(text_hash_steps(text_bytes(key), reinterpret_cast<PyBytesObject*>(key)->ob_shash != -1));
        case Kind::Tuple: {
            deep(depth);
            std::uint64_t n = pay(1);
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i) n = add_steps(n, pay_hash(PyTuple_GET_ITEM(key, i), depth + 1));
            return n;
        }
        case Kind::Frozenset:  // from its items' hashes, which it keeps
            return pay(reinterpret_cast<PySetObject*>(key)->hash != -1 ? 1 : 1 + static_cast<std::uint64_t>(PySet_GET_SIZE(key)));
        case Kind::Range: return pay(range_steps(key) + kRangeHashSteps);
        case Kind::Dtype: return pay(kDtypePrice.hashing);
        case Kind::Scalar: return pay(kScalarPrice.hashing);
        default: return pay(1);
    }
}

// Its own part of a compare: with one of its kind, or with a number.
std::uint64_t Decoder::part_steps(PyObject* key) {
    switch (kind_of(key)) {
        case Kind::Int: return digits(key);
        case Kind::Float: return kFloatPrice.comparing;
        case Kind::Complex: return kComplexPrice.comparing;
        case Kind::Str:
        case Kind::Bytes: return text_compare_steps(text_bytes(key));
        case Kind::Range: return range_steps(key);
        case Kind::Dtype: return kDtypePrice.comparing;
        case Kind::Scalar: return kScalarPrice.comparing;
        default: return 1;
    }
}

// numpy reading `key` whole, comparing it with a numpy scalar or dtype: a
// tuple item by item, a range by its length; paid as it is walked.
std::uint64_t Decoder::pay_read(PyObject* key, unsigned depth) {
    switch (kind_of(key)) {
        case Kind::Tuple: {
            deep(depth);
            std::uint64_t n = pay(1);
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i)
                n = add_steps(n, add_steps(pay(kNumpyItemSteps), pay_read(PyTuple_GET_ITEM(key, i), depth + 1)));
            return n;
        }
        case Kind::Range: {
            const Py_ssize_t length = PyObject_Length(key);
            if (length < 0) {  // past a Py_ssize_t: more than any answer pays for
                PyErr_Clear();
                return pay(UINT64_MAX);
            }
            return pay(add_steps(range_steps(key), times_steps(static_cast<std::uint64_t>(length), kNumpyItemSteps)));
        }
        default: return pay(part_steps(key));
    }
}

// Two hashes both made and kept that differ: the two values differ.
bool kept_hashes_differ(Py_hash_t a, Py_hash_t b) { return a != -1 && b != -1 && a != b; }

// Two exact ints of one value, read as CPython's compare reads them.
bool same_int(PyObject* a, PyObject* b) {
    if (Py_SIZE(a) != Py_SIZE(b)) return false;
    const std::size_t n = static_cast<std::size_t>(std::abs(Py_SIZE(a)));
    return std::memcmp(reinterpret_cast<PyLongObject*>(a)->ob_digit, reinterpret_cast<PyLongObject*>(b)->ob_digit, n * sizeof(digit)) == 0;
}

// Numbers of two kinds (int, bool, float, complex): CPython's compare of
// them calls nothing else.
Same equal_numbers(PyObject* a, PyObject* b) {
    const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
    if (equal < 0) throw PythonError{};
    return equal ? Same::Equal : Same::Unequal;
}

// Two ranges of one start, stop and step.
bool same_range(PyObject* a, PyObject* b) {
    static const RangeMembers members;
    for (const Py_ssize_t at : members.offset) {
        if (at < 0) return false;
        auto member = [at](PyObject* r) { return *reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(r) + at); };
        if (!PyLong_CheckExact(member(a)) || !PyLong_CheckExact(member(b)) || !same_int(member(a), member(b))) return false;
    }
    return true;
}

Same surely(bool equal) { return equal ? Same::Equal : Same::Unequal; }

// What `held == key` costs CPython at `place`, `held` the key already in a
// container and `key` the one going in (or an item of each), paid as it is
// walked, and whether they are surely equal or unequal where that is cheap
// to tell, so that the walk stops where CPython's compare stops. Only the
// shortcuts CPython's compare of that pair takes there are taken.
Compare Decoder::compare(PyObject* held, PyObject* key, Place place, unsigned depth) {
    if (held == key) return {0, Same::Equal};  // the very object: no compare
    const Kind a = kind_of(held), b = kind_of(key);
    if (a == Kind::Dtype && b == Kind::Dtype) {  // what numpy's compare of two dtypes asks
        const std::uint64_t steps = pay(add_steps(part_steps(held), part_steps(key)));
        return {steps, surely(PyArray_EquivTypes(reinterpret_cast<PyArray_Descr*>(held), reinterpret_cast<PyArray_Descr*>(key)))};
    }
    if (a == Kind::Scalar || b == Kind::Scalar || a == Kind::Dtype || b == Kind::Dtype) {
        const std::uint64_t steps = pay_read(held, depth);
        return {add_steps(steps, pay_read(key, depth)), Same::Unknown};
    }
    if (a != b) {
        // numbers of two kinds: CPython's own compare of them, which calls nothing else
        if (is_number(a) && is_number(b)) {
            const std::uint64_t steps = pay(add_steps(part_steps(held), part_steps(key)));
            return {steps, equal_numbers(held, key)};
        }
        return {pay(kFallbackSteps), Same::Unequal};  // each declines the other: identity decides
    }
    switch (a) {
        case Kind::Int: {
            if (Py_SIZE(held) != Py_SIZE(key)) return {pay(1), Same::Unequal};
            const std::uint64_t steps = pay(2 * digits(key));
            return {steps, surely(same_int(held, key))};
        }
        case Kind::Bool: return {pay(2), Same::Unequal};  // True and False
        case Kind::Float: {
            const std::uint64_t steps = pay(2 * kFloatPrice.comparing);
            return {steps, surely(PyFloat_AS_DOUBLE(held) == PyFloat_AS_DOUBLE(key))};
        }
        case Kind::Complex: {
            const std::uint64_t steps = pay(2 * kComplexPrice.comparing);
            const Py_complex h = reinterpret_cast<PyComplexObject*>(held)->cval, k = reinterpret_cast<PyComplexObject*>(key)->cval;
            return {steps, surely(h.real == k.real && h.imag == k.imag)};
        }
        case Kind::Str: {
            // str == reads no hash: equal lengths and kinds mean a memcmp
            const std::uint64_t times = place == Place::Set ? 2 : 1;  // where they differ
            if (PyUnicode_GET_LENGTH(held) != PyUnicode_GET_LENGTH(key) || PyUnicode_KIND(held) != PyUnicode_KIND(key))
                return {pay(times), Same::Unequal};
            const std::uint64_t steps = pay(2 * text_compare_steps(text_bytes(key)));
            if (std::memcmp(PyUnicode_DATA(held), PyUnicode_DATA(key), text_bytes(key)) == 0) return {steps, Same::Equal};
            return {add_steps(steps, times > 1 ? pay(steps) : 0), Same::Unequal};
        }
        case Kind::Bytes: {
            // bytes == reads no hash either, but tests the first byte first
            if (PyBytes_GET_SIZE(held) != PyBytes_GET_SIZE(key) || PyBytes_AS_STRING(held)[0] != PyBytes_AS_STRING(key)[0])
                return {pay(1), Same::Unequal};
            const std::uint64_t steps = pay(2 * text_compare_steps(text_bytes(key)));
            return {steps, surely(std::memcmp(PyBytes_AS_STRING(held), PyBytes_AS_STRING(key), text_bytes(key)) == 0)};
        }
        case Kind::Range: {
            // equal where start, stop and step are; others may be too (range(0, 3, 2) == range(0, 4, 2))
            const std::uint64_t steps = pay(add_steps(part_steps(held), part_steps(key)));
            return {steps, same_range(held, key) ? Same::Equal : Same::Unknown};
        }
        case Kind::Tuple: {
            // item by item, up to the shorter one's length or the first pair
            // surely unequal, then the lengths: no length shortcut
            deep(depth);
            const Py_ssize_t n = std::min(PyTuple_GET_SIZE(held), PyTuple_GET_SIZE(key));
            Compare all{pay(1), Same::Equal};
            // items that are the very object are paid for in runs: a walk of
            // shared items costs about what CPython's does
            std::uint64_t run = 0;
            auto pay_run = [&] { all.steps = add_steps(all.steps, pay(std::exchange(run, 0) * kTupleItemSteps)); };
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *x = PyTuple_GET_ITEM(held, i), *y = PyTuple_GET_ITEM(key, i);
                if (x == y) {
                    if (++run == kTicksPerSignalCheck) pay_run();
                    continue;
                }
                ++run;
                pay_run();
                const Compare item = compare(x, y, Place::Item, depth + 1);
                all.steps = add_steps(all.steps, item.steps);
                if (item.same == Same::Unequal) return {all.steps, Same::Unequal};
                if (item.same == Same::Unknown) all.same = Same::Unknown;
            }
            pay_run();
            if (PyTuple_GET_SIZE(held) != PyTuple_GET_SIZE(key)) all.same = Same::Unequal;
            return all;
        }
        case Kind::Frozenset: {
            // frozenset == tests sizes and kept hashes first
            deep(depth);
            const auto *h = reinterpret_cast<PySetObject*>(held), *k = reinterpret_cast<PySetObject*>(key);
            if (h->used != k->used || kept_hashes_differ(h->hash, k->hash)) return {pay(1), Same::Unequal};
            return frozensets(held, key, depth);
        }
        default: return {pay(add_steps(part_steps(held), part_steps(key))), Same::Unknown};
    }
}

// Two frozensets of one size and hash: CPython looks each item of `held` up
// in `key`, in held's table order, up to the first it does not find; each
// lookup compares the item with those of its hash it meets in key's table
// (again where it meets one again), up to the item itself or an equal one.
// An item both share costs no compare. A frozenset never changes once made,
// so this walk of their tables may hear Ctrl-C.
Compare Decoder::frozensets(PyObject* held, PyObject* key, unsigned depth) {
    Compare all{pay(1), Same::Equal};
    Py_ssize_t pos = 0;
    PyObject* item = nullptr;
    Py_hash_t hash = 0;
    while (_PySet_NextEntry(held, &pos, &item, &hash)) {
        all.steps = add_steps(all.steps, pay(kFrozensetItemSteps));
        bool met = false;
        const tables::Met end = tables::walk_set(key, item, hash, [&](PyObject* other) {
            met = true;
            const Compare c = compare(other, item, Place::Set, depth + 1);
            all.steps = add_steps(all.steps, c.steps);
            return c.same == Same::Equal;
        });
        if (end == tables::Met::Empty) {
            if (!met) return {all.steps, Same::Unequal};  // surely not there: the compare ends
            all.same = Same::Unknown;
        }
    }
    return all;
}

// A key's hash, its price paid first (`paid`: how much). An int of one digit
// and a str whose hash is kept have theirs read here, as CPython's own hash
// reads them; a str's is made by its type's own hash.
inline Py_hash_t Decoder::hash_of(PyObject* key, std::uint64_t* paid) {
    PyTypeObject* type = Py_TYPE(key);
    if (type == &PyUnicode_Type) {
        const Py_hash_t kept = reinterpret_cast<PyASCIIObject*>(key)->hash;
        const std::uint64_t steps = pay(text_hash_steps(text_bytes(key), kept != -1));
        if (paid) *paid = steps;
        if (kept != -1) return kept;
        const Py_hash_t hash = type->tp_hash(key);
        if (hash == -1) throw PythonError{};
        return hash;
    }
    if (type == &PyLong_Type && std::abs(Py_SIZE(key)) <= 1) {
        pay(1);
        if (paid) *paid = 1;
        const auto d = static_cast<Py_hash_t>(reinterpret_cast<PyLongObject*>(key)->ob_digit[0]);
        return Py_SIZE(key) == 0 ? 0 : Py_SIZE(key) > 0 ? d : d == 1 ? -2 : -d;
    }
    return hash_other(key, paid);
}

Py_hash_t Decoder::hash_other(PyObject* key, std::uint64_t* paid) {
    const std::uint64_t steps = pay_hash(key, 1);
    if (paid) *paid = steps;
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) throw PythonError{};
    return hash;
}

// What inserting `key` compares: `walk(meet)` walks the container's table
// for it, giving meet(k) each key of its hash before it, and where it ended.
// Those met are held (in `met`) and paid for in order, up to one equal, as
// CPython's insert compares them; the outcome is Equal where the key or an
// equal one is there, Unequal where surely none is. Pricing may hear
// Ctrl-C, and Python code run at a look could change the container: then
// the walk is made again, and what it meets now is priced anew.
template <class Walk>
Compare Decoder::priced(PyObject* key, Place place, Walk walk, std::vector<Ref>& met) {
    auto meet = [&met](PyObject* k) {
        met.push_back(Ref::borrowed(k));
        return false;
    };
    for (;;) {
        met.clear();
        const tables::Met end = walk(meet);
        Compare all{0, end == tables::Met::Itself ? Same::Equal : Same::Unequal};
        const std::uint64_t looks = looks_;
        for (const Ref& k : met) {
            const Compare c = compare(k.get(), key, place, 1);
            all.steps = add_steps(all.steps, c.steps);
            if (c.same == Same::Equal) {  // CPython stops at an equal key
                all.same = Same::Equal;
                break;
            }
            if (c.same == Same::Unknown) all.same = Same::Unknown;
        }
        if (looks == looks_) return all;
        std::vector<Ref> again;
        if (walk([&again](PyObject* k) {
                again.push_back(Ref::borrowed(k));
                return false;
            }) == end &&
            std::equal(met.begin(), met.end(), again.begin(), again.end(), [](const Ref& x, const Ref& y) { return x.get() == y.get(); }))
            return all;
    }
}

// A walk's `same` that stops at the first key of the hash met.
bool meets_any(PyObject*) { return true; }

// Keys of one hash in one container are compared with each other as they
// go in: each insert pays first for the compares CPython will make, read
// from the container's own table, so no run of equal-hash keys (ints equal
// modulo 2**61 - 1, frozensets solved for one hash) nor of equal but
// distinct values grows quadratic. An OrderedDict looks each key up twice
// (its dict, then its own index), and its keys all again as it grows
// (`shared_hashes`: two of its keys share a hash). Whether a key of its hash
// was met.
bool Decoder::insert(PyObject* c, Fill fill, PyObject* key, PyObject* value, bool shared_hashes) {
    tick();
    std::uint64_t hashing = 0;
    const Py_hash_t hash = hash_of(key, &hashing);
    if (fill == Fill::Set) return set_insert(c, key, hash, hashing);
    // most keys find a free slot first, and most others meet no key of their
    // hash on the way to one: CPython compares nothing
    if (fill == Fill::Dict && (tables::dict_slot_free(c, hash) || tables::walk_dict(c, key, hash, meets_any) == tables::Met::Empty)) {
        check(_PyDict_SetItem_KnownHash(c, key, value, hash));
        return false;
    }
    std::vector<Ref> met;
    const Compare found = priced(key, Place::Dict, [&](auto meet) { return tables::walk_dict(c, key, hash, meet); }, met);
    if (fill == Fill::Dict) {
        // surely equal to none of those met (only a combined table's walk meets
        // any): CPython need compare none
        std::optional<tables::HiddenHashes> hidden;
        if (found.same == Same::Unequal && !met.empty()) hidden.emplace(c, hash);
        check(_PyDict_SetItem_KnownHash(c, key, value, hash));
        return !met.empty();
    }
    // PyODict_SetItem hashes the key again; its own index looks the key up
    // again: in this table as the dict did, or in the grown one, where it
    // finds all its keys again too
    pay(hashing);
    const std::size_t grown = found.same == Same::Equal ? 0 : tables::size_grown_for(c);
    if (grown && (shared_hashes || !met.empty())) price_regrowth(c, grown, key, hash);
    else if (!grown) pay(found.steps);
    check(PyODict_SetItem(c, key, value));
    return !met.empty();
}

// A set's insert, made here where the walk tells its outcome (the key or an
// equal one is there, or surely none is): the key put where CPython puts
// it, its table grown as CPython grows it, with no compare or hash made
// again. Else, or where Python code took keys out of the set, PySet_Add
// decides, hashing the key again (`hashing` paid again).
bool Decoder::set_insert(PyObject* s, PyObject* key, Py_hash_t hash, std::uint64_t hashing) {
    setentry* slot = nullptr;
    // most keys meet no key of their hash on the way to a free slot
    if (tables::set_without_dummies(s) && tables::walk_set(s, key, hash, meets_any, &slot) == tables::Met::Empty) {
        if (!tables::set_place(s, slot, key, hash)) throw std::bad_alloc();
        return false;
    }
    std::vector<Ref> met;
    const Compare found = priced(key, Place::Set, [&](auto meet) { return tables::walk_set(s, key, hash, meet, &slot); }, met);
    if (found.same == Same::Equal) return !met.empty();
    if (found.same == Same::Unequal && tables::set_without_dummies(s)) {
        if (!tables::set_place(s, slot, key, hash)) throw std::bad_alloc();
        return !met.empty();
    }
    pay(hashing);
    check(PySet_Add(s, key));
    return !met.empty();
}

// An OrderedDict about to grow its table to `size` slots as `key` goes in:
// its own index then finds each key again, the new one last, each compared
// with the keys of its hash it meets before itself. Priced by laying the
// keys out as the grown table will (in order, each in the first free slot of
// its probe); the keys held meanwhile.
void Decoder::price_regrowth(PyObject* od, std::size_t size, PyObject* key, Py_hash_t hash) {
    std::vector<Ref> keys;
    std::vector<Py_hash_t> hashes;
    tables::each_entry(od, [&](PyObject* k, Py_hash_t h) {
        keys.push_back(Ref::borrowed(k));
        hashes.push_back(h);
    });
    keys.push_back(Ref::borrowed(key));
    hashes.push_back(hash);
    std::vector<std::int64_t> slots(size, -1);
    const std::size_t mask = size - 1;
    for (std::size_t j = 0; j < hashes.size(); ++j) {
        tick();
        tables::probe_dict(mask, hashes[j], [&](std::size_t i) { return slots[i] < 0 && (slots[i] = static_cast<std::int64_t>(j), true); });
    }
    for (std::size_t j = 0; j < hashes.size(); ++j) {
        tick();
        tables::probe_dict(mask, hashes[j], [&](std::size_t i) {
            const std::size_t other = static_cast<std::size_t>(slots[i]);
            if (other == j) return true;
            if (hashes[other] == hashes[j]) compare(keys[other].get(), keys[j].get(), Place::Dict, 1);
            return false;
        });
    }
}

// Item i of a tuple or list, held while the full expression it is in runs:
// Python code run at a look could empty a list the answer made meanwhile.
Ref item_of(PyObject* sequence, Py_ssize_t i) { return Ref::borrowed(PySequence_Fast_GET_ITEM(sequence, i)); }

// frozenset(items), each item inserted as ADDITEMS inserts it; out of the
// collector's sight until full, as Python code could hash it half made.
Ref Decoder::frozenset_of(PyObject* sequence) {
    Ref s = made(PyFrozenSet_New(nullptr));
    PyObject_GC_UnTrack(s.get());
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) insert(s.get(), Fill::Set, item_of(sequence, i).get());
    PyObject_GC_Track(s.get());
    return s;
}

// set(list): the set on the stack, able to take more items there.
Word Decoder::set_of(PyObject* list) {
    store::Owned set(pendings_, store::open_word(made(PySet_New(nullptr)).release()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) insert(object(set.word), Fill::Set, item_of(list, i).get());
    return set.release();
}

void Decoder::push_global(std::string_view module, std::string_view name) {
    const Global* g = allowed(module, name);
    if (!g) {
        Ref m = made(PyUnicode_DecodeUTF8(module.data(), static_cast<Py_ssize_t>(module.size()), "backslashreplace"));
        Ref n = made(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "backslashreplace"));
        refuse("global '%U.%U' is forbidden", m.get(), n.get());
    }
    stack_.push(static_cast<Word>(g - kAllowed) << 2 | 1);
}

void Decoder::stack_global() {
    Ref name = pop_value(), module = pop_value();
    if (!PyUnicode_CheckExact(name.get()) || !PyUnicode_CheckExact(module.get())) refuse("STACK_GLOBAL requires str");
    Py_ssize_t nm = 0, nn = 0;
    const char* m = PyUnicode_AsUTF8AndSize(module.get(), &nm);
    const char* n = m ? PyUnicode_AsUTF8AndSize(name.get(), &nn) : nullptr;
    if (!n) {
        PyErr_Clear();  // a lone surrogate: no allowed name has one
        refuse("global '%U.%U' is forbidden", module.get(), name.get());
    }
    push_global({m, static_cast<std::size_t>(nm)}, {n, static_cast<std::size_t>(nn)});
}

// A global taken as a value: only the types load as themselves.
Ref Decoder::global_value(const Global& g) {
    if (g.type) return Ref::borrowed(reinterpret_cast<PyObject*>(g.type));
    switch (g.what) {
        case Callee::OrderedDict: return Ref::borrowed(ordered_dict());
        case Callee::Ndarray: need_numpy(); return Ref::borrowed(reinterpret_cast<PyObject*>(&PyArray_Type));
        case Callee::Dtype: need_numpy(); return Ref::borrowed(reinterpret_cast<PyObject*>(&PyArrayDescr_Type));
        default: refuse("global '%s.%s' is taken only as numpy's pickles call it", g.module, g.name);
    }
}

// range(start, stop, step): its length is a division of ints that may be as
// long as the answer, so the work is paid for.
Ref Decoder::range_of(PyObject* const* a, PyObject* args) {
    std::uint64_t steps = 0;
    if (__builtin_mul_overflow(digits(a[0]) + digits(a[1]) + 1, digits(a[2]), &steps)) steps = UINT64_MAX;
    spend(steps, "call of 'builtins.range'");
    return made(PyObject_Call(reinterpret_cast<PyObject*>(&PyRange_Type), args, nullptr));
}

PyObject* Decoder::ordered_dict() {
    if (!ordered_dict_) {
        Ref collections = made(PyImport_ImportModule("collections"));
        ordered_dict_ = made(PyObject_GetAttrString(collections.get(), "OrderedDict"));
    }
    return ordered_dict_.get();
}

// The items of a tuple's word, the answer's bytes among them kept as such;
// a tuple of any other word is made (`keep` holds it).
Items Decoder::items_of(Word w, Ref& keep) {
    Items items;
    if (is_pending(w) && pendings_[w].kind == Pending::Kind::Items) {
        const Pending& p = pendings_[w];
        items.count = p.count;
        for (std::size_t i = 0; i < p.count; ++i) {
            if (is_object(p.items[i])) {
                items.object[i] = object(p.items[i]);
                continue;
            }
            const Pending& raw = pendings_[p.items[i]];
            items.raw[i] = Source{nullptr, raw.at, raw.size, raw.bytearray};
        }
        return items;
    }
    keep = value(w);
    if (!PyTuple_CheckExact(keep.get())) return items;
    items.count = static_cast<std::size_t>(PyTuple_GET_SIZE(keep.get()));
    for (std::size_t i = 0; i < items.count && i < Pending::kMaxItems; ++i)
        items.object[i] = PyTuple_GET_ITEM(keep.get(), static_cast<Py_ssize_t>(i));
    return items;
}

// The calls pickle and numpy make for the allowed values, in exactly their
// forms: nothing is called that could allocate more than the answer holds.
Word Decoder::call(const Global& g, Word args_word) {
    // the calls that take the answer's bytes take them as they lie
    const bool raw_args = g.what == Callee::Bytearray || g.what == Callee::Scalar || g.what == Callee::Frombuffer;
    Ref keep;
    if (raw_args) {
        const Items a = items_of(args_word, keep);
        const std::size_t n = a.count;
        if (keep && !PyTuple_CheckExact(keep.get())) refuse("the arguments of '%s.%s' are no tuple", g.module, g.name);
        switch (g.what) {
            case Callee::Bytearray:
                if (n == 0) return holding(made(PyByteArray_FromStringAndSize(nullptr, 0)));
                if (n == 1 && a.is_bytes(0)) {
                    const Source s = a.source(0);
                    copy(s.size, g.name);
                    const char* from = s.object ? PyBytes_AS_STRING(s.object) : reinterpret_cast<const char*>(in_ + s.at);
                    return holding(bytes_of(from, s.size, true));
                }
                break;
            case Callee::Scalar:
                // scalar(dtype, its bytes)
                if (n == 2 && a.object[0] && a.is_bytes(1)) return holding(scalar_of(a.object[0], a.source(1)));
                break;
            case Callee::Frombuffer:
                // _frombuffer(buffer, dtype, shape, order): the buffer's bytes in that order
                if (n == 4 && a.is_bytes_like(0) && a.object[1] && a.object[2] && a.object[3] &&
                    (is_text(a.object[3], "C") || is_text(a.object[3], "F"))) {
                    Ref array = new_array(a.object[1], a.object[2], a.source(0), is_text(a.object[3], "F"), true, "numpy array");
                    // a read-only array's buffer, and read-only as numpy loads it
                    if (!a.is_bytearray(0)) PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(array.get()), NPY_ARRAY_WRITEABLE);
                    return holding(std::move(array));
                }
                break;
            default:
                break;
        }
        refuse("call of '%s.%s' refused: not with the arguments pickle gives it", g.module, g.name);
    }
    keep = value(args_word);
    PyObject* args = keep.get();
    if (!PyTuple_CheckExact(args)) refuse("the arguments of '%s.%s' are no tuple", g.module, g.name);
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject* a[4] = {};
    for (Py_ssize_t i = 0; i < n && i < 4; ++i) a[i] = PyTuple_GET_ITEM(args, i);
    auto result = [](PyObject* o) { return holding(made(o)); };
    switch (g.what) {
        case Callee::Bytes:
            // bytes(): pickle's b"" below protocol 3, with no fix_imports
            if (n == 0) return result(PyBytes_FromStringAndSize(nullptr, 0));
            break;
        case Callee::Complex:
            if (n == 2 && PyFloat_CheckExact(a[0]) && PyFloat_CheckExact(a[1]))
                return result(PyComplex_FromDoubles(PyFloat_AS_DOUBLE(a[0]), PyFloat_AS_DOUBLE(a[1])));
            break;
        case Callee::Set:
        case Callee::Frozenset:
            if (n == 1 && PyList_CheckExact(a[0])) {
                copy(static_cast<std::size_t>(PyList_GET_SIZE(a[0])), g.name);
                if (g.what == Callee::Set) return set_of(a[0]);
                // CPython's one empty frozenset, as frozenset([]) gives it
                if (!PyList_GET_SIZE(a[0])) return result(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyFrozenSet_Type)));
                return holding(frozenset_of(a[0]));
            }
            break;
        case Callee::Range:
            if (n == 3 && PyLong_CheckExact(a[0]) && PyLong_CheckExact(a[1]) && PyLong_CheckExact(a[2])) return holding(range_of(a, args));
            break;
        case Callee::Slice:
            if (n != 3) break;
            // a slice frees its items by plain recursion, so nested ones could overflow the C stack
            if (PySlice_Check(a[0]) || PySlice_Check(a[1]) || PySlice_Check(a[2]))
                refuse("call of '%s.%s' refused: a slice holding a slice", g.module, g.name);
            return result(PySlice_New(a[0], a[1], a[2]));
        case Callee::OrderedDict:
            if (n == 0) return store::open_word(made(PyObject_CallNoArgs(ordered_dict())).release());
            break;
        case Callee::Dtype: {
            Items items;
            items.count = static_cast<std::size_t>(n);
            for (Py_ssize_t i = 0; i < n && i < 3; ++i) items.object[i] = a[i];
            return dtype_call(items);
        }
        case Callee::Reconstruct:
            // _reconstruct(ndarray, (0,), b'b'): an empty array the state fills
            if (n == 3 && numpy_ready() && a[0] == reinterpret_cast<PyObject*>(&PyArray_Type) && PyTuple_CheckExact(a[1]) &&
                PyTuple_GET_SIZE(a[1]) == 1 && is_int(PyTuple_GET_ITEM(a[1], 0), 0) && PyBytes_CheckExact(a[2]) &&
                PyBytes_GET_SIZE(a[2]) == 1 && PyBytes_AS_STRING(a[2])[0] == 'b') {
                Pending p{};
                p.kind = Pending::Kind::Array;
                return pendings_.add(p);
            }
            break;
        default:
            break;
    }
    refuse("call of '%s.%s' refused: not with the arguments pickle gives it", g.module, g.name);
}

void Decoder::reduce() {
    store::Owned args(pendings_, pop());
    const Word callee = pop();
    if (!is_global(callee)) {
        store::Owned dropped(pendings_, callee);
        if (is_object(callee) && !PyCallable_Check(object(callee)))
            fail(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(object(callee))->tp_name);
        refuse("REDUCE of something that is no allowed global");
    }
    stack_.push(call(kAllowed[callee >> 2], args.word));
}

// cls.__new__(cls, *args): an empty OrderedDict the items fill
void Decoder::newobj() {
    Ref args = pop_value();
    const Word cls = pop();
    drop(cls);
    if (!is_global(cls) || kAllowed[cls >> 2].what != Callee::OrderedDict || !PyTuple_CheckExact(args.get()) ||
        PyTuple_GET_SIZE(args.get()))
        refuse("NEWOBJ is refused but for an empty OrderedDict");
    stack_.push(store::open_word(made(PyObject_CallNoArgs(ordered_dict())).release()));
}

// The state of a numpy dtype or array just made; nothing else takes one.
void Decoder::build() {
    store::Owned state(pendings_, pop());
    const Word target = top();
    if (!is_pending(target) || pendings_[target].value ||
        (pendings_[target].kind != Pending::Kind::Dtype && pendings_[target].kind != Pending::Kind::Array))
        refuse("BUILD is refused but for a numpy dtype or array");
    const Pending p = pendings_[target];
    Ref value;
    if (p.kind == Pending::Kind::Array) {
        Ref keep;
        value = array_from_state(items_of(state.word, keep));
    } else {
        Ref given = this->value(state.word);
        value = dtype_from_state(p, given.get());
    }
    pendings_[target].value = Ref(value).release();
    stack_.back() = holding(std::move(value));
    drop(target);  // the stack's reference to it
}

// dtype(typestr, False, True), typestr a bool, integer, float or complex
// type and its item size ("f8"); it is made when its state comes.
Word Decoder::dtype_call(const Items& args) {
    PyObject* typestr = args.count == 3 ? args.object[0] : nullptr;
    if (!typestr || !PyUnicode_CheckExact(typestr) || !is_flag(args.object[1], false) || !is_flag(args.object[2], true))
        refuse("numpy dtype refused: not the arguments numpy gives it");
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(typestr, &len);
    if (!s) PyErr_Clear();
    std::size_t itemsize = 0;
    bool ok = s && (len == 2 || len == 3) && s[0] && std::strchr("biufc", s[0]);
    for (Py_ssize_t i = 1; ok && i < len; ++i) {
        ok = s[i] >= '0' && s[i] <= '9';
        itemsize = itemsize * 10 + static_cast<std::size_t>(s[i] - '0');
    }
    if (!ok || itemsize == 0) refuse("numpy dtype %R refused: its items are not bool, integer, float or complex", typestr);
    Pending p{};
    p.kind = Pending::Kind::Dtype;
    p.typestr = Ref::borrowed(typestr).release();
    p.itemsize = static_cast<std::uint32_t>(itemsize);
    return pendings_.add(p);
}

// The dtype for the state numpy gives a plain dtype: (3, byte order, None,
// None, None, -1, -1, 0); the byte order '|' for one-byte items only.
Ref Decoder::dtype_from_state(const Pending& p, PyObject* state) {
    bool ok = PyTuple_CheckExact(state) && PyTuple_GET_SIZE(state) == 8;
    PyObject* s[8] = {};
    for (Py_ssize_t i = 0; ok && i < 8; ++i) s[i] = PyTuple_GET_ITEM(state, i);
    ok = ok && is_int(s[0], 3) && s[2] == Py_None && s[3] == Py_None && s[4] == Py_None && is_int(s[5], -1) &&
         is_int(s[6], -1) && is_int(s[7], 0);
    const bool one_byte = p.itemsize == 1;
    const char order = !ok ? 0 : is_text(s[1], "|") && one_byte ? '|' : is_text(s[1], "<") && !one_byte ? '<'
                                 : is_text(s[1], ">") && !one_byte ? '>' : 0;
    if (!order) refuse("numpy dtype %R refused: its state is not the one numpy gives it", p.typestr);
    need_numpy();
    PyArray_Descr* builtin = nullptr;
    if (!PyArray_DescrConverter(p.typestr, &builtin)) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
        PyErr_Clear();  // "data type 'f3' not understood"
        refuse("numpy dtype %R refused: numpy has no such dtype", p.typestr);
    }
    Ref shared(reinterpret_cast<PyObject*>(builtin));
    if (static_cast<std::size_t>(PyDataType_ELSIZE(builtin)) != p.itemsize || !std::strchr("biufc", builtin->kind))
        refuse("numpy dtype %R refused: numpy gives it another item size", p.typestr);
    // a dtype of its own, as numpy's unpickling gives: not the one numpy
    // shares; its byte order set as the state's sets it
    PyArray_Descr* own = PyArray_DescrNew(builtin);
    if (!own) throw PythonError{};
    const char native = PY_LITTLE_ENDIAN ? '<' : '>';
    own->byteorder = order == native ? '=' : order;
    return Ref(reinterpret_cast<PyObject*>(own));
}

// A dtype of the answer as an argument of `what`. Only the answer's own
// dtype calls make one, so it was checked; what it is made of is read from it.
Decoder::Dtype Decoder::made_dtype(PyObject* o, const char* what) {
    if (kind_of(o) != Kind::Dtype) refuse("%s refused: its dtype is no numpy dtype made from the answer", what);
    const auto* d = reinterpret_cast<const PyArray_Descr*>(o);
    const Py_ssize_t size = PyDataType_ELSIZE(d);
    if (!d->kind || !std::strchr("biufc", d->kind) || !d->byteorder || !std::strchr("=|<>", d->byteorder) || size <= 0)
        refuse("%s refused: its dtype is not of bool, integer, float or complex items", what);
    return Dtype{static_cast<std::size_t>(size), d->kind, d->byteorder == (PY_LITTLE_ENDIAN ? '>' : '<')};
}

// A new array of `dtype` and `shape` holding a copy of `data`, in Fortran
// order if so, each run of `swap` bytes reversed if set, made as numpy's
// unpickling makes it: from a state (`__setstate__`), or from a buffer
// (`_frombuffer`: a view of it reshaped). Its byte count must be exactly the
// items' (non-negative dimensions, no overflow).
Ref Decoder::new_array(PyObject* dtype, PyObject* shape, const Source& data, bool fortran, bool from_buffer, const char* what,
                       std::size_t swap) {
    const Dtype type = made_dtype(dtype, what);
    if (!PyTuple_CheckExact(shape)) refuse("%s refused: its shape is no tuple", what);
    const Py_ssize_t nd = PyTuple_GET_SIZE(shape);
    if (nd > NPY_MAXDIMS) fail(PyExc_ValueError, "maximum supported dimension for an ndarray is currently %d, found %zd", NPY_MAXDIMS, nd);
    npy_intp dims[NPY_MAXDIMS] = {};
    npy_intp count = 1;  // as numpy counts items: from a dimension of 0 on, none, whatever follows
    bool too_big = false;
    for (Py_ssize_t i = 0; i < nd; ++i) {
        PyObject* d = PyTuple_GET_ITEM(shape, i);
        if (!PyLong_CheckExact(d)) refuse("%s refused: its shape holds something that is no int", what);
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(d, &overflow);
        if (overflow < 0 || (!overflow && v < 0)) refuse("%s refused: its shape has a negative dimension", what);
        if (overflow > 0 || v > NPY_MAX_INTP) fail(PyExc_ValueError, "Maximum allowed dimension exceeded");
        dims[i] = static_cast<npy_intp>(v);
        too_big = too_big || __builtin_mul_overflow(count, dims[i], &count);
    }
    std::size_t need = 0;
    if (too_big || __builtin_mul_overflow(static_cast<std::size_t>(count), type.itemsize, &need) || need != data.size)
        refuse("%s refused: its shape %R of %zu-byte items does not fit its %zu bytes", what, shape, type.itemsize, data.size);
    copy(data.size, what);
    // numpy allocates an empty array with strides of 0, and no array whose
    // nonzero dimensions pass an npy_intp of bytes, (0, 2**62) of 8-byte
    // items among them, which __setstate__ makes all the same: an empty array
    // of a state is made of dimensions of 0, then given its own. _frombuffer's
    // reshape makes its view with that check (numpy's error is the cause).
    static constexpr npy_intp kNone[NPY_MAXDIMS] = {};
    const bool empty = count == 0;
    Py_INCREF(dtype);  // taken by numpy
    PyObject* array = PyArray_NewFromDescr(&PyArray_Type, reinterpret_cast<PyArray_Descr*>(dtype), static_cast<int>(nd),
                                           empty && !from_buffer ? kNone : dims, nullptr, nullptr,
                                           fortran ? NPY_ARRAY_F_CONTIGUOUS : 0, nullptr);
    if (!array) throw PythonError{};
    Ref made_array(array);
    auto* a = reinterpret_cast<PyArrayObject*>(array);
    if (empty) {
        // its shape, and strides as both lay them out (_array_fill_strides):
        // the item size times the dimensions after it (before it in Fortran
        // order), those of 0 skipped, the product wrapping at 64 bits as
        // numpy's own wraps; no item is ever read through them
        std::uint64_t step = type.itemsize;
        for (Py_ssize_t k = 0; k < nd; ++k) {
            const Py_ssize_t i = fortran ? k : nd - 1 - k;
            PyArray_DIMS(a)[i] = dims[i];
            PyArray_STRIDES(a)[i] = static_cast<npy_intp>(step);
            if (dims[i]) step *= static_cast<std::uint64_t>(dims[i]);
        }
    }
    if (static_cast<std::size_t>(PyArray_NBYTES(a)) != data.size) refuse("%s refused: numpy made it of another size", what);
    if (data.size) {
        if (!data.object) {
            copy_bytes(PyArray_BYTES(a), reinterpret_cast<const char*>(in_ + data.at), data.size, swap);
        } else {
            // exported while the copy hears Ctrl-C: Python code run at a look
            // cannot resize a bytearray of the answer under it
            const Exported from(data.object, PyBUF_SIMPLE);
            if (static_cast<std::size_t>(from.view.len) != data.size) refuse("%s refused: its bytes changed size", what);
            copy_bytes(PyArray_BYTES(a), static_cast<const char*>(from.view.buf), data.size, swap);
        }
    }
    return made_array;
}

// (1, shape, dtype, is_fortran, bytes): the state numpy gives an array
Ref Decoder::array_from_state(const Items& state) {
    if (state.count != 5 || !state.object[0] || !is_int(state.object[0], 1) || !state.object[3] || !PyBool_Check(state.object[3]) ||
        !state.is_bytes(4) || !state.object[1] || !state.object[2])
        refuse("numpy array refused: its state is not the one numpy gives it");
    PyObject* dtype_value = state.object[2];
    const Dtype dtype = made_dtype(dtype_value, "numpy array");
    PyObject* shape = state.object[1];
    const bool fortran = state.object[3] == Py_True;
    if (!dtype.swapped) return new_array(dtype_value, shape, state.source(4), fortran, false, "numpy array");
    // numpy loads such a state in the machine's byte order, with its own
    // dtype for it: each item swapped, or each half of a complex one
    Ref native(reinterpret_cast<PyObject*>(PyArray_DescrFromType(reinterpret_cast<PyArray_Descr*>(dtype_value)->type_num)));
    if (!native) throw PythonError{};
    const std::size_t swap = dtype.kind == 'c' ? dtype.itemsize / 2 : dtype.itemsize;
    return new_array(native.get(), shape, state.source(4), fortran, false, "numpy array", swap);
}

// scalar(dtype, bytes): numpy's scalar of those bytes, read from an aligned copy.
Ref Decoder::scalar_of(PyObject* dtype, const Source& data) {
    const Dtype type = made_dtype(dtype, "numpy scalar");
    if (data.size != type.itemsize) refuse("numpy scalar refused: its %zu bytes are not one %zu-byte item", data.size, type.itemsize);
    alignas(16) char item[64];
    if (data.size > sizeof item) refuse("numpy scalar refused: its items are over %zu bytes", sizeof item);
    std::memcpy(item, data.object ? PyBytes_AS_STRING(data.object) : reinterpret_cast<const char*>(in_ + data.at), data.size);
    return made(PyArray_Scalar(item, reinterpret_cast<PyArray_Descr*>(dtype), nullptr));
}

Ref Decoder::load() {
    for (;;) {
        tick();
        at_ = pos_;
        if (!left()) fail(PyExc_EOFError, "Ran out of input");
        const std::uint8_t code = in_[pos_++];
        if (code == 0x94) {  // MEMOIZE, after most values: a branch of its own, not the table's jump
            put(memo_count_);
            continue;
        }
        switch (code) {
            case '.': return stop();
            case 0x80: {  // PROTO
                std::uint64_t proto = uint(1);
                if (proto > 5) fail(PyExc_ValueError, "unsupported pickle protocol: %d", static_cast<int>(proto));
                break;
            }
            case 0x95: length(8, "FRAME", "FRAME length", "maximum"); break;  // frames only group the opcodes
            case '(': marks_.push_back(stack_.size()); break;
            case '0':  // POP; pickle pops the mark where the stack above it is empty
                if (stack_.size() > fence()) drop(stack_.take());
                else pop_mark();
                break;
            case '1': free_to(stack_, pop_mark()); break;  // POP_MARK
            case '2': stack_.push(shared(top())); break;  // DUP
            case 'N': push(Ref::borrowed(Py_None)); break;
            case 0x88: push(Ref::borrowed(Py_True)); break;
            case 0x89: push(Ref::borrowed(Py_False)); break;
            case 'I': push(int_text(line())); break;
            case 'L': push(long_text(line())); break;
            case 'J': push(made(PyLong_FromLong(static_cast<std::int32_t>(uint(4))))); break;
            case 'K': push(made(PyLong_FromLong(static_cast<long>(uint(1))))); break;
            case 'M': push(made(PyLong_FromLong(static_cast<long>(uint(2))))); break;
            case 0x8a: push(long_of(length(1, "LONG1"))); break;
            case 0x8b: {  // LONG4, its length signed
                const std::int32_t declared = static_cast<std::int32_t>(uint(4));
                if (declared < 0) refuse("LONG pickle has negative byte count");
                push(long_of(bytes_left_for(static_cast<std::uint64_t>(declared), "LONG4")));
                break;
            }
            case 'F': push(float_text(line())); break;
            case 'G': {  // BINFLOAT, big-endian IEEE double
                if (left() < 8) truncated();
                std::uint64_t bits;  // one load, swapped on a little-endian machine
                std::memcpy(&bits, in_ + pos_, sizeof bits);
                if (PY_LITTLE_ENDIAN) bits = __builtin_bswap64(bits);
                pos_ += 8;
                double d;
                std::memcpy(&d, &bits, sizeof d);
                push(made(PyFloat_FromDouble(d)));
                break;
            }
            case 'V': {
                std::string_view s = line();
                push(text(s.data(), s.size(), Text::RawEscape));
                break;
            }
            case 0x8c:  // SHORT_BINUNICODE
            case 'X':   // BINUNICODE
            case 0x8d: {  // BINUNICODE8
                std::size_t n = code == 0x8c ? length(1, "SHORT_BINUNICODE") : code == 'X' ? length(4, "BINUNICODE")
                                                                           : length(8, "BINUNICODE8", "BINUNICODE");
                push(text(take(n), n, Text::Utf8));
                break;
            }
            case 'C': push_raw(length(1, "SHORT_BINBYTES"), false); break;
            case 'B': push_raw(length(4, "BINBYTES"), false); break;
            case 0x8e: push_raw(length(8, "BINBYTES8", "BINBYTES"), false); break;
            case 0x96: push_raw(length(8, "BYTEARRAY8", "BYTEARRAY8"), true); break;
            case ')': push(made(PyTuple_New(0))); break;
            case ']': push(made(PyList_New(0))); break;
            case '}': stack_.push(store::open_word(made(PyDict_New()).release())); break;
            case 0x8f: stack_.push(store::open_word(made(PySet_New(nullptr)).release())); break;
            case 0x85:
            case 0x86:
            case 0x87: {  // TUPLE1 to TUPLE3
                std::size_t n = code - 0x84u;
                need(n);
                push_tuple(stack_.size() - n);
                break;
            }
            case 't': push_tuple(pop_mark()); break;
            case 'l': {
                Ref l = list_from(pop_mark());
                push(std::move(l));
                break;
            }
            case 0x91: {  // FROZENSET
                Ref t = tuple_from(pop_mark());
                push(frozenset_of(t.get()));
                break;
            }
            case 'd': {
                const std::size_t mark = pop_mark();
                store::Owned d(pendings_, store::open_word(made(PyDict_New()).release()));
                add_to(d.word, mark, Into::Dict, "DICT");
                stack_.push(d.release());
                break;
            }
            case 'a':  // APPEND
            case 's': {  // SETITEM
                const std::size_t n = code == 'a' ? 1 : 2;
                need(n + 1);
                const std::size_t first = stack_.size() - n;
                add_to(stack_[first - 1], first, code == 'a' ? Into::List : Into::Dict, code == 'a' ? "APPEND" : "SETITEM");
                break;
            }
            case 'e':     // APPENDS
            case 0x90:    // ADDITEMS
            case 'u': {   // SETITEMS
                const std::size_t mark = pop_mark();
                add_to(stack_[target_below_mark(mark)], mark, code == 'e' ? Into::List : code == 0x90 ? Into::Set : Into::Dict,
                       code == 'e' ? "APPENDS" : code == 0x90 ? "ADDITEMS" : "SETITEMS");
                break;
            }
            case 'p': {
                const Py_ssize_t index = index_line();
                if (index < 0) fail(PyExc_ValueError, "negative PUT argument");
                put(static_cast<std::uint64_t>(index));
                break;
            }
            case 'q': put(uint(1)); break;
            case 'r': put(uint(4)); break;
            case 'g': get(index_line()); break;
            case 'h': get(static_cast<Py_ssize_t>(uint(1))); break;
            case 'j': get(static_cast<Py_ssize_t>(uint(4))); break;
            case 'c': {  // GLOBAL
                std::string_view module = line();
                push_global(module, line());
                break;
            }
            case 0x93: stack_global(); break;
            case 'R': reduce(); break;
            case 0x81: newobj(); break;
            case 'b': build(); break;
            default:
                if (const Opcode* op = opcode(code); op && op->refused) refuse("opcode %s is refused", op->name);
                refuse("invalid load key, '\\x%02x'", static_cast<int>(code));
        }
    }
}

void Decoder::refuse_others() {
    if (refused_set_ || heard_ || PyErr_ExceptionMatches(PyExc_MemoryError) || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return;
    PyObject *type = nullptr, *cause = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &cause, &trace);
    PyErr_NormalizeException(&type, &cause, &trace);
    Ref refused(refused_()), held = Ref::borrowed(cause);
    PyErr_Restore(type, cause, trace);
    if (!refused) return;  // nothing to refuse with: the error stands
    const Opcode* op = at_ < size_ ? opcode(in_[at_]) : nullptr;
    if (op) _PyErr_FormatFromCause(refused.get(), "%s at byte %zu refused: %s: %S", op->name, at_, Py_TYPE(cause)->tp_name, cause);
    else _PyErr_FormatFromCause(refused.get(), "answer refused: %s: %S", Py_TYPE(cause)->tp_name, cause);
}

}  // namespace

PyObject* load_answer(const std::uint8_t* data, std::size_t size, PyObject* (*refused)(), const Instruments& instruments) {
    Decoder decoder(data, size, refused);
    Ref value;
    try {
        try {
            value = decoder.load();
            decoder.release(false);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            throw PythonError{};
        }
    } catch (const PythonError&) {
        value = Ref();
        decoder.refuse_others();
        decoder.release(true);
    }
    if (instruments.work) *instruments.work = decoder.work();
    return value.release();
}

PyObject* load_answer(const std::uint8_t* data, std::size_t size, PyObject* (*refused)()) {
    return load_answer(data, size, refused, Instruments{});
}

}  // namespace remote
