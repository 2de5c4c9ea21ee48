#include "zeltaremote_answer.hpp"

#include "tesk/bytes.hpp"

#include <algorithm>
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

// Opcodes pickle has that no answer needs.
const char* refused_opcode(std::uint8_t code) {
    switch (code) {
        case 'P': return "PERSID";
        case 'Q': return "BINPERSID";
        case 'S': return "STRING";
        case 'T': return "BINSTRING";
        case 'U': return "SHORT_BINSTRING";
        case 'i': return "INST";
        case 'o': return "OBJ";
        case 0x82: return "EXT1";
        case 0x83: return "EXT2";
        case 0x84: return "EXT4";
        case 0x92: return "NEWOBJ_EX";
        case 0x97: return "NEXT_BUFFER";
        case 0x98: return "READONLY_BUFFER";
        default: return nullptr;
    }
}

// Longer int texts take the quadratic conversion too long (Python's own limit).
constexpr std::size_t kMaxDigits = 4300;

// A tuple's hash recurses into its items with no depth check.
constexpr unsigned kMaxKeyDepth = 100;

// Work that grows faster than the bytes read (hashing and comparing keys, the
// length of a range) is counted in steps (a tuple item or a 30-bit int digit
// walked) against this much for each byte of the answer, and a floor.
constexpr std::uint64_t kWorkPerByte = 8;
constexpr std::uint64_t kWorkFloor = 1 << 16;

// ---- storage -------------------------------------------------------------------------

// A buffer that realloc grows by an eighth, as pickle grows its stack and memo:
// a flood of DUPs or a far memo index takes about what it takes pickle.
template <class T>
class Grown {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    Grown() = default;
    Grown(const Grown&) = delete;
    Grown& operator=(const Grown&) = delete;
    ~Grown() { std::free(data_); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    T& back() noexcept { return data_[size_ - 1]; }
    const T& back() const noexcept { return data_[size_ - 1]; }
    void push_back(T v) {
        if (size_ == capacity_) reserve(size_ + 1);
        data_[size_++] = v;
    }
    void pop_back() noexcept { --size_; }
    void shrink(std::size_t n) noexcept { size_ = n; }
    void grow_zeroed(std::size_t n) {
        if (n > capacity_) reserve(n);
        std::memset(static_cast<void*>(data_ + size_), 0, (n - size_) * sizeof(T));
        size_ = n;
    }

  private:
    void reserve(std::size_t n) {
        const std::size_t cap = std::max(n, capacity_ + capacity_ / 8 + 16);
        if (cap > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* p = std::realloc(static_cast<void*>(data_), cap * sizeof(T));
        if (!p) throw std::bad_alloc();
        data_ = static_cast<T*>(p);
        capacity_ = cap;
    }
    T* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

// A stack or memo entry in one word: an object it holds a reference to (even,
// as objects are aligned), an allowed global (index << 2 | 1), or a numpy dtype
// or array whose state (BUILD) is still to come (index << 2 | 3); 0 is none.
using Word = std::uintptr_t;
static_assert(alignof(PyObject) % 2 == 0);

bool is_object(Word w) noexcept { return w && !(w & 1); }
PyObject* object(Word w) noexcept { return reinterpret_cast<PyObject*>(w); }
Word holding(Ref o) noexcept { return reinterpret_cast<Word>(o.release()); }
Word shared(Word w) noexcept {
    if (is_object(w)) Py_INCREF(object(w));
    return w;
}
void drop(Word w) noexcept {
    if (is_object(w)) Py_DECREF(object(w));
}

// Words that own their objects.
class Words {
  public:
    Words() = default;
    Words(const Words&) = delete;
    Words& operator=(const Words&) = delete;
    ~Words() { drop_to(0); }
    std::size_t size() const noexcept { return w_.size(); }
    Word& operator[](std::size_t i) noexcept { return w_[i]; }
    Word& back() noexcept { return w_.back(); }
    void push(Word w) {
        try {
            w_.push_back(w);
        } catch (...) {
            drop(w);
            throw;
        }
    }
    // the last word, its reference now the caller's
    Word take() noexcept {
        Word w = w_.back();
        w_.pop_back();
        return w;
    }
    void drop_to(std::size_t n) noexcept {
        while (w_.size() > n) drop(take());
    }
    void grow_zeroed(std::size_t n) { w_.grow_zeroed(n); }

  private:
    Grown<Word> w_;
};

// A map of nonzero words to words: open addressing, at most three quarters full.
class WordMap {
  public:
    WordMap() = default;
    WordMap(const WordMap&) = delete;
    WordMap& operator=(const WordMap&) = delete;
    ~WordMap() { std::free(slots_); }
    bool empty() const noexcept { return used_ == 0; }
    std::uint64_t* find(std::uint64_t key) noexcept {
        if (!slots_) return nullptr;
        for (std::size_t i = spread(key) & mask_;; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (!slots_[i].key) return nullptr;
        }
    }
    // the value of key, 0 when it was absent
    std::uint64_t& at(std::uint64_t key) {
        if ((used_ + 1) * 4 > (mask_ + 1) * 3 || !slots_) rehash(slots_ ? (mask_ + 1) * 2 : 16);
        std::size_t i = spread(key) & mask_;
        while (slots_[i].key && slots_[i].key != key) i = (i + 1) & mask_;
        if (!slots_[i].key) {
            slots_[i].key = key;
            ++used_;
        }
        return slots_[i].value;
    }

  private:
    struct Slot {
        std::uint64_t key, value;
    };
    static std::size_t spread(std::uint64_t k) noexcept {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        return static_cast<std::size_t>(k ^ (k >> 33));
    }
    void rehash(std::size_t n) {
        Slot* fresh = static_cast<Slot*>(std::calloc(n, sizeof(Slot)));
        if (!fresh) throw std::bad_alloc();
        for (std::size_t i = 0; slots_ && i <= mask_; ++i) {
            if (!slots_[i].key) continue;
            std::size_t j = spread(slots_[i].key) & (n - 1);
            while (fresh[j].key) j = (j + 1) & (n - 1);
            fresh[j] = slots_[i];
        }
        std::free(slots_);
        slots_ = fresh;
        mask_ = n - 1;
    }
    Slot* slots_ = nullptr;
    std::size_t mask_ = 0, used_ = 0;
};

// ---- the decoder ---------------------------------------------------------------------

class Decoder {
  public:
    Decoder(const std::uint8_t* data, std::size_t size, PyObject* (*refused)())
        : in_(data, size), refused_(refused), copies_left_(size), work_left_(kWorkFloor + kWorkPerByte * size) {}
    ~Decoder();
    Ref load();

  private:
    // A numpy dtype or array made by a call whose state (BUILD) is still to
    // come, then the value its state made; references owned.
    struct Pending {
        PyObject* value;
        PyObject* typestr;  // dtypes: "f8", ...
        std::uint32_t itemsize;
        bool array;
        bool swapped;  // dtypes: not in the machine's byte order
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
    void spend(std::uint64_t steps, const char* what);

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
    std::size_t pop_mark();
    std::size_t target_below_mark(std::size_t mark);
    Ref value(Word w);
    Ref tuple_from(std::size_t first);
    void put(std::uint64_t index);
    void get(std::uint64_t index);
    enum class Into { List, Set, Dict };
    void add_to(PyObject* container, std::size_t first, Into into);
    Ref stop();

    // ---- keys
    std::uint64_t key_steps(PyObject* key, unsigned depth);
    Ref container(PyObject* made);
    void insert(PyObject* container, PyObject* key, PyObject* value, bool ordered);
    Ref set_of(PyObject* sequence, bool frozen);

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
    PyObject* ordered_dict();
    Word pending(Pending p);
    Word dtype_call(PyObject* args);
    Ref dtype_from_state(Pending& p, PyObject* state);
    const Pending& made_dtype(PyObject* o, const char* what);
    Ref new_array(const Pending& dtype, PyObject* shape, PyObject* data, bool fortran, const char* what);
    Ref array_from_state(PyObject* state);
    Ref range_of(PyObject* const* a, PyObject* args);

    tesk::bytes::View in_;
    std::size_t pos_ = 0;
    PyObject* (*refused_)();
    std::size_t copies_left_;  // bytes and items the answer's values may still be copied into
    std::uint64_t work_left_;  // steps of hashing and other super-linear work
    Words stack_;
    Grown<std::size_t> marks_;  // stack sizes at each open MARK
    Words memo_;                // 0 where no entry is set
    std::size_t memo_count_ = 0;  // entries set
    Grown<Pending> pending_;
    WordMap dtypes_;  // each dtype value made: its first pending entry
    // Keys of one hash in one dict or set are compared with each other: per
    // container (numbered, as a freed one's address is used again) and hash,
    // how many keys it holds.
    WordMap containers_;
    WordMap same_hash_;
    std::uint64_t containers_made_ = 0;
    Ref numpy_, ordered_dict_;
};

Decoder::~Decoder() {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        Py_XDECREF(pending_[i].value);
        Py_XDECREF(pending_[i].typestr);
    }
}

void Decoder::refuse(const char* format, ...) {
    Ref type(refused_());
    if (!type) throw PythonError{};
    va_list va;
    va_start(va, format);
    PyErr_FormatV(type.get(), format, va);
    va_end(va);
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
               static_cast<unsigned long long>(kWorkFloor + kWorkPerByte * in_.size), static_cast<unsigned long long>(kWorkPerByte),
               static_cast<unsigned long long>(kWorkFloor));
    work_left_ -= steps;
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
    if ((w & 3) == 1) return global_value(kAllowed[w >> 2]);
    const Pending& p = pending_[w >> 2];
    if (!p.value) refuse("numpy %s used before its state", p.array ? "array" : "dtype");
    return Ref::borrowed(p.value);
}

// The entries from `first` up as a tuple, taken off the stack.
Ref Decoder::tuple_from(std::size_t first) {
    Ref t = made(PyTuple_New(static_cast<Py_ssize_t>(stack_.size() - first)));
    for (std::size_t i = first; i < stack_.size(); ++i) {
        Word& w = stack_[i];
        PyObject* item = is_object(w) ? object(std::exchange(w, 0)) : value(w).release();
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i - first), item);
    }
    stack_.drop_to(first);
    return t;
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
// key and value pairs in a dict or OrderedDict, taken off the stack.
void Decoder::add_to(PyObject* c, std::size_t first, Into into) {
    const bool ordered = into == Into::Dict && c && !PyDict_CheckExact(c) &&
                         Py_TYPE(c) == reinterpret_cast<PyTypeObject*>(ordered_dict());
    if (!c || (into == Into::List && !PyList_CheckExact(c)) || (into == Into::Set && Py_TYPE(c) != &PySet_Type) ||
        (into == Into::Dict && !PyDict_CheckExact(c) && !ordered))
        refuse(into == Into::List ? "APPEND to something that is no list" : into == Into::Set ? "ADDITEMS to something that is no set"
                                                                                           : "SETITEM on something that is no dict");
    const std::size_t step = into == Into::Dict ? 2 : 1;
    if ((stack_.size() - first) % step) refuse("odd number of items for SETITEMS");
    for (std::size_t i = first; i < stack_.size(); i += step) {
        Ref v = value(stack_[i]);
        if (into == Into::List) check(PyList_Append(c, v.get()));
        else insert(c, v.get(), into == Into::Dict ? value(stack_[i + 1]).get() : nullptr, ordered);
    }
    stack_.drop_to(first);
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

// The steps hashing a key takes, or comparing it with an equal one: items
// walked (a shared tuple each time: its hash is not cached), an int's digits.
std::uint64_t Decoder::key_steps(PyObject* key, unsigned depth) {
    if (PyLong_CheckExact(key)) return digits(key);
    if (PySet_Check(key)) return 1 + static_cast<std::uint64_t>(PySet_GET_SIZE(key));  // compared item by item
    if (Py_TYPE(key) == &PyRange_Type) {  // hashed as (len, start, step)
        std::uint64_t n = 1;
        for (const char* name : {"start", "stop", "step"}) n += digits(made(PyObject_GetAttrString(key, name)).get());
        return n;
    }
    if (!PyTuple_CheckExact(key)) return 1;
    // deeper, the hash could overflow the C stack
    if (depth > kMaxKeyDepth) refuse("a key holding tuples over %u deep is refused", kMaxKeyDepth);
    std::uint64_t n = 1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key) && n <= work_left_; ++i) n += key_steps(PyTuple_GET_ITEM(key, i), depth + 1);
    return n;
}

// A dict or set just made: any count kept for a freed one at its address is not its own.
Ref Decoder::container(PyObject* made_now) {
    Ref c = made(made_now);
    if (!containers_.empty())
        if (std::uint64_t* number = containers_.find(reinterpret_cast<std::uintptr_t>(c.get()))) *number = 0;
    return c;
}

// key (and value, for a dict) into a dict, OrderedDict, set or frozenset
// being built, its hashing paid for first. Keys of one hash in one container
// are compared with each other on each insert: that is paid for too, so no
// run of equal-hash keys (ints equal modulo 2**61 - 1) grows quadratic.
void Decoder::insert(PyObject* c, PyObject* key, PyObject* value, bool ordered) {
    const std::uint64_t steps = key_steps(key, 1);
    spend(steps, "key");
    // str and bytes hashes are salted per process: no answer picks them
    const bool salted = PyUnicode_CheckExact(key) || PyBytes_CheckExact(key);
    std::uint64_t* same = nullptr;
    if (!salted) {
        const Py_hash_t hash = PyObject_Hash(key);
        if (hash == -1) throw PythonError{};
        std::uint64_t& number = containers_.at(reinterpret_cast<std::uintptr_t>(c));
        if (!number) number = ++containers_made_;
        const std::uint64_t mixed = static_cast<std::uint64_t>(hash) * 0x9e3779b97f4a7c15ULL ^ number;
        same = &same_hash_.at(mixed ? mixed : 1);
        spend(*same > work_left_ / steps ? work_left_ + 1 : *same * steps, "key");
    }
    const Py_ssize_t before = value ? PyDict_GET_SIZE(c) : PySet_GET_SIZE(c);
    if (!value) check(PySet_Add(c, key));
    else check(ordered ? PyObject_SetItem(c, key, value) : PyDict_SetItem(c, key, value));
    const Py_ssize_t after = value ? PyDict_GET_SIZE(c) : PySet_GET_SIZE(c);
    if (same && after > before) ++*same;
}

// set(items) or frozenset(items), each item inserted as ADDITEMS inserts it.
Ref Decoder::set_of(PyObject* sequence, bool frozen) {
    Ref s = container(frozen ? PyFrozenSet_New(nullptr) : PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) insert(s.get(), PySequence_Fast_GET_ITEM(sequence, i), nullptr, false);
    return s;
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
        case Callee::Dtype: return numpy_attr("dtype");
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

Word Decoder::pending(Pending p) {
    try {
        pending_.push_back(p);
    } catch (...) {
        Py_XDECREF(p.typestr);
        throw;
    }
    return static_cast<Word>(pending_.size() - 1) << 2 | 3;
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
                return holding(set_of(a[0], g.what == Callee::Frozenset));
            }
            break;
        case Callee::Bytearray:
            if (n == 0) return result(PyByteArray_FromStringAndSize(nullptr, 0));
            if (n == 1 && PyBytes_CheckExact(a[0])) {
                copy(static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])), g.name);
                return result(PyByteArray_FromObject(a[0]));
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
            if (n == 0) return holding(container(PyObject_CallNoArgs(ordered_dict())));
            break;
        case Callee::Dtype:
            return dtype_call(args);
        case Callee::Reconstruct:
            // _reconstruct(ndarray, (0,), b'b'): an empty array the state fills
            if (n == 3 && a[0] == numpy_attr("ndarray").get() && PyTuple_CheckExact(a[1]) && PyTuple_GET_SIZE(a[1]) == 1 &&
                is_int(PyTuple_GET_ITEM(a[1], 0), 0) && PyBytes_CheckExact(a[2]) && PyBytes_GET_SIZE(a[2]) == 1 &&
                PyBytes_AS_STRING(a[2])[0] == 'b')
                return pending(Pending{nullptr, nullptr, 0, true, false});
            break;
        case Callee::Scalar:
            // scalar(dtype, its bytes)
            if (n == 2 && PyBytes_CheckExact(a[1])) {
                const Pending& dtype = made_dtype(a[0], "numpy scalar");
                Ref empty = made(PyTuple_New(0));
                Ref array = new_array(dtype, empty.get(), a[1], false, "numpy scalar");
                return result(PyObject_GetItem(array.get(), empty.get()));
            }
            break;
        case Callee::Frombuffer:
            // _frombuffer(buffer, dtype, shape, order): the buffer's bytes in that order
            if (n == 4 && (PyBytes_CheckExact(a[0]) || PyByteArray_CheckExact(a[0])) && (is_text(a[3], "C") || is_text(a[3], "F"))) {
                Ref array = new_array(made_dtype(a[1], "numpy array"), a[2], a[0], is_text(a[3], "F"), "numpy array");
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
    push(container(PyObject_CallNoArgs(ordered_dict())));
}

// The state of a numpy dtype or array just made; nothing else takes one.
void Decoder::build() {
    Ref state = pop_value();
    const Word target = top();
    if ((target & 3) != 3 || pending_[target >> 2].value) refuse("BUILD is refused but for a numpy dtype or array");
    const std::size_t i = target >> 2;
    Ref made_value = pending_[i].array ? array_from_state(state.get()) : dtype_from_state(pending_[i], state.get());
    pending_[i].value = Ref(made_value).release();
    if (!pending_[i].array) {
        std::uint64_t& first = dtypes_.at(reinterpret_cast<std::uintptr_t>(made_value.get()));
        if (!first) first = i + 1;
    }
    stack_.back() = holding(std::move(made_value));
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
    return pending(Pending{nullptr, typestr, static_cast<std::uint32_t>(itemsize), false, false});
}

// The dtype for the state numpy gives a plain dtype: (3, byte order, None,
// None, None, -1, -1, 0); the byte order '|' for one-byte items only.
Ref Decoder::dtype_from_state(Pending& p, PyObject* state) {
    bool ok = PyTuple_CheckExact(state) && PyTuple_GET_SIZE(state) == 8;
    PyObject* s[8] = {};
    for (Py_ssize_t i = 0; ok && i < 8; ++i) s[i] = PyTuple_GET_ITEM(state, i);
    ok = ok && is_int(s[0], 3) && s[2] == Py_None && s[3] == Py_None && s[4] == Py_None && is_int(s[5], -1) &&
         is_int(s[6], -1) && is_int(s[7], 0);
    const bool one_byte = p.itemsize == 1;
    const char* order = !ok ? nullptr : is_text(s[1], "|") && one_byte ? "|" : is_text(s[1], "<") && !one_byte ? "<"
                                      : is_text(s[1], ">") && !one_byte ? ">" : nullptr;
    if (!order) refuse("numpy dtype %R refused: its state is not the one numpy gives it", p.typestr);
    Ref dtype(PyObject_CallOneArg(numpy_attr("dtype").get(), p.typestr));
    if (!dtype) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
        PyErr_Clear();  // "data type 'f3' not understood"
        refuse("numpy dtype %R refused: numpy has no such dtype", p.typestr);
    }
    Ref itemsize = made(PyObject_GetAttrString(dtype.get(), "itemsize"));
    if (!is_int(itemsize.get(), static_cast<long>(p.itemsize)))
        refuse("numpy dtype %R refused: numpy gives it another item size", p.typestr);
    const char native = PY_LITTLE_ENDIAN ? '<' : '>';
    p.swapped = order[0] != '|' && order[0] != native;
    if (p.swapped) dtype = made(PyObject_CallMethod(dtype.get(), "newbyteorder", "s", order));
    return dtype;
}

// A dtype this answer made (so checked), as an argument of `what`.
const Decoder::Pending& Decoder::made_dtype(PyObject* o, const char* what) {
    if (const std::uint64_t* first = dtypes_.find(reinterpret_cast<std::uintptr_t>(o))) return pending_[*first - 1];
    refuse("%s refused: its dtype is no numpy dtype made from the answer", what);
}

// A new array of `dtype` and `shape` holding a copy of `data` (bytes or
// bytearray), in Fortran order if so: its byte count must be exactly the
// items' (non-negative dimensions, no overflow).
Ref Decoder::new_array(const Pending& dtype, PyObject* shape, PyObject* data, bool fortran, const char* what) {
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
    if (too_big || __builtin_mul_overflow(count, dtype.itemsize, &need) || need != size)
        refuse("%s refused: its shape %R of %zu-byte items does not fit its %zu bytes", what, shape, dtype.itemsize, size);
    copy(size, what);
    Ref array = made(PyObject_CallFunction(numpy_attr("empty").get(), "OOs", shape, dtype.value, fortran ? "F" : "C"));
    if (size) {
        Py_buffer view;
        check(PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_ANY_CONTIGUOUS));
        // the new array's own memory; no Python code runs between here and the copy
        const bool fits = static_cast<std::size_t>(view.len) == size;
        if (fits) std::memcpy(view.buf, PyBytes_CheckExact(data) ? PyBytes_AS_STRING(data) : PyByteArray_AS_STRING(data), size);
        PyBuffer_Release(&view);
        if (!fits) refuse("%s refused: numpy made it of another size", what);
    }
    return array;
}

// (1, shape, dtype, is_fortran, bytes): the state numpy gives an array
Ref Decoder::array_from_state(PyObject* state) {
    if (!PyTuple_CheckExact(state) || PyTuple_GET_SIZE(state) != 5 || !is_int(PyTuple_GET_ITEM(state, 0), 1) ||
        !PyBool_Check(PyTuple_GET_ITEM(state, 3)) || !PyBytes_CheckExact(PyTuple_GET_ITEM(state, 4)))
        refuse("numpy array refused: its state is not the one numpy gives it");
    const Pending& dtype = made_dtype(PyTuple_GET_ITEM(state, 2), "numpy array");
    Ref array = new_array(dtype, PyTuple_GET_ITEM(state, 1), PyTuple_GET_ITEM(state, 4), PyTuple_GET_ITEM(state, 3) == Py_True,
                          "numpy array");
    if (!dtype.swapped) return array;
    // numpy loads such a state in the machine's byte order
    Ref native = made(PyObject_CallOneArg(numpy_attr("dtype").get(), dtype.typestr));
    return made(PyObject_CallMethod(array.get(), "astype", "O", native.get()));
}

Ref Decoder::load() {
    if (in_.size == 0) {
        PyErr_SetString(PyExc_EOFError, "Ran out of input");
        throw PythonError{};
    }
    for (std::size_t steps = 1;; ++steps) {
        if (steps % 4096 == 0) check(PyErr_CheckSignals());  // Ctrl-C ends a long answer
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
            case '1': stack_.drop_to(pop_mark()); break;  // POP_MARK
            case '2': {  // DUP
                stack_.push(shared(top()));
                break;
            }
            case 'N': push(Ref::borrowed(Py_None)); break;
            case 0x88: push(Ref::borrowed(Py_True)); break;
            case 0x89: push(Ref::borrowed(Py_False)); break;
            case 'I': push(int_text(line())); break;
            case 'L': push(long_text(line())); break;
            case 'J': push(made(PyLong_FromLong(static_cast<std::int32_t>(uint(4))))); break;
            case 'K': push(made(PyLong_FromLong(static_cast<long>(uint(1))))); break;
            case 'M': push(made(PyLong_FromLong(static_cast<long>(uint(2))))); break;
            case 0x8a:  // LONG1
            case 0x8b: {  // LONG4
                std::size_t n = 0;
                if (code == 0x8a) {
                    n = length(1, "LONG1");
                } else {
                    const std::int32_t declared = static_cast<std::int32_t>(uint(4));
                    if (declared < 0) refuse("LONG pickle has negative byte count");
                    n = bytes_left_for(static_cast<std::uint64_t>(declared), "LONG4");
                }
                const char* p = take(n);
                push(n ? made(_PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(p), n, 1, 1))
                       : made(PyLong_FromLong(0)));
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
                push(made(PyUnicode_DecodeRawUnicodeEscape(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr)));
                break;
            }
            case 0x8c:  // SHORT_BINUNICODE
            case 'X':   // BINUNICODE
            case 0x8d: {  // BINUNICODE8
                std::size_t n = code == 0x8c ? length(1, "SHORT_BINUNICODE") : code == 'X' ? length(4, "BINUNICODE") : length(8, "BINUNICODE8");
                push(made(PyUnicode_DecodeUTF8(take(n), static_cast<Py_ssize_t>(n), "surrogatepass")));
                break;
            }
            case 'C':     // SHORT_BINBYTES
            case 'B':     // BINBYTES
            case 0x8e: {  // BINBYTES8
                std::size_t n = code == 'C' ? length(1, "SHORT_BINBYTES") : code == 'B' ? length(4, "BINBYTES") : length(8, "BINBYTES8");
                push(made(PyBytes_FromStringAndSize(take(n), static_cast<Py_ssize_t>(n))));
                break;
            }
            case 0x96: {  // BYTEARRAY8
                std::size_t n = length(8, "BYTEARRAY8");
                push(made(PyByteArray_FromStringAndSize(take(n), static_cast<Py_ssize_t>(n))));
                break;
            }
            case ')': push(made(PyTuple_New(0))); break;
            case ']': push(made(PyList_New(0))); break;
            case '}': push(container(PyDict_New())); break;
            case 0x8f: push(container(PySet_New(nullptr))); break;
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
                Ref t = tuple_from(pop_mark());
                push(made(PySequence_List(t.get())));
                break;
            }
            case 0x91: {  // FROZENSET
                Ref t = tuple_from(pop_mark());
                push(set_of(t.get(), true));
                break;
            }
            case 'd': {
                std::size_t mark = pop_mark();
                Ref d = container(PyDict_New());
                add_to(d.get(), mark, Into::Dict);
                push(std::move(d));
                break;
            }
            case 'a':  // APPEND
            case 's': {  // SETITEM
                const std::size_t n = code == 'a' ? 1 : 2;
                need(n + 1);
                const std::size_t first = stack_.size() - n;
                const Word target = stack_[first - 1];
                add_to(is_object(target) ? object(target) : nullptr, first, code == 'a' ? Into::List : Into::Dict);
                break;
            }
            case 'e':     // APPENDS
            case 0x90:    // ADDITEMS
            case 'u': {   // SETITEMS
                const std::size_t mark = pop_mark();
                const Word target = stack_[target_below_mark(mark)];
                add_to(is_object(target) ? object(target) : nullptr, mark, code == 'e' ? Into::List : code == 0x90 ? Into::Set : Into::Dict);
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
                if (const char* name = refused_opcode(code)) refuse("opcode %s is refused", name);
                refuse("invalid load key, '\\x%02x'", static_cast<int>(code));
        }
    }
}

}  // namespace

PyObject* load_answer(const std::uint8_t* data, std::size_t size, PyObject* (*refused)()) {
    try {
        return Decoder(data, size, refused).load().release();
    } catch (const PythonError&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

}  // namespace remote
