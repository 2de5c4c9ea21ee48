// Storage of the answer decoder: its stack and memo words, the numpy values
// waiting for their state, and the key counts of the dicts and sets it fills.
// Each lives with the stack place or word that describes it and holds nothing
// past it, so the decoder's memory stays about what pickle's own takes.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace remote::store {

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

// The key of the decoder's own hash tables. Answers choose the hashes their
// keys have; the tables place them by a keyed hash of those, so no answer can
// steer them into one probe run, as CPython keys its str hashing.
struct TableKey {
    std::uint64_t k0, k1;
};

// Drawn once per process.
const TableKey& process_key() noexcept;

// SipHash-1-3 of the words a and b.
inline std::uint64_t keyed_hash(const TableKey& key, std::uint64_t a, std::uint64_t b) noexcept {
    auto rotl = [](std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
    std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL, v1 = key.k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL, v3 = key.k1 ^ 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    };
    for (std::uint64_t m : {a, b, std::uint64_t{16} << 56}) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
    v2 ^= 0xff;
    round(), round(), round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// What the decoder's tables share: the key that places their words, and the
// lookups made and slots visited in all of them (the decoder pays for visits
// past what keyed tables take, so even a known key gives a refusal, never a
// quadratic load). A table rebuilt calls `tick` as it walks its slots, so
// rebuilding millions hears Ctrl-C; `tick` may throw, and the table is then
// left as it was.
struct Tables {
    TableKey key;
    std::uint64_t lookups = 0, visits = 0;
    void (*tick)(void* owner, std::uint64_t slots) = nullptr;
    void* owner = nullptr;
};

// An open-addressing map of nonzero words (the hashes an answer chose) to
// words, at most half full, placed by the keyed hash. Plain data, so that a
// pool can hold it: `release` frees it.
struct WordSlot {
    std::uint64_t key, value;
};
class WordTable {
  public:
    // the value of `key`, or null
    std::uint64_t* find(Tables& t, std::uint64_t key) noexcept {
        if (!slots_) return nullptr;
        WordSlot* s = probe(t, slots_, mask_, key);
        return s->key ? &s->value : nullptr;
    }
    // the value of `key`, 0 where it was absent; valid until the next call
    std::uint64_t& at(Tables& t, std::uint64_t key) {
        if (!slots_ || (used_ + 1) * 2 > mask_ + 1) rebuild(t, slots_ ? (mask_ + 1) * 2 : kFirstSize);
        WordSlot* s = probe(t, slots_, mask_, key);
        if (!s->key) {
            s->key = key;
            ++used_;
        }
        return s->value;
    }
    // f(slot) for each slot, used or not
    template <class F>
    void each_slot(F f) {
        for (std::size_t i = 0; slots_ && i <= mask_; ++i) f(slots_[i]);
    }
    void release() noexcept {
        std::free(slots_);
        slots_ = nullptr;
        mask_ = used_ = 0;
    }

  private:
    static constexpr std::size_t kFirstSize = 4, kSlotsPerTick = 256;
    // the slot holding `key`, else the free one that ends its run
    static WordSlot* probe(Tables& t, WordSlot* slots, std::size_t mask, std::uint64_t key) noexcept {
        ++t.lookups;
        for (std::size_t i = static_cast<std::size_t>(keyed_hash(t.key, key, 0)) & mask;; i = (i + 1) & mask) {
            ++t.visits;
            if (!slots[i].key || slots[i].key == key) return &slots[i];
        }
    }
    void rebuild(Tables& t, std::size_t n) {
        WordSlot* fresh = static_cast<WordSlot*>(std::calloc(n, sizeof(WordSlot)));
        if (!fresh) throw std::bad_alloc();
        try {
            for (std::size_t i = 0; slots_ && i <= mask_; ++i) {
                if (i % kSlotsPerTick == kSlotsPerTick - 1 && t.tick) t.tick(t.owner, kSlotsPerTick);
                if (slots_[i].key) *probe(t, fresh, n - 1, slots_[i].key) = slots_[i];
            }
        } catch (...) {
            std::free(fresh);
            throw;
        }
        std::free(slots_);
        slots_ = fresh;
        mask_ = n - 1;
    }
    WordSlot* slots_ = nullptr;
    std::size_t mask_ = 0, used_ = 0;
};
static_assert(std::is_trivially_copyable_v<WordTable>);

// A WordTable freed as it goes out of scope.
struct LocalTable : WordTable {
    LocalTable() = default;
    LocalTable(const LocalTable&) = delete;
    LocalTable& operator=(const LocalTable&) = delete;
    ~LocalTable() { release(); }
};

// No hash is -1, so it stands for 0 in a table of nonzero words.
inline std::uint64_t hash_word(Py_hash_t h) noexcept { return h ? static_cast<std::uint64_t>(h) : UINT64_MAX; }

// ---- pools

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

// A numpy dtype or array made by a call whose state (BUILD) is still to come,
// then the value its state made; references owned. Alive while a word refers
// to it (refs 0: free).
struct Pending {
    PyObject* value;
    PyObject* typestr;  // dtypes: "f8", ...
    std::size_t refs;   // words
    std::uint32_t itemsize;
    bool array;
};

// Keys of one hash in one dict or set are compared with each other on each
// insert. Per hash, `state` says what keys of it the container holds: the
// key itself for one (an owned reference, even as objects are aligned), else
// (steps << 25 | count << 1 | 1), steps being what comparing with them all costs.
struct SameKeys {
    static constexpr std::uint64_t kMaxCount = (1u << 24) - 1, kMaxSteps = (std::uint64_t{1} << 39) - 1;
    static std::uint64_t count(std::uint64_t state) noexcept {
        return !state ? 0 : !(state & 1) ? 1 : (state >> 1) & kMaxCount;
    }
    static PyObject* first(std::uint64_t state) noexcept { return reinterpret_cast<PyObject*>(state); }
    static std::uint64_t steps(std::uint64_t state) noexcept { return state >> 25; }
    static std::uint64_t many(std::uint64_t count, std::uint64_t steps) noexcept {
        return std::min(steps, kMaxSteps) << 25 | std::min(count, kMaxCount) << 1 | 1;
    }
};

// The keys a dict or set holds, by hash: the keys held with one are let go
// as the table is freed, `tick(n)` told of each n slots walked. A tick that
// throws is thrown on once the table is freed.
struct Counts : WordTable {
    template <class Tick>
    void close(Tick tick) noexcept(noexcept(tick(0))) {
        constexpr std::size_t kSlice = 4096;
        std::exception_ptr thrown;
        std::size_t walked = 0;
        each_slot([&](WordSlot& s) {
            if (s.value && !(s.value & 1)) Py_DECREF(SameKeys::first(s.value));  // 0: an insert refused
            if (++walked % kSlice || thrown) return;
            try {
                tick(kSlice);
            } catch (...) {
                thrown = std::current_exception();
            }
        });
        release();
        if (!thrown) tick(walked % kSlice);
        if (thrown) std::rethrow_exception(thrown);
    }
};
static_assert(std::is_trivially_copyable_v<Counts>);

// Counts closed as they go out of scope, with no tick.
struct LocalCounts : Counts {
    LocalCounts() = default;
    LocalCounts(const LocalCounts&) = delete;
    LocalCounts& operator=(const LocalCounts&) = delete;
    ~LocalCounts() {
        close([](std::size_t) noexcept {});
    }
};

// A dict or set on the stack where it was made, owned, and its counts. An
// answer fills one only there, as pickle does, so what the decoder knows of
// its keys ends with that place.
struct Open {
    PyObject* object;
    Counts counts;
};

// A stack or memo entry in one word: an object it holds a reference to (as
// objects are aligned, low bits 00), an allowed global (index << 2 | 1), an
// Open (index << 2 | 2) or a Pending (index << 2 | 3); 0 is none.
using Word = std::uintptr_t;
static_assert(alignof(PyObject) % 4 == 0);

inline bool is_object(Word w) noexcept { return w && !(w & 3); }
inline bool is_global(Word w) noexcept { return (w & 3) == 1; }
inline bool is_open(Word w) noexcept { return (w & 3) == 2; }
inline bool is_pending(Word w) noexcept { return (w & 3) == 3; }
inline PyObject* object(Word w) noexcept { return reinterpret_cast<PyObject*>(w); }

// The Pendings and Opens the words refer to.
class Sides {
  public:
    Sides() = default;
    Sides(const Sides&) = delete;
    Sides& operator=(const Sides&) = delete;
    ~Sides() {
        for (std::size_t i = 0; i < pending_.size(); ++i)
            if (pending_[i].refs) clear(pending_[i]);
        for (std::size_t i = 0; i < open_.size(); ++i)
            if (open_[i].object) close(static_cast<Word>(i) << 2 | 2, [](std::size_t) noexcept {});
    }
    // a word for p, which owns its references
    Word add(Pending p) {
        p.refs = 1;
        try {
            return static_cast<Word>(pending_.add(p)) << 2 | 3;
        } catch (...) {
            clear(p);
            throw;
        }
    }
    // a word for the dict or set o, owned, with no keys counted yet
    Word add_open(PyObject* o) {
        try {
            return static_cast<Word>(open_.add(Open{o, {}})) << 2 | 2;
        } catch (...) {
            Py_DECREF(o);
            throw;
        }
    }
    Pending& pending(Word w) noexcept { return pending_[w >> 2]; }
    Open& open(Word w) noexcept { return open_[w >> 2]; }
    void retain(Word w) noexcept { ++pending_[w >> 2].refs; }
    void release(Word w) noexcept {
        Pending& p = pending_[w >> 2];
        if (--p.refs) return;
        clear(p);
        pending_.remove(w >> 2);
    }
    // Frees an Open's reference, then its counts (tick as Counts::close).
    template <class Tick>
    void close(Word w, Tick tick) {
        Open& o = open_[w >> 2];
        PyObject* object = std::exchange(o.object, nullptr);
        Counts counts = std::exchange(o.counts, Counts{});
        open_.remove(w >> 2);
        Py_DECREF(object);
        counts.close(tick);
    }

  private:
    static void clear(Pending& p) noexcept {
        Py_XDECREF(p.value);
        Py_XDECREF(p.typestr);
        p.value = p.typestr = nullptr;
        p.refs = 0;
    }
    Pool<Pending> pending_;
    Pool<Open> open_;
};

// Counting references, as the words of the stack and memo do: a copy of an
// Open's word is its object alone, as the place it was made is not copied.
inline Word shared(Word w, Sides& s) noexcept {
    if (is_open(w)) w = reinterpret_cast<Word>(s.open(w).object);
    if (is_object(w)) Py_INCREF(object(w));
    else if (is_pending(w)) s.retain(w);
    return w;
}
// Drops w's reference; an Open's counts are freed with `tick` as Counts::close.
template <class Tick>
void drop(Word w, Sides& s, Tick tick) {
    if (is_object(w)) Py_DECREF(object(w));
    else if (is_pending(w)) s.release(w);
    else if (is_open(w)) s.close(w, tick);
}
inline void drop(Word w, Sides& s) noexcept { drop(w, s, [](std::size_t) noexcept {}); }

// A word owned by a scope until released.
struct Owned {
    Owned(Sides& s, Word w) noexcept : sides(s), word(w) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (word) drop(word, sides);
    }
    Word release() noexcept { return std::exchange(word, 0); }
    Sides& sides;
    Word word;
};

// Words that own what they refer to.
class Words {
  public:
    explicit Words(Sides& sides) : sides_(sides) {}
    Words(const Words&) = delete;
    Words& operator=(const Words&) = delete;
    ~Words() {
        while (w_.size()) drop(take(), sides_);
    }
    std::size_t size() const noexcept { return w_.size(); }
    Word& operator[](std::size_t i) noexcept { return w_[i]; }
    Word& back() noexcept { return w_.back(); }
    void push(Word w) {
        try {
            w_.push_back(w);
        } catch (...) {
            drop(w, sides_);
            throw;
        }
    }
    // the last word, its reference now the caller's
    Word take() noexcept {
        Word w = w_.back();
        w_.pop_back();
        return w;
    }
    void grow_zeroed(std::size_t n) { w_.grow_zeroed(n); }

  private:
    Grown<Word> w_;
    Sides& sides_;
};

}  // namespace remote::store
