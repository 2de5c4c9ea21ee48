// Storage of the answer decoder: its stack and memo words, and the values
// made later than their opcodes (numpy values waiting for their state, bytes
// and tuples of them kept as the answer's own bytes until a value needs them).
// Each lives with the word that refers to it and holds nothing past it, so the
// decoder's memory stays about what pickle's own takes.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace remote::store {

// A buffer that realloc grows by an eighth, as pickle grows its stack and
// memo: a flood of DUPs or a far memo index takes about what it takes pickle.
// Its first KiB lies in the buffer itself, and it grows by a KiB at least:
// a small answer takes nothing from the allocator, and one of a few hundred
// values is not regrown time after time.
template <class T>
class Grown {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    Grown() = default;
    Grown(const Grown&) = delete;
    Grown& operator=(const Grown&) = delete;
    ~Grown() {
        if (data_ != in_place_) std::free(data_);
    }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    T& back() noexcept { return data_[size_ - 1]; }
    const T& back() const noexcept { return data_[size_ - 1]; }
    void push_back(T v) {
        if (size_ == capacity_) reserve(size_ + 1);
        data_[size_++] = v;
    }
    // push_back when there is room, else false
    bool push_fits(T v) noexcept {
        if (size_ == capacity_) return false;
        data_[size_++] = v;
        return true;
    }
    void pop_back() noexcept { --size_; }
    void shrink(std::size_t n) noexcept { size_ = n; }
    void grow_zeroed(std::size_t n) {
        if (n > capacity_) reserve(n);
        std::memset(static_cast<void*>(data_ + size_), 0, (n - size_) * sizeof(T));
        size_ = n;
    }

  private:
    static constexpr std::size_t kInPlace = std::max<std::size_t>(4, 1024 / sizeof(T));
    void reserve(std::size_t n) {
        const std::size_t cap = std::max(n, capacity_ + std::max(capacity_ / 8, kInPlace));
        if (cap > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* p = data_ == in_place_ ? std::malloc(cap * sizeof(T)) : std::realloc(static_cast<void*>(data_), cap * sizeof(T));
        if (!p) throw std::bad_alloc();
        if (data_ == in_place_) std::memcpy(p, static_cast<const void*>(in_place_), size_ * sizeof(T));
        data_ = static_cast<T*>(p);
        capacity_ = cap;
    }
    T in_place_[kInPlace];
    T* data_ = in_place_;
    std::size_t size_ = 0, capacity_ = kInPlace;
};

// Entries reached by index from a tagged word, those freed given again.
template <class T>
class Pool {
  public:
    std::size_t add(const T& v) {
        if (free_ == kNone) {
            all_.push_back({v, kNone});
            return all_.size() - 1;
        }
        const std::size_t i = std::exchange(free_, all_[free_].next);
        all_[i] = {v, kNone};
        return i;
    }
    T& operator[](std::size_t i) noexcept { return all_[i].value; }
    void remove(std::size_t i) noexcept { all_[i].next = std::exchange(free_, i); }
    std::size_t size() const noexcept { return all_.size(); }

  private:
    struct Entry {
        T value;
        std::size_t next;  // while free, the next free entry
    };
    static constexpr std::size_t kNone = SIZE_MAX;
    Grown<Entry> all_;
    std::size_t free_ = kNone;
};

// ---- stack and memo words

// A stack or memo entry in one word: an object it holds a reference to (as
// objects are aligned, low bits 000), an allowed global (index << 2 | 1), a
// dict or set on the stack where it was made, the only place an answer may
// fill it (its address | 2, a reference held; | 4 once two of its keys share
// a hash), or a Pending (index << 2 | 3); 0 is none.
using Word = std::uintptr_t;
static_assert(alignof(PyObject) % 8 == 0);
constexpr Word kKeysShareAHash = 4;

inline bool is_object(Word w) noexcept { return w && !(w & 3); }
inline bool is_global(Word w) noexcept { return (w & 3) == 1; }
inline bool is_open(Word w) noexcept { return (w & 3) == 2; }
inline bool is_pending(Word w) noexcept { return (w & 3) == 3; }
// the object of an object's or an open dict's or set's word
inline PyObject* object(Word w) noexcept { return reinterpret_cast<PyObject*>(w & ~Word{7}); }
inline Word open_word(PyObject* o) noexcept { return reinterpret_cast<Word>(o) | 2; }

// A value made later than its opcode, references owned, alive while a word
// refers to it (refs 0: free):
// - a numpy dtype or array made by a call whose state (BUILD) is still to
//   come, then the value its state made;
// - bytes or a bytearray of the answer (BINBYTES, BYTEARRAY8), kept as where
//   they lie until a value needs them made: an array made of them copies
//   them once, from the answer;
// - a tuple of up to five items holding such bytes (an array's state, the
//   arguments of the call that makes it), its items kept as words.
struct Pending {
    enum class Kind : std::uint8_t { Dtype, Array, Raw, Items };
    static constexpr std::size_t kMaxItems = 5;
    PyObject* value;  // what it made, once made
    std::size_t refs;
    Kind kind;
    bool bytearray;          // Raw
    std::uint8_t count;      // Items
    std::uint32_t itemsize;  // Dtype
    PyObject* typestr;       // Dtype: "f8", ...
    std::size_t at, size;    // Raw: its bytes in the answer
    Word items[kMaxItems];   // Items: owned words, objects or Raws
};

// The Pendings the words refer to.
class Pendings {
  public:
    Pendings() = default;
    Pendings(const Pendings&) = delete;
    Pendings& operator=(const Pendings&) = delete;
    ~Pendings() {
        // what no word refers to any longer is freed already; tuples first, as
        // they refer to bytes
        for (std::size_t i = 0; i < pool_.size(); ++i)
            if (pool_[i].refs && pool_[i].kind == Pending::Kind::Items) clear(pool_[i]);
        for (std::size_t i = 0; i < pool_.size(); ++i)
            if (pool_[i].refs) clear(pool_[i]);
    }
    // a word for p, which owns its references
    Word add(Pending p) {
        p.refs = 1;
        try {
            return static_cast<Word>(pool_.add(p)) << 2 | 3;
        } catch (...) {
            clear(p);
            throw;
        }
    }
    Pending& operator[](Word w) noexcept { return pool_[w >> 2]; }
    void retain(Word w) noexcept { ++pool_[w >> 2].refs; }
    void release(Word w) noexcept {
        if (!--pool_[w >> 2].refs) discard(w);
    }

  private:
    [[gnu::noinline]] void discard(Word w) noexcept {  // kept out of the loops that drop words
        clear(pool_[w >> 2]);
        pool_.remove(w >> 2);
    }
    void clear(Pending& p) noexcept;
    Pool<Pending> pool_;
};

// Counting references, as the words of the stack and memo do: a copy of an
// open dict's or set's word is its object alone, as the place it was made is
// not copied.
[[gnu::always_inline]] inline Word shared(Word w, Pendings& p) noexcept {
    if (is_open(w)) w &= ~Word{7};
    if (is_object(w)) Py_INCREF(object(w));
    else if (is_pending(w)) p.retain(w);
    return w;
}
// Drops w's reference.
inline void drop(Word w, Pendings& p) noexcept {
    if (!(w & 1)) {  // an object's or an open dict's or set's, or none
        if (w) Py_DECREF(object(w));
    } else if (is_pending(w)) {
        p.release(w);
    }
}

inline void Pendings::clear(Pending& p) noexcept {
    Py_XDECREF(p.value);
    Py_XDECREF(p.typestr);
    p.value = p.typestr = nullptr;
    if (p.kind == Pending::Kind::Items)
        for (std::size_t i = 0, n = std::exchange(p.count, 0); i < n; ++i) drop(p.items[i], *this);
    p.refs = 0;
}

// A word owned by a scope until released.
struct Owned {
    Owned(Pendings& p, Word w) noexcept : pendings(p), word(w) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (word) drop(word, pendings);
    }
    Word release() noexcept { return std::exchange(word, 0); }
    Pendings& pendings;
    Word word;
};

// Words that own what they refer to.
class Words {
  public:
    explicit Words(Pendings& pendings) : pendings_(pendings) {}
    Words(const Words&) = delete;
    Words& operator=(const Words&) = delete;
    ~Words() {
        while (w_.size()) drop(take(), pendings_);
    }
    std::size_t size() const noexcept { return w_.size(); }
    Word& operator[](std::size_t i) noexcept { return w_[i]; }
    Word& back() noexcept { return w_.back(); }
    void push(Word w) {
        if (!w_.push_fits(w)) grow_and_push(w);
    }
    // the last word, its reference now the caller's
    Word take() noexcept {
        Word w = w_.back();
        w_.pop_back();
        return w;
    }
    // forgets the words from n up, which the caller took (each now 0)
    void forget(std::size_t n) noexcept { w_.shrink(n); }
    void grow_zeroed(std::size_t n) { w_.grow_zeroed(n); }

  private:
    [[gnu::noinline]] void grow_and_push(Word w) {  // kept out of the inline push
        try {
            w_.push_back(w);
        } catch (...) {
            drop(w, pendings_);
            throw;
        }
    }
    Grown<Word> w_;
    Pendings& pendings_;
};

}  // namespace remote::store
