#include "zeltaremote_answer.hpp"

#include "tesk/bytes.hpp"
#include "zeltaremote_store.hpp"

#include <structmember.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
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
    ~Ref() { Py_XDECREF(o_); }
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
    Complex, Set, Frozenset, Bytearray, Range, Slice,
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
    {"builtins", "bytes", Callee::Type, &PyBytes_Type},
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

// What hashing a key or set item costs, and comparing it with an equal or a
// same-hash one, by its kind, in steps of about what comparing an int digit
// takes (2 ns), as bench/answer_costs.py measures them: no kind's step takes
// more than about four of an int's.
//
//   kind           hashing                           comparing
//   int            its 30-bit digits                 its digits
//   float          2                                 2
//   complex        3                                 4
//   str, bytes     1 once cached, else 1 + n / 16    2 + n / 32           (n bytes)
//   tuple          1 + its items' (never cached)     1 + for each item, 1 + its
//   frozenset      1 once cached, else 1 + size      1 + for each item, (7 + its) times the items of its hash
//   range          6 + digits of start, stop, step   1 + those digits
//   numpy dtype    8                                 180                  (against an int, numpy reads it as a dtype)
//   numpy scalar   4                                 384                  (against Python numbers, numpy's generic path)
//   None, bool     1                                 1
//
// A key inserted pays its hashing, and for each key of its hash already in
// that dict or set, its own comparing and that key's; one that is the very
// object there compares with nothing.
struct Price {
    std::uint64_t hashing, comparing;
};
constexpr Price kFloatPrice{2, 2}, kComplexPrice{3, 4}, kDtypePrice{8, 180}, kScalarPrice{4, 384};
constexpr std::uint64_t kBytesPerHashStep = 16, kBytesPerCompareStep = 32, kBytesCompareBase = 2;
constexpr std::uint64_t kTupleItemSteps = 1, kFrozensetItemSteps = 7, kRangeHashSteps = 5;

// Ctrl-C is looked for each time this many ticks have passed. A tick is an
// opcode, a key inserted, an item moved into a tuple or list, appended or
// freed from the stack or memo, a slot of the decoder's own tables rebuilt,
// or kBytesPerTick bytes copied or decoded, so no long step goes unheard.
constexpr std::uint64_t kTicksPerSignalCheck = 4096;
constexpr std::size_t kBytesPerTick = 4096;
// Bytes are copied and text decoded in slices of this many bytes.
constexpr std::size_t kSliceBytes = std::size_t{1} << 20;

// Visits to the slots of the decoder's own tables past this many a lookup
// (keyed tables at most half full take about 1.5), and a reserve, are paid
// for, a step each.
constexpr std::uint64_t kFreeVisits = 4;
constexpr std::uint64_t kVisitReserve = 1024;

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

// ---- the decoder ---------------------------------------------------------------------

class Decoder {
  public:
    Decoder(const std::uint8_t* data, std::size_t size, PyObject* (*refused)(), const store::TableKey& key)
        : in_(data, size), refused_(refused), copies_left_(size), work_left_(budget()) {
        tables_.key = key;
    }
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
    [[noreturn]] void truncated() { refuse("pickle data was truncated"); }
    std::size_t left() const { return in_.size - pos_; }
    const char* take(std::size_t n);
    std::uint64_t uint(std::size_t width);
    std::size_t length(std::size_t width, const char* opcode);
    std::size_t bytes_left_for(std::uint64_t n, const char* opcode);
    std::string_view line();
    std::uint64_t index_line(const char* opcode);
    Ref int_text(std::string_view text);
    Ref long_text(std::string_view text);
    void too_long(std::size_t digits);
    Ref int_of(const std::string& s, std::string_view text);
    Ref float_text(std::string_view text);
    void copy(std::size_t n, const char* what);
    void copy_bytes(char* to, const char* from, std::size_t n, std::size_t swap);
    Ref bytes_of(const char* p, std::size_t n, bool array);
    enum class Text { Utf8, RawEscape };
    Ref text(const char* p, std::size_t n, Text how);
    Ref long_of(std::size_t n);
    std::uint64_t budget() const { return kWorkFloor + kWorkPerByte * in_.size; }
    void spend(std::uint64_t steps, const char* what);
    void pay_visits();
    void tick(std::uint64_t n = 1) {
        const std::uint64_t before = ticks_;
        ticks_ += n;
        if (before / kTicksPerSignalCheck != ticks_ / kTicksPerSignalCheck && PyErr_CheckSignals() < 0) {
            heard_ = true;  // Ctrl-C ends a long answer
            throw PythonError{};
        }
    }
    static void tick_for(void* decoder, std::uint64_t n) { static_cast<Decoder*>(decoder)->tick(n); }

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
    void push(Ref o) { stack_.push(holding(std::move(o))); }
    // a new dict or set on the stack: the place that alone may fill it
    void push_open(Ref o) { stack_.push(sides_.add_open(o.release())); }
    void drop(Word w) {
        store::drop(w, sides_, [this](std::uint64_t slots) { tick(slots); });  // a tick a slot walked
    }
    Word shared(Word w) noexcept { return store::shared(w, sides_); }
    std::size_t pop_mark();
    std::size_t target_below_mark(std::size_t mark);
    Ref value(Word w);
    template <class Put>
    void take_items(PyObject* filled, std::size_t first, Put put);
    Ref tuple_from(std::size_t first);
    Ref list_from(std::size_t first);
    void free_to(store::Words& words, std::size_t n);
    void put(std::uint64_t index);
    void get(std::uint64_t index);
    enum class Into { List, Set, Dict };
    void add_to(Word target, std::size_t first, Into into, const char* opcode);
    Ref stop();

    // ---- keys
    void deep(unsigned depth);
    enum class Walk { Hashing, Comparing };
    std::uint64_t steps(PyObject* key, Walk walk, unsigned depth);
    std::uint64_t frozenset_steps(PyObject* key, unsigned depth);
    std::uint64_t range_steps(PyObject* key);
    bool is_dtype(PyObject* o);
    bool is_numpy_scalar(PyObject* o);
    void insert(store::Counts& counts, PyObject* container, PyObject* key, PyObject* value, bool ordered);
    Ref frozenset_of(PyObject* sequence);
    Word set_of(PyObject* list);

    // ---- globals and calls
    void push_global(std::string_view module, std::string_view name);
    void stack_global();
    Ref global_value(const Global& g);
    Word call(const Global& g, PyObject* args);
    void reduce();
    void newobj();
    void build();
    PyObject* numpy();
    Ref numpy_attr(const char* name) { return made(PyObject_GetAttrString(numpy(), name)); }
    PyObject* dtype_class() {
        if (!dtype_type_) dtype_type_ = numpy_attr("dtype");
        return dtype_type_.get();
    }
    PyObject* ordered_dict();
    Word dtype_call(PyObject* args);
    Ref dtype_from_state(const Pending& p, PyObject* state);
    Dtype made_dtype(PyObject* o, const char* what);
    Ref new_array(PyObject* dtype, std::size_t itemsize, PyObject* shape, PyObject* data, bool fortran, const char* what,
                  std::size_t swap = 0);
    Ref array_from_state(PyObject* state);
    Ref range_of(PyObject* const* a, PyObject* args);

    tesk::bytes::View in_;
    std::size_t pos_ = 0;
    PyObject* (*refused_)();
    std::size_t copies_left_;  // bytes and items the answer's values may still be copied into
    std::uint64_t work_left_;  // steps of hashing and other super-linear work
    std::uint64_t ticks_ = 0;
    bool heard_ = false, refused_set_ = false;  // what set the error: a handler, or a refusal
    std::size_t at_ = SIZE_MAX;  // where the opcode read last starts
    store::Tables tables_{{}, 0, 0, &Decoder::tick_for, this};  // its tables' rebuilds tick too
    std::uint64_t visits_paid_ = 0;
    store::Sides sides_;  // before the words that refer to it
    store::Words stack_{sides_};
    Grown<std::size_t> marks_;  // stack sizes at each open MARK
    store::Words memo_{sides_};  // 0 where no entry is set
    std::size_t memo_count_ = 0;  // entries set
    Ref numpy_, dtype_type_, generic_type_, ordered_dict_;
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

const char* Decoder::take(std::size_t n) {
    if (!tesk::bytes::fits(in_.size, pos_, n)) truncated();
    const char* p = reinterpret_cast<const char*>(in_.data + pos_);
    pos_ += n;
    return p;
}

std::uint64_t Decoder::uint(std::size_t width) {
    if (!tesk::bytes::fits(in_.size, pos_, width)) truncated();
    std::uint64_t v = in_.le(pos_, width);
    pos_ += width;
    return v;
}

// A length field, refused when it declares more than the bytes left, so
// nothing is allocated for bytes the answer does not hold.
std::size_t Decoder::length(std::size_t width, const char* opcode) { return bytes_left_for(uint(width), opcode); }

std::size_t Decoder::bytes_left_for(std::uint64_t n, const char* opcode) {
    if (n > left()) refuse("%s declares %llu bytes but %zu are left", opcode, static_cast<unsigned long long>(n), left());
    return static_cast<std::size_t>(n);
}

std::string_view Decoder::line() {
    const void* end = std::memchr(in_.data + pos_, '\n', left());
    if (!end) truncated();
    std::size_t n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - (in_.data + pos_));
    std::string_view text(reinterpret_cast<const char*>(in_.data + pos_), n);
    pos_ += n + 1;
    return text;
}

std::uint64_t Decoder::index_line(const char* opcode) {
    std::string_view text = line();
    std::uint64_t v = 0;
    if (text.empty() || text.size() > 18) refuse("%s has no memo index", opcode);
    for (char c : text) {
        if (c < '0' || c > '9') refuse("%s has no memo index", opcode);
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// The line as pickle's C unpickler reads it: newline kept, NUL-terminated.
std::string c_line(std::string_view text) {
    std::string s(text);
    s += '\n';
    return s;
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
    if (errno || !ends_line(end)) return int_of(s, text);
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
    return int_of(s, text);
}

// int(s, 0) of the NUL-terminated line s, refused where Python refuses it.
Ref Decoder::int_of(const std::string& s, std::string_view text) {
    PyObject* v = PyLong_FromString(s.c_str(), nullptr, 0);
    if (!v && PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        refuse("invalid literal for int(): %R", made(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))).get());
    }
    return made(v);
}

Ref Decoder::float_text(std::string_view text) {
    if (text.empty()) truncated();
    if (text.size() > kMaxDigits) refuse("a float text of %zu characters is refused (at most %zu)", text.size(), kMaxDigits);
    const std::string s = c_line(text);
    char* end = nullptr;
    double d = PyOS_string_to_double(s.c_str(), &end, PyExc_OverflowError);
    if (d == -1.0 && PyErr_Occurred()) throw PythonError{};
    if (!ends_line(end)) refuse("could not convert string to float");
    return made(PyFloat_FromDouble(d));
}

// A new value holding n bytes or items of one the answer made. A pickler
// writes out each value it copies from, once, so the copies together stay
// within the answer's length; one memo entry copied over and over would not.
void Decoder::copy(std::size_t n, const char* what) {
    if (n > copies_left_) refuse("%s refused: the answer's copies pass its own %zu bytes", what, in_.size);
    copies_left_ -= n;
}

// Work a value's own bytes do not bound: hashing a tuple walks every item each
// time, one shared tuple or big int over and over.
void Decoder::spend(std::uint64_t steps, const char* what) {
    if (steps > work_left_)
        refuse("%s refused: the answer's hashing and other work passes its limit of %llu steps (%llu a byte and %llu)", what,
               static_cast<unsigned long long>(budget()), static_cast<unsigned long long>(kWorkPerByte),
               static_cast<unsigned long long>(kWorkFloor));
    work_left_ -= steps;
}

// The table visits past those a keyed table takes: a cluster steered by a
// known key is paid for, as the compares it stands for would be.
void Decoder::pay_visits() {
    const std::uint64_t free = add_steps(times_steps(kFreeVisits, tables_.lookups), kVisitReserve + visits_paid_);
    if (tables_.visits <= free) return;
    const std::uint64_t n = tables_.visits - free;
    visits_paid_ += n;
    spend(n, "key");
}

// n bytes from `from` to `to` in slices, a tick for each kBytesPerTick: a copy
// of a GB hears Ctrl-C. With `swap`, the bytes of each run of that many are
// reversed, as numpy swaps an item (or each half of a complex one).
void Decoder::copy_bytes(char* to, const char* from, std::size_t n, std::size_t swap) {
    for (std::size_t at = 0; at < n;) {
        const std::size_t k = std::min(kSliceBytes, n - at);  // a multiple of any swap width
        if (swap < 2) {
            std::memcpy(to + at, from + at, k);
        } else {
            for (std::size_t i = at; i < at + k; i += swap)
                for (std::size_t j = 0; j < swap; ++j) to[i + j] = from[i + swap - 1 - j];
        }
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

// str of n bytes of UTF-8 (lone surrogates let through, as pickle reads them)
// or raw-unicode-escape text; a long one is decoded in slices that hear
// Ctrl-C, then copied together, a slice at a time.
Ref Decoder::text(const char* p, std::size_t n, Text how) {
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

Ref Decoder::pop_value() {
    Word w = pop();
    Ref v = value(w);
    drop(w);
    return v;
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

Ref Decoder::value(Word w) {
    if (is_object(w)) return Ref::borrowed(object(w));
    if (is_open(w)) return Ref::borrowed(sides_.open(w).object);
    if (is_global(w)) return global_value(kAllowed[w >> 2]);
    const Pending& p = sides_.pending(w);
    if (!p.value) refuse("numpy %s used before its state", p.array ? "array" : "dtype");
    return Ref::borrowed(p.value);
}

// The entries from `first` up, each a new reference to `put(index, item)`,
// a tick each, then taken off the stack (open dicts and sets, globals and
// pendings are left to free).
// What `put` fills is kept from the garbage collector meanwhile: Python code
// run before it is full (at a look for signals, or importing numpy for a
// global among the items) must not find it half made.
template <class Put>
void Decoder::take_items(PyObject* filled, std::size_t first, Put put) {
    const bool hidden = stack_.size() > first && PyObject_GC_IsTracked(filled);
    if (hidden) PyObject_GC_UnTrack(filled);
    for (std::size_t i = first; i < stack_.size();) {
        const std::size_t start = i, end = std::min<std::size_t>(stack_.size(), i + kTicksPerSignalCheck);
        for (; i < end; ++i) {
            Word& w = stack_[i];
            put(static_cast<Py_ssize_t>(i - first), is_object(w) ? object(std::exchange(w, 0)) : value(w).release());
        }
        tick(end - start);
    }
    if (hidden) PyObject_GC_Track(filled);
    free_to(stack_, first);
}

// The entries from `first` up as a tuple, taken off the stack.
Ref Decoder::tuple_from(std::size_t first) {
    Ref t = made(PyTuple_New(static_cast<Py_ssize_t>(stack_.size() - first)));
    take_items(t.get(), first, [&](Py_ssize_t i, PyObject* item) { PyTuple_SET_ITEM(t.get(), i, item); });
    return t;
}

Ref Decoder::list_from(std::size_t first) {
    Ref l = made(PyList_New(static_cast<Py_ssize_t>(stack_.size() - first)));
    take_items(l.get(), first, [&](Py_ssize_t i, PyObject* item) { PyList_SET_ITEM(l.get(), i, item); });
    return l;
}

// Frees words from the end down to n, a tick each: a run of millions hears Ctrl-C.
void Decoder::free_to(store::Words& words, std::size_t n) {
    while (words.size() > n) {
        const std::size_t k = std::min<std::size_t>(words.size() - n, kTicksPerSignalCheck);
        for (std::size_t i = 0; i < k; ++i) drop(words.take());
        tick(k);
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
        while (words->size()) store::drop(words->take(), sides_);
    }
    if (heard) _PyErr_ChainExceptions(type, why, trace);
    else PyErr_Restore(type, why, trace);
}

void Decoder::put(std::uint64_t index) {
    // a pickler memoizes at most once per opcode, so a real index never
    // passes the bytes read, and the memo stays within the answer's size
    if (index > pos_) refuse("memo index %llu is out of range", static_cast<unsigned long long>(index));
    const Word t = top();
    if (index >= memo_.size()) memo_.grow_zeroed(static_cast<std::size_t>(index) + 1);
    Word& entry = memo_[index];
    if (!entry) ++memo_count_;
    drop(std::exchange(entry, shared(t)));
}

void Decoder::get(std::uint64_t index) {
    if (index >= memo_.size() || !memo_[index]) refuse("memo entry %llu is missing", static_cast<unsigned long long>(index));
    stack_.push(shared(memo_[index]));
}

// The entries from `first` up appended to a list, added to a set or set as
// key and value pairs in a dict or OrderedDict, taken off the stack. A dict
// or set takes them only on the stack where it was made, as pickle fills it.
void Decoder::add_to(Word target, std::size_t first, Into into, const char* opcode) {
    PyObject* c = is_object(target) ? object(target) : is_open(target) ? sides_.open(target).object : nullptr;
    const bool ordered = into == Into::Dict && c && !PyDict_CheckExact(c) &&
                         Py_TYPE(c) == reinterpret_cast<PyTypeObject*>(ordered_dict());
    if (!c || (into == Into::List && !PyList_CheckExact(c)) || (into == Into::Set && Py_TYPE(c) != &PySet_Type) ||
        (into == Into::Dict && !PyDict_CheckExact(c) && !ordered))
        refuse(into == Into::List ? "APPEND to something that is no list" : into == Into::Set ? "ADDITEMS to something that is no set"
                                                                                           : "SETITEM on something that is no dict");
    if (into != Into::List && !is_open(target))
        refuse("%s on a %s that is not on the stack where it was made (from the memo or DUP)", opcode, into == Into::Set ? "set" : "dict");
    const std::size_t step = into == Into::Dict ? 2 : 1;
    if ((stack_.size() - first) % step) refuse("odd number of items for SETITEMS");
    for (std::size_t i = first; i < stack_.size(); i += step) {
        Ref v = value(stack_[i]);
        if (into == Into::List) {
            tick();
            check(PyList_Append(c, v.get()));
        }
        else insert(sides_.open(target).counts, c, v.get(), into == Into::Dict ? value(stack_[i + 1]).get() : nullptr, ordered);
    }
    free_to(stack_, first);
}

Ref Decoder::stop() {
    Word result = pop();
    Ref v = value(result);
    drop(result);
    if (stack_.size() || !marks_.empty()) refuse("STOP leaves %zu values or marks on the stack", stack_.size() + marks_.size());
    return v;
}

// ---- keys

// An int's 30-bit digits: what hashing, comparing or dividing it walks.
std::uint64_t digits(PyObject* o) {
    return PyLong_CheckExact(o) ? std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::abs(Py_SIZE(o)))) : 1;
}

// str and bytes hash and compare a step for so many bytes; a hash once made is kept.
std::uint64_t byte_steps(std::size_t n, bool hashing, bool hashed) {
    return hashing ? (hashed ? 1 : 1 + n / kBytesPerHashStep) : kBytesCompareBase + n / kBytesPerCompareStep;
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

// Only numpy's own dtype class makes the dtypes an answer holds.
bool Decoder::is_dtype(PyObject* o) {
    if (!numpy_) return false;  // no dtype made yet
    return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(dtype_class()));
}

bool Decoder::is_numpy_scalar(PyObject* o) {
    if (!numpy_) return false;  // no scalar made yet
    if (!generic_type_) generic_type_ = numpy_attr("generic");
    return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(generic_type_.get()));
}

// The table above: what hashing or comparing `key` walks.
std::uint64_t Decoder::steps(PyObject* key, Walk walk, unsigned depth) {
    PyTypeObject* type = Py_TYPE(key);
    const bool hashing = walk == Walk::Hashing;
    auto priced = [hashing](const Price& p) { return hashing ? p.hashing : p.comparing; };
    if (type == &PyLong_Type) return digits(key);
    if (type == &PyFloat_Type) return priced(kFloatPrice);
    if (type == &PyComplex_Type) return priced(kComplexPrice);
    if (type == &PyTuple_Type) {
        deep(depth);
        const std::uint64_t each = hashing ? 0 : kTupleItemSteps;
        std::uint64_t n = 1;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key) && n <= work_left_; ++i)
            n = add_steps(n, add_steps(each, steps(PyTuple_GET_ITEM(key, i), walk, depth + 1)));
        return n;
    }
    if (type == &PyUnicode_Type)
        return byte_steps(static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)) * PyUnicode_KIND(key), hashing,
                          reinterpret_cast<PyASCIIObject*>(key)->hash != -1);
    if (type == &PyBytes_Type)
        return byte_steps(static_cast<std::size_t>(PyBytes_GET_SIZE(key)), hashing, reinterpret_cast<PyBytesObject*>(key)->ob_shash != -1);
    if (type == &PyFrozenSet_Type) {
        if (!hashing) return frozenset_steps(key, depth);
        // hashed from its items' hashes, which it keeps
        return reinterpret_cast<PySetObject*>(key)->hash != -1 ? 1 : 1 + static_cast<std::uint64_t>(PySet_GET_SIZE(key));
    }
    if (type == &PyRange_Type) return range_steps(key) + (hashing ? kRangeHashSteps : 0);
    if (is_dtype(key)) return priced(kDtypePrice);
    return is_numpy_scalar(key) ? priced(kScalarPrice) : 1;
}

// Comparing two frozensets looks each item of one up in the other, comparing
// it with every item there of its hash.
std::uint64_t Decoder::frozenset_steps(PyObject* key, unsigned depth) {
    deep(depth);
    const std::uint64_t size = static_cast<std::uint64_t>(PySet_GET_SIZE(key));
    if (size >= work_left_) return work_left_ + 1;  // not worth walking
    store::LocalTable sizes;
    Py_ssize_t pos = 0;
    PyObject* item = nullptr;
    Py_hash_t hash = 0;
    while (_PySet_NextEntry(key, &pos, &item, &hash)) ++sizes.at(tables_, store::hash_word(hash));
    tick(size);
    pay_visits();
    std::uint64_t n = 1;
    for (pos = 0; n <= work_left_ && _PySet_NextEntry(key, &pos, &item, &hash);)
        n = add_steps(n, times_steps(*sizes.find(tables_, store::hash_word(hash)),
                                     add_steps(kFrozensetItemSteps, steps(item, Walk::Comparing, depth + 1))));
    pay_visits();
    return n;
}

// Keys of one hash in one container are compared with each other on each
// insert: that is paid for first, so no run of equal-hash keys (ints equal
// modulo 2**61 - 1, frozensets solved for one hash) nor of equal but distinct
// values grows quadratic. `counts` are the container's.
void Decoder::insert(store::Counts& counts, PyObject* c, PyObject* key, PyObject* value, bool ordered) {
    using store::SameKeys;
    tick();
    spend(steps(key, Walk::Hashing, 1), "key");
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) throw PythonError{};
    std::uint64_t& state = counts.at(tables_, store::hash_word(hash));
    pay_visits();
    const std::uint64_t count = SameKeys::count(state);
    const bool there = count == 1 && SameKeys::first(state) == key;
    if (there && !value) return;  // already in the set: spare hashing it again
    std::uint64_t mine = 0, theirs = 0;
    if (count && !there) {
        mine = steps(key, Walk::Comparing, 1);
        theirs = count == 1 ? steps(SameKeys::first(state), Walk::Comparing, 1) : SameKeys::steps(state);
        spend(add_steps(times_steps(count, mine), theirs), "key");
    }
    const Py_ssize_t before = value ? PyDict_GET_SIZE(c) : PySet_GET_SIZE(c);
    if (!value) check(PySet_Add(c, key));
    else if (ordered) check(PyObject_SetItem(c, key, value));
    else check(_PyDict_SetItem_KnownHash(c, key, value, hash));
    const Py_ssize_t after = value ? PyDict_GET_SIZE(c) : PySet_GET_SIZE(c);
    if (after == before) return;
    // the first key of a hash is held for its identity and price as long as the
    // counts: Python code run meanwhile could take it out of the container
    if (count == 1) Py_DECREF(SameKeys::first(state));
    if (!count) Py_INCREF(key);
    state = count ? SameKeys::many(count + 1, add_steps(theirs, mine)) : reinterpret_cast<std::uintptr_t>(key);
}

// Item i of a tuple or list, held while the full expression it is in runs:
// Python code run at a look could empty a list the answer made meanwhile.
Ref item_of(PyObject* sequence, Py_ssize_t i) { return Ref::borrowed(PySequence_Fast_GET_ITEM(sequence, i)); }

// frozenset(items), each item inserted as ADDITEMS inserts it; out of the
// collector's sight until full, as Python code could hash it half made.
Ref Decoder::frozenset_of(PyObject* sequence) {
    Ref s = made(PyFrozenSet_New(nullptr));
    PyObject_GC_UnTrack(s.get());
    store::LocalCounts counts;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) insert(counts, s.get(), item_of(sequence, i).get(), nullptr, false);
    counts.close([this](std::uint64_t slots) { tick(slots); });
    PyObject_GC_Track(s.get());
    return s;
}

// set(list): the set on the stack, able to take more items there.
Word Decoder::set_of(PyObject* list) {
    store::Owned set(sides_, sides_.add_open(made(PySet_New(nullptr)).release()));
    store::Open& o = sides_.open(set.word);  // no Open is made meanwhile
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) insert(o.counts, o.object, item_of(list, i).get(), nullptr, false);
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
        case Callee::Ndarray: return numpy_attr("ndarray");
        case Callee::Dtype: return Ref::borrowed(dtype_class());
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

PyObject* Decoder::numpy() {
    if (!numpy_) {
        Ref name = made(PyUnicode_FromString("numpy"));
        PyObject* m = PyImport_GetModule(name.get());
        if (!m && PyErr_Occurred()) throw PythonError{};
        numpy_ = made(m ? m : PyImport_Import(name.get()));
    }
    return numpy_.get();
}

PyObject* Decoder::ordered_dict() {
    if (!ordered_dict_) {
        Ref collections = made(PyImport_ImportModule("collections"));
        ordered_dict_ = made(PyObject_GetAttrString(collections.get(), "OrderedDict"));
    }
    return ordered_dict_.get();
}

// The calls pickle and numpy make for the allowed values, in exactly their
// forms: nothing is called that could allocate more than the answer holds.
Word Decoder::call(const Global& g, PyObject* args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject* a[4] = {};
    for (Py_ssize_t i = 0; i < n && i < 4; ++i) a[i] = PyTuple_GET_ITEM(args, i);
    auto result = [](PyObject* o) { return holding(made(o)); };
    switch (g.what) {
        case Callee::Complex:
            if (n == 2 && PyFloat_CheckExact(a[0]) && PyFloat_CheckExact(a[1]))
                return result(PyComplex_FromDoubles(PyFloat_AS_DOUBLE(a[0]), PyFloat_AS_DOUBLE(a[1])));
            break;
        case Callee::Set:
        case Callee::Frozenset:
            if (n == 1 && PyList_CheckExact(a[0])) {
                copy(static_cast<std::size_t>(PyList_GET_SIZE(a[0])), g.name);
                return g.what == Callee::Set ? set_of(a[0]) : holding(frozenset_of(a[0]));
            }
            break;
        case Callee::Bytearray:
            if (n == 0) return result(PyByteArray_FromStringAndSize(nullptr, 0));
            if (n == 1 && PyBytes_CheckExact(a[0])) {
                copy(static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])), g.name);
                return holding(bytes_of(PyBytes_AS_STRING(a[0]), static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])), true));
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
            if (n == 0) return sides_.add_open(made(PyObject_CallNoArgs(ordered_dict())).release());
            break;
        case Callee::Dtype:
            return dtype_call(args);
        case Callee::Reconstruct:
            // _reconstruct(ndarray, (0,), b'b'): an empty array the state fills
            if (n == 3 && a[0] == numpy_attr("ndarray").get() && PyTuple_CheckExact(a[1]) && PyTuple_GET_SIZE(a[1]) == 1 &&
                is_int(PyTuple_GET_ITEM(a[1], 0), 0) && PyBytes_CheckExact(a[2]) && PyBytes_GET_SIZE(a[2]) == 1 &&
                PyBytes_AS_STRING(a[2])[0] == 'b')
                return sides_.add(Pending{nullptr, nullptr, 0, 0, true});
            break;
        case Callee::Scalar:
            // scalar(dtype, its bytes)
            if (n == 2 && PyBytes_CheckExact(a[1])) {
                const Dtype dtype = made_dtype(a[0], "numpy scalar");
                Ref empty = made(PyTuple_New(0));
                Ref array = new_array(a[0], dtype.itemsize, empty.get(), a[1], false, "numpy scalar");
                return result(PyObject_GetItem(array.get(), empty.get()));
            }
            break;
        case Callee::Frombuffer:
            // _frombuffer(buffer, dtype, shape, order): the buffer's bytes in that order
            if (n == 4 && (PyBytes_CheckExact(a[0]) || PyByteArray_CheckExact(a[0])) && (is_text(a[3], "C") || is_text(a[3], "F"))) {
                Ref array = new_array(a[1], made_dtype(a[1], "numpy array").itemsize, a[2], a[0], is_text(a[3], "F"), "numpy array");
                if (PyBytes_CheckExact(a[0])) {  // a read-only array's buffer, and read-only as numpy loads it
                    Ref flags = made(PyObject_GetAttrString(array.get(), "flags"));
                    check(PyObject_SetAttrString(flags.get(), "writeable", Py_False));
                }
                return holding(std::move(array));
            }
            break;
        default:
            break;
    }
    refuse("call of '%s.%s' refused: not with the arguments pickle gives it", g.module, g.name);
}

void Decoder::reduce() {
    Ref args = pop_value();
    const Word callee = pop();
    if ((callee & 3) != 1) {
        drop(callee);
        refuse("REDUCE of something that is no allowed global");
    }
    const Global& g = kAllowed[callee >> 2];
    if (!PyTuple_CheckExact(args.get())) refuse("the arguments of '%s.%s' are no tuple", g.module, g.name);
    stack_.push(call(g, args.get()));
}

// cls.__new__(cls, *args): an empty OrderedDict the items fill
void Decoder::newobj() {
    Ref args = pop_value();
    const Word cls = pop();
    drop(cls);
    if ((cls & 3) != 1 || kAllowed[cls >> 2].what != Callee::OrderedDict || !PyTuple_CheckExact(args.get()) ||
        PyTuple_GET_SIZE(args.get()))
        refuse("NEWOBJ is refused but for an empty OrderedDict");
    push_open(made(PyObject_CallNoArgs(ordered_dict())));
}

// The state of a numpy dtype or array just made; nothing else takes one.
void Decoder::build() {
    Ref state = pop_value();
    const Word target = top();
    if (!is_pending(target) || sides_.pending(target).value) refuse("BUILD is refused but for a numpy dtype or array");
    const Pending p = sides_.pending(target);
    Ref made_value = p.array ? array_from_state(state.get()) : dtype_from_state(p, state.get());
    sides_.pending(target).value = Ref(made_value).release();
    stack_.back() = holding(std::move(made_value));
    drop(target);  // the stack's reference to it
}

// dtype(typestr, False, True), typestr a bool, integer, float or complex
// type and its item size ("f8"); it is made when its state comes.
Word Decoder::dtype_call(PyObject* args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject* typestr = n == 3 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (!typestr || !PyUnicode_CheckExact(typestr) || !is_flag(PyTuple_GET_ITEM(args, 1), false) ||
        !is_flag(PyTuple_GET_ITEM(args, 2), true))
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
    Py_INCREF(typestr);
    return sides_.add(Pending{nullptr, typestr, 0, static_cast<std::uint32_t>(itemsize), false});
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
    const char* order = !ok ? nullptr : is_text(s[1], "|") && one_byte ? "|" : is_text(s[1], "<") && !one_byte ? "<"
                                      : is_text(s[1], ">") && !one_byte ? ">" : nullptr;
    if (!order) refuse("numpy dtype %R refused: its state is not the one numpy gives it", p.typestr);
    // a dtype of its own, as numpy's unpickling gives: not the one numpy shares
    Ref dtype(PyObject_CallFunctionObjArgs(dtype_class(), p.typestr, Py_False, Py_True, nullptr));
    if (!dtype) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
        PyErr_Clear();  // "data type 'f3' not understood"
        refuse("numpy dtype %R refused: numpy has no such dtype", p.typestr);
    }
    Ref itemsize = made(PyObject_GetAttrString(dtype.get(), "itemsize"));
    if (!is_int(itemsize.get(), static_cast<long>(p.itemsize)))
        refuse("numpy dtype %R refused: numpy gives it another item size", p.typestr);
    const char native = PY_LITTLE_ENDIAN ? '<' : '>';
    if (order[0] != '|' && order[0] != native) dtype = made(PyObject_CallMethod(dtype.get(), "newbyteorder", "s", order));
    return dtype;
}

// A dtype of the answer as an argument of `what`. Only the answer's own
// dtype calls make one, so it was checked; what it is made of is read from
// it: kind and byte order where every numpy's dtype object keeps them (after
// its scalar type), the item size by name, as numpy 2 moved it.
Decoder::Dtype Decoder::made_dtype(PyObject* o, const char* what) {
    struct Head {
        PyObject_HEAD
        PyObject* scalar_type;
        char kind, type, byteorder;
    };
    static PyObject* const itemsize_name = PyUnicode_InternFromString("itemsize");
    if (!itemsize_name) throw std::bad_alloc();
    if (!is_dtype(o)) refuse("%s refused: its dtype is no numpy dtype made from the answer", what);
    const Head* head = reinterpret_cast<const Head*>(o);
    Ref itemsize = made(PyObject_GetAttr(o, itemsize_name));
    const Py_ssize_t size = PyLong_CheckExact(itemsize.get()) ? PyLong_AsSsize_t(itemsize.get()) : -1;
    if (!head->kind || !std::strchr("biufc", head->kind) || !head->byteorder || !std::strchr("=|<>", head->byteorder) || size <= 0) {
        PyErr_Clear();
        refuse("%s refused: its dtype is not of bool, integer, float or complex items", what);
    }
    return Dtype{static_cast<std::size_t>(size), head->kind, head->byteorder == (PY_LITTLE_ENDIAN ? '>' : '<')};
}

// A new array of `dtype` and `shape` holding a copy of `data` (bytes or
// bytearray), in Fortran order if so, each run of `swap` bytes reversed if
// set: its byte count must be exactly the items' (non-negative dimensions,
// no overflow).
Ref Decoder::new_array(PyObject* dtype, std::size_t itemsize, PyObject* shape, PyObject* data, bool fortran, const char* what,
                       std::size_t swap) {
    if (!PyTuple_CheckExact(shape)) refuse("%s refused: its shape is no tuple", what);
    std::size_t count = 1;
    bool too_big = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape); ++i) {
        PyObject* d = PyTuple_GET_ITEM(shape, i);
        if (!PyLong_CheckExact(d)) refuse("%s refused: its shape holds something that is no int", what);
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(d, &overflow);
        if (overflow < 0 || (!overflow && v < 0)) refuse("%s refused: its shape has a negative dimension", what);
        too_big = too_big || overflow > 0 || __builtin_mul_overflow(count, static_cast<unsigned long long>(v), &count);
    }
    const std::size_t size = static_cast<std::size_t>(Py_SIZE(data));
    std::size_t need = 0;
    if (too_big || __builtin_mul_overflow(count, itemsize, &need) || need != size)
        refuse("%s refused: its shape %R of %zu-byte items does not fit its %zu bytes", what, shape, itemsize, size);
    copy(size, what);
    Ref array(PyObject_CallFunction(numpy_attr("empty").get(), "OOs", shape, dtype, fortran ? "F" : "C"));
    if (!array) {
        // an empty array numpy cannot make: (0, 2**62) of 8-byte items, more than 32 dimensions
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw PythonError{};
        PyObject *type = nullptr, *why = nullptr, *trace = nullptr;
        PyErr_Fetch(&type, &why, &trace);
        Ref t(type), w(why), tb(trace);
        refuse("%s refused: numpy cannot make one of shape %R: %S", what, shape, w ? w.get() : Py_None);
    }
    if (size) {
        // both exported while the copy hears Ctrl-C: Python code run at a look
        // cannot resize a bytearray of the answer under it
        const Exported to(array.get(), PyBUF_WRITABLE | PyBUF_ANY_CONTIGUOUS), from(data, PyBUF_SIMPLE);
        if (static_cast<std::size_t>(to.view.len) != size || static_cast<std::size_t>(from.view.len) != size)
            refuse("%s refused: numpy made it of another size", what);
        copy_bytes(static_cast<char*>(to.view.buf), static_cast<const char*>(from.view.buf), size, swap);
    }
    return array;
}

// (1, shape, dtype, is_fortran, bytes): the state numpy gives an array
Ref Decoder::array_from_state(PyObject* state) {
    if (!PyTuple_CheckExact(state) || PyTuple_GET_SIZE(state) != 5 || !is_int(PyTuple_GET_ITEM(state, 0), 1) ||
        !PyBool_Check(PyTuple_GET_ITEM(state, 3)) || !PyBytes_CheckExact(PyTuple_GET_ITEM(state, 4)))
        refuse("numpy array refused: its state is not the one numpy gives it");
    PyObject* dtype_value = PyTuple_GET_ITEM(state, 2);
    const Dtype dtype = made_dtype(dtype_value, "numpy array");
    PyObject *shape = PyTuple_GET_ITEM(state, 1), *data = PyTuple_GET_ITEM(state, 4);
    const bool fortran = PyTuple_GET_ITEM(state, 3) == Py_True;
    if (!dtype.swapped) return new_array(dtype_value, dtype.itemsize, shape, data, fortran, "numpy array");
    // numpy loads such a state in the machine's byte order: each item swapped,
    // or each half of a complex one
    Ref native = made(PyObject_CallMethod(dtype_value, "newbyteorder", "s", "="));
    const std::size_t swap = dtype.kind == 'c' ? dtype.itemsize / 2 : dtype.itemsize;
    return new_array(native.get(), dtype.itemsize, shape, data, fortran, "numpy array", swap);
}

Ref Decoder::load() {
    if (in_.size == 0) {
        PyErr_SetString(PyExc_EOFError, "Ran out of input");
        throw PythonError{};
    }
    for (;;) {
        tick();
        at_ = pos_;
        const std::uint8_t code = static_cast<std::uint8_t>(*take(1));
        switch (code) {
            case '.': return stop();
            case 0x80: {  // PROTO
                std::uint64_t proto = uint(1);
                if (proto > 5) refuse("unsupported pickle protocol: %d", static_cast<int>(proto));
                break;
            }
            case 0x95: length(8, "FRAME"); break;  // frames only group the opcodes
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
                if (!tesk::bytes::fits(in_.size, pos_, 8)) truncated();
                std::uint64_t bits = in_.be(pos_, 8);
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
                std::size_t n = code == 0x8c ? length(1, "SHORT_BINUNICODE") : code == 'X' ? length(4, "BINUNICODE") : length(8, "BINUNICODE8");
                push(text(take(n), n, Text::Utf8));
                break;
            }
            case 'C':     // SHORT_BINBYTES
            case 'B':     // BINBYTES
            case 0x8e: {  // BINBYTES8
                std::size_t n = code == 'C' ? length(1, "SHORT_BINBYTES") : code == 'B' ? length(4, "BINBYTES") : length(8, "BINBYTES8");
                push(bytes_of(take(n), n, false));
                break;
            }
            case 0x96: {  // BYTEARRAY8
                std::size_t n = length(8, "BYTEARRAY8");
                push(bytes_of(take(n), n, true));
                break;
            }
            case ')': push(made(PyTuple_New(0))); break;
            case ']': push(made(PyList_New(0))); break;
            case '}': push_open(made(PyDict_New())); break;
            case 0x8f: push_open(made(PySet_New(nullptr))); break;
            case 0x85:
            case 0x86:
            case 0x87: {  // TUPLE1 to TUPLE3
                std::size_t n = code - 0x84u;
                need(n);
                Ref t = tuple_from(stack_.size() - n);
                push(std::move(t));
                break;
            }
            case 't': {
                Ref t = tuple_from(pop_mark());
                push(std::move(t));
                break;
            }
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
                store::Owned d(sides_, sides_.add_open(made(PyDict_New()).release()));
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
            case 'p': put(index_line("PUT")); break;
            case 'q': put(uint(1)); break;
            case 'r': put(uint(4)); break;
            case 0x94: put(memo_count_); break;  // MEMOIZE
            case 'g': get(index_line("GET")); break;
            case 'h': get(uint(1)); break;
            case 'j': get(uint(4)); break;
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
    const Opcode* op = at_ < in_.size ? opcode(in_.data[at_]) : nullptr;
    if (op) _PyErr_FormatFromCause(refused.get(), "%s at byte %zu refused: %s: %S", op->name, at_, Py_TYPE(cause)->tp_name, cause);
    else _PyErr_FormatFromCause(refused.get(), "answer refused: %s: %S", Py_TYPE(cause)->tp_name, cause);
}

}  // namespace

PyObject* load_answer(const std::uint8_t* data, std::size_t size, PyObject* (*refused)(), const Instruments& instruments) {
    const store::TableKey key = instruments.table_key ? store::TableKey{instruments.table_key[0], instruments.table_key[1]}
                                                      : store::process_key();
    Decoder decoder(data, size, refused, key);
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

std::uint64_t table_hash(const std::uint64_t key[2], std::uint64_t a, std::uint64_t b) {
    return store::keyed_hash({key[0], key[1]}, a, b);
}

namespace store {

const TableKey& process_key() noexcept {
    static const TableKey key = [] {
        TableKey k{};
        if (getrandom(&k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
            // no kernel source: still unknown to an answer, if weaker
            k.k0 = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            k.k1 = reinterpret_cast<std::uintptr_t>(&k) ^ static_cast<std::uint64_t>(getpid()) << 32;
        }
        return k;
    }();
    return key;
}

}  // namespace store

}  // namespace remote
