// Storage of the answer decoder: its stack and memo words, the numpy values
// waiting for their state, and the tables it keeps beside the values it makes.
// Each lives only as long as what it describes, so the decoder's memory stays
// about what pickle's own takes.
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

// Lookups in the decoder's tables and the slots they visited: the decoder
// pays for visits past what keyed tables take, so even a known key gives a
// refusal, never a quadratic load. A table rebuilt is told to `tick` as it
// walks its slots, so rebuilding millions hears Ctrl-C; `tick` may throw, and
// the table is then left as it was.
struct Probes {
    std::uint64_t lookups = 0, visits = 0;
    void (*tick)(void* owner, std::uint64_t slots) = nullptr;
    void* owner = nullptr;
};

// An open-addressing table, at most half full, of slots that `Key::used(slot)`
// tells in use, placed by `Key::hash(slot, key)`.
template <class Slot, class Key>
class Table {
    static_assert(std::is_trivially_copyable_v<Slot>);

  public:
    Table(const TableKey& key, Probes& probes) noexcept : key_(key), probes_(probes) {}
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table() { std::free(slots_); }
    std::size_t used() const noexcept { return used_; }
    // empty, with room for `room` slots before it grows: emptied over and
    // over, a table should not grow from nothing each time
    void clear(std::size_t room) {
        std::free(slots_);
        slots_ = nullptr;
        mask_ = used_ = 0;
        rebuild(size_for(room), [](const Slot&) { return true; });
    }
    // the slot of `key`, or null
    Slot* find(const Slot& key) noexcept {
        if (!slots_) return nullptr;
        Slot* s = probe(slots_, mask_, key);
        return Key::used(*s) ? s : nullptr;
    }
    // the slot of `key`, made from it where it was absent; valid until the next call
    Slot& at(const Slot& key) {
        if (!slots_ || (used_ + 1) * 2 > mask_ + 1) rebuild(slots_ ? (mask_ + 1) * 2 : 16, [](const Slot&) { return true; });
        Slot* s = probe(slots_, mask_, key);
        if (!Key::used(*s)) {
            *s = key;
            ++used_;
        }
        return *s;
    }
    // keeps the slots `keep` holds to, with room for as many as it holds now:
    // a table filtered over and over should not grow again each time
    template <class Keep>
    void filter(Keep keep) {
        rebuild(size_for(used_), keep);
    }

  private:
    static std::size_t size_for(std::size_t n) noexcept {
        std::size_t size = 16;
        while (n * 2 > size) size *= 2;
        return size;
    }
    // the slot holding `key`, else the free one that ends its run
    Slot* probe(Slot* slots, std::size_t mask, const Slot& key) noexcept {
        ++probes_.lookups;
        for (std::size_t i = static_cast<std::size_t>(Key::hash(key, key_)) & mask;; i = (i + 1) & mask) {
            ++probes_.visits;
            if (!Key::used(slots[i]) || Key::same(slots[i], key)) return &slots[i];
        }
    }
    template <class Keep>
    void rebuild(std::size_t n, Keep keep) {
        Slot* fresh = static_cast<Slot*>(std::calloc(n, sizeof(Slot)));
        if (!fresh) throw std::bad_alloc();
        std::size_t count = 0;
        try {
            for (std::size_t i = 0; slots_ && i <= mask_; ++i) {
                if (i % kSlotsPerTick == kSlotsPerTick - 1 && probes_.tick) probes_.tick(probes_.owner, kSlotsPerTick);
                if (!Key::used(slots_[i]) || !keep(slots_[i])) continue;
                *probe(fresh, n - 1, slots_[i]) = slots_[i];
                ++count;
            }
        } catch (...) {
            std::free(fresh);
            throw;
        }
        std::free(slots_);
        slots_ = fresh;
        mask_ = n - 1;
        used_ = count;
    }
    static constexpr std::size_t kSlotsPerTick = 256;
    const TableKey& key_;
    Probes& probes_;
    Slot* slots_ = nullptr;
    std::size_t mask_ = 0, used_ = 0;
};

inline std::uint64_t spread(std::uint64_t k) noexcept {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    return k ^ (k >> 33);
}

// A map of nonzero words to words: of words an answer chooses (the hashes of
// its keys), placed by the keyed hash; or of words it cannot (addresses,
// serial numbers), by a cheaper keyed mix.
struct WordSlot {
    std::uint64_t key, value;
};
template <bool Chosen>
struct WordKey {
    static bool used(const WordSlot& s) noexcept { return s.key != 0; }
    static bool same(const WordSlot& a, const WordSlot& b) noexcept { return a.key == b.key; }
    static std::uint64_t hash(const WordSlot& s, const TableKey& key) noexcept {
        return Chosen ? keyed_hash(key, s.key, 0) : spread(s.key ^ key.k0);
    }
};
template <bool Chosen>
class WordMap {
  public:
    WordMap(const TableKey& key, Probes& probes) noexcept : table_(key, probes) {}
    std::uint64_t* find(std::uint64_t key) noexcept {
        WordSlot* s = table_.find({key, 0});
        return s ? &s->value : nullptr;
    }
    // the value of key, 0 when it was absent
    std::uint64_t& at(std::uint64_t key) { return table_.at({key, 0}).value; }
    void clear(std::size_t room) { table_.clear(room); }

  private:
    Table<WordSlot, WordKey<Chosen>> table_;
};
using HashMap = WordMap<true>;
using OwnMap = WordMap<false>;

// ---- stack and memo words

// A numpy dtype or array made by a call whose state (BUILD) is still to come,
// then the value its state made; references owned. Alive while a word refers to it.
struct Pending {
    PyObject* value;
    PyObject* typestr;  // dtypes: "f8", ...
    std::size_t refs;   // words; while free, the next free entry
    std::uint32_t itemsize;
    bool array;
};

// A stack or memo entry in one word: an object it holds a reference to (even,
// as objects are aligned), an allowed global (index << 2 | 1), or a Pending
// (index << 2 | 3); 0 is none.
using Word = std::uintptr_t;
static_assert(alignof(PyObject) % 2 == 0);

inline bool is_object(Word w) noexcept { return w && !(w & 1); }
inline bool is_pending(Word w) noexcept { return (w & 3) == 3; }
inline PyObject* object(Word w) noexcept { return reinterpret_cast<PyObject*>(w); }

// The Pendings, each counting the words that refer to it.
class Pendings {
  public:
    Pendings() = default;
    Pendings(const Pendings&) = delete;
    Pendings& operator=(const Pendings&) = delete;
    ~Pendings() {
        for (std::size_t i = 0; i < all_.size(); ++i)
            if (all_[i].typestr != reinterpret_cast<PyObject*>(&free_mark_)) clear(all_[i]);
    }
    // a word for p, which owns its references
    Word add(Pending p) {
        p.refs = 1;
        std::size_t i = free_;
        if (i != kNone) {
            free_ = all_[i].refs;
            all_[i] = p;
        } else {
            try {
                all_.push_back(p);
            } catch (...) {
                clear(p);
                throw;
            }
            i = all_.size() - 1;
        }
        return static_cast<Word>(i) << 2 | 3;
    }
    Pending& operator[](Word w) noexcept { return all_[w >> 2]; }
    void retain(Word w) noexcept { ++all_[w >> 2].refs; }
    void release(Word w) noexcept {
        Pending& p = all_[w >> 2];
        if (--p.refs) return;
        clear(p);
        p.typestr = reinterpret_cast<PyObject*>(&free_mark_);
        p.refs = free_;
        free_ = w >> 2;
    }

  private:
    static constexpr std::size_t kNone = SIZE_MAX;
    static void clear(Pending& p) noexcept {
        Py_XDECREF(p.value);
        Py_XDECREF(p.typestr);
        p.value = p.typestr = nullptr;
    }
    Grown<Pending> all_;
    std::size_t free_ = kNone;
    static inline char free_mark_ = 0;
};

// Counting references, as the words of the stack and memo do.
inline Word shared(Word w, Pendings& p) noexcept {
    if (is_object(w)) Py_INCREF(object(w));
    else if (is_pending(w)) p.retain(w);
    return w;
}
inline void drop(Word w, Pendings& p) noexcept {
    if (is_object(w)) Py_DECREF(object(w));
    else if (is_pending(w)) p.release(w);
}

// Words that own what they refer to.
class Words {
  public:
    explicit Words(Pendings& pendings) : pendings_(pendings) {}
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
            drop(w, pendings_);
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
        while (w_.size() > n) drop(take(), pendings_);
    }
    void grow_zeroed(std::size_t n) { w_.grow_zeroed(n); }

  private:
    Grown<Word> w_;
    Pendings& pendings_;
};

// ---- tables beside the values

// Objects the decoder keeps a reference to with what it knows of them, each
// let go once nothing of the answer holds it any more. That is looked at by
// weight, an entry added or an item put in one each a unit, when the weight
// has doubled since the last look: a few dead containers of many items go as
// soon as many small ones, the work stays linear (a look walks the entries),
// and what is held stays within about twice what is alive.
template <class Info>
class Held {
    static_assert(std::is_trivially_copyable_v<Info>);

  public:
    Held(const TableKey& key, Probes& probes) noexcept : index_(key, probes) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        for (std::size_t i = 0; i < all_.size(); ++i) {
            all_[i].info.clear();
            Py_DECREF(all_[i].object);
        }
    }
    Info* find(PyObject* o) noexcept {
        const std::uint64_t* i = index_.find(reinterpret_cast<std::uintptr_t>(o));
        return i ? &all_[*i - 1].info : nullptr;
    }
    // o's info, o now held
    Info& add(PyObject* o, Info info) {
        try {
            index_.at(reinterpret_cast<std::uintptr_t>(o)) = all_.size() + 1;
            all_.push_back({o, info});
        } catch (...) {
            info.clear();
            throw;
        }
        Py_INCREF(o);
        grew(1);
        return all_.back().info;
    }
    // what an entry holds grew by n
    void grew(std::uint64_t n) noexcept { weight_ += n; }
    // Lets go of the entries nothing of the answer holds, when the weight held
    // has doubled since the last look; `gone(info)` is told of each. True if
    // it looked. Entries found before are not valid after a look.
    template <class Gone>
    bool look_if_due(Gone gone) {
        if (weight_ < next_look_) return false;
        let_go(gone);
        return true;
    }
    template <class F>
    void each(F f) {
        for (std::size_t i = 0; i < all_.size(); ++i) f(all_[i].info);
    }

  private:
    struct Entry {
        PyObject* object;
        Info info;
    };
    // The entries only this table holds: nothing the answer makes can reach them again.
    template <class Gone>
    void let_go(Gone gone) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < all_.size(); ++i)
            if (Py_REFCNT(all_[i].object) > 1) std::swap(all_[kept++], all_[i]);
        // the index first: freeing below may let an address come back
        index_.clear(std::max<std::size_t>(all_.size(), kIndexRoom));
        for (std::size_t i = 0; i < kept; ++i) index_.at(reinterpret_cast<std::uintptr_t>(all_[i].object)) = i + 1;
        for (std::size_t i = kept; i < all_.size(); ++i) {
            gone(all_[i].info);
            all_[i].info.clear();
            Py_DECREF(all_[i].object);
        }
        all_.shrink(kept);
        weight_ = kept;
        next_look_ = std::max<std::uint64_t>(kFirstLook, 2 * kept);
    }
    static constexpr std::uint64_t kFirstLook = 1 << 12;
    static constexpr std::size_t kIndexRoom = 1024;
    Grown<Entry> all_;
    OwnMap index_;
    std::uint64_t weight_ = 0, next_look_ = kFirstLook;
};

// Per dict or set (by a serial number, never given again) and hash, the keys
// of that hash it holds: each new key of that hash is compared with them.
// `state` is 0 for none, the key itself for one (even: objects are aligned),
// else (steps << 25 | count << 1 | 1), steps being what comparing with them
// all costs.
struct HashSlot {
    std::uint64_t serial;
    std::uint64_t hash;
    std::uint64_t state;
};
struct HashKey {
    static bool used(const HashSlot& s) noexcept { return s.serial != 0; }
    static bool same(const HashSlot& a, const HashSlot& b) noexcept { return a.serial == b.serial && a.hash == b.hash; }
    // both words keyed: keys of one hash in different containers never share a run
    static std::uint64_t hash(const HashSlot& s, const TableKey& key) noexcept { return keyed_hash(key, s.serial, s.hash); }
};
using SameHash = Table<HashSlot, HashKey>;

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

}  // namespace remote::store
