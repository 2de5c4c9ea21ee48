// The hash tables of CPython 3.9's sets and dicts, walked as its own lookups
// walk them. Where a key goes in a set or dict being filled, CPython compares
// it with each key of its hash met along the key's probe sequence before the
// key itself or an empty slot: every key of that hash the container holds,
// as all lie on that one sequence. Walking it first tells the decoder what
// the insert will compare, at the cost of the probe CPython makes anyway,
// with nothing kept beside the container.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include <algorithm>

#if PY_VERSION_HEX < 0x03090000 || PY_VERSION_HEX >= 0x030A0000
#error "the table layouts and probe sequences below are CPython 3.9's"
#endif

namespace remote::tables {

constexpr std::size_t kPerturbShift = 5;
constexpr std::size_t kSetLinearProbes = 9;

// Where a walk ended: at an empty slot, at the key itself, or where `same`
// said an equal key was met.
enum class Met { Empty, Itself, Equal };

// The probe sequence of a set's lookup: slot(i) for each slot it visits
// (some linear probes after each, where the table has room), until it
// returns true.
template <class Slot>
void probe_set(std::size_t mask, Py_hash_t hash, Slot slot) {
    std::size_t i = static_cast<std::size_t>(hash) & mask, perturb = static_cast<std::size_t>(hash);
    for (;;) {
        if (slot(i)) return;
        if (i + kSetLinearProbes <= mask)
            for (std::size_t j = 1; j <= kSetLinearProbes; ++j)
                if (slot(i + j)) return;
        perturb >>= kPerturbShift;
        i = (i * 5 + 1 + perturb) & mask;
    }
}

// same(k) for each key k of `hash` that looking `key` up in the set or
// frozenset `o` compares it with, in order (one met again is given again),
// until same(k) says k is equal. The table must not change meanwhile: same
// may run Python code only if no Python code can change `o`. Where it ends
// at an empty slot, `empty` (if given) is that slot: where CPython's insert
// puts a key it found no equal of, in a table without dummies.
template <class Same>
Met walk_set(PyObject* o, PyObject* key, Py_hash_t hash, Same&& same, setentry** empty = nullptr) {
    const auto* so = reinterpret_cast<const PySetObject*>(o);
    setentry* table = so->table;
    Met end = Met::Empty;
    probe_set(static_cast<std::size_t>(so->mask), hash, [&](std::size_t i) {
        setentry* e = &table[i];
        if (!e->key) {
            if (empty) *empty = e;
            return true;
        }
        // dummies hash -1, as no key does
        if (e->hash != hash) return false;
        end = e->key == key ? Met::Itself : same(e->key) ? Met::Equal : Met::Empty;
        return end != Met::Empty;
    });
    return end;
}

// No key was taken out of the set (by Python code run at a look): the first
// empty slot of a key's probe is where CPython's insert puts it.
inline bool set_without_dummies(PyObject* o) {
    const auto* so = reinterpret_cast<const PySetObject*>(o);
    return so->fill == so->used;
}

// A key put in a fresh table, as set_insert_clean puts it.
inline void set_insert_clean(setentry* table, std::size_t mask, PyObject* key, Py_hash_t hash) {
    probe_set(mask, hash, [&](std::size_t i) { return !table[i].key && (table[i] = setentry{key, hash}, true); });
}

// The set's table grown to the least power of two over `used` keys, its keys
// laid in it in table order, as set_table_resize lays them (no dummies).
// False, nothing changed, when there is no memory for it.
inline bool set_grow(PySetObject* so, std::size_t used) {
    std::size_t size = PySet_MINSIZE;
    while (size <= used) size <<= 1;
    const std::size_t mask = static_cast<std::size_t>(so->mask);
    if (size <= mask + 1) return true;  // only ever grown here
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(setentry)) return false;
    auto* table = static_cast<setentry*>(PyMem_Malloc(size * sizeof(setentry)));
    if (!table) return false;
    std::memset(table, 0, size * sizeof(setentry));
    setentry* old = so->table;
    for (std::size_t i = 0; i <= mask; ++i)
        if (old[i].key) set_insert_clean(table, size - 1, old[i].key, old[i].hash);
    so->mask = static_cast<Py_ssize_t>(size - 1);
    so->table = table;
    if (old != so->smalltable) PyMem_Free(old);
    return true;
}

// Puts `key` (a reference of its own) in `slot`, the empty slot where a walk
// for its hash ended in a set without dummies, then grows the table where
// set_add_entry grows it. False when growing found no memory: the key is in
// and the set whole, as CPython leaves it.
inline bool set_place(PyObject* o, setentry* slot, PyObject* key, Py_hash_t hash) {
    auto* so = reinterpret_cast<PySetObject*>(o);
    Py_INCREF(key);
    *slot = setentry{key, hash};
    ++so->fill;
    ++so->used;
    const std::size_t used = static_cast<std::size_t>(so->used);
    if (static_cast<std::size_t>(so->fill) * 5 < static_cast<std::size_t>(so->mask) * 3) return true;
    return set_grow(so, used > 50000 ? used * 2 : used * 4);
}

// CPython 3.9's PyDictKeysObject (Objects/dict-common.h), up to its indices.
struct DictKeysHead {
    Py_ssize_t refcnt, size;
    void* lookup;
    Py_ssize_t usable, nentries;
};
struct DictEntry {
    Py_hash_t hash;
    PyObject* key;
    PyObject* value;
};

inline const DictKeysHead* dict_keys(PyObject* o) {
    return reinterpret_cast<const DictKeysHead*>(reinterpret_cast<const PyDictObject*>(o)->ma_keys);
}
inline std::size_t index_width(std::size_t size) { return size <= 0xff ? 1 : size <= 0xffff ? 2 : size <= 0xffffffffu ? 4 : 8; }
inline const DictEntry* dict_entries(const DictKeysHead* keys) {
    const std::size_t size = static_cast<std::size_t>(keys->size);
    return reinterpret_cast<const DictEntry*>(reinterpret_cast<const char*>(keys) + sizeof(DictKeysHead) + size * index_width(size));
}

// Slot i of a dict's index: an entry's number, -1 empty, -2 a deleted entry's.
inline Py_ssize_t dict_index(const DictKeysHead* keys, std::size_t i) {
    const char* indices = reinterpret_cast<const char*>(keys) + sizeof(DictKeysHead);
    switch (index_width(static_cast<std::size_t>(keys->size))) {
        case 1: return reinterpret_cast<const std::int8_t*>(indices)[i];
        case 2: return reinterpret_cast<const std::int16_t*>(indices)[i];
        case 4: return reinterpret_cast<const std::int32_t*>(indices)[i];
        default: return static_cast<Py_ssize_t>(reinterpret_cast<const std::int64_t*>(indices)[i]);
    }
}

// Whether looking up a key of `hash` in the dict's combined table meets an
// empty slot first, comparing nothing: most do.
inline bool dict_slot_free(PyObject* o, Py_hash_t hash) {
    const DictKeysHead* keys = dict_keys(o);
    return dict_index(keys, static_cast<std::size_t>(hash) & static_cast<std::size_t>(keys->size - 1)) == -1;
}

// The size the dict's table grows to before one more key goes in, 0 if it
// does not: once no entry is left, the least power of two of 3 times its keys.
inline std::size_t size_grown_for(PyObject* o) {
    if (reinterpret_cast<const PyDictObject*>(o)->ma_values || dict_keys(o)->usable > 0) return 0;
    std::size_t size = 8;
    while (size < 3 * static_cast<std::size_t>(PyDict_GET_SIZE(o))) size <<= 1;
    return size;
}

// f(key, hash) for each key of a dict's combined table, in its order.
template <class F>
void each_entry(PyObject* o, F f) {
    const DictKeysHead* keys = dict_keys(o);
    const DictEntry* entries = dict_entries(keys);
    for (Py_ssize_t i = 0; i < keys->nentries; ++i)
        if (entries[i].key) f(entries[i].key, entries[i].hash);  // none for a deleted one
}

// The probe sequence of a dict's lookup: slot(i) for each slot it visits,
// until it returns true.
template <class Slot>
void probe_dict(std::size_t mask, Py_hash_t hash, Slot slot) {
    std::size_t i = static_cast<std::size_t>(hash) & mask, perturb = static_cast<std::size_t>(hash);
    while (!slot(i)) {
        perturb >>= kPerturbShift;
        i = (i * 5 + perturb + 1) & mask;
    }
}

// As walk_set, for a dict or OrderedDict's combined table (every dict the
// decoder makes has one).
template <class Same>
Met walk_dict(PyObject* o, PyObject* key, Py_hash_t hash, Same&& same) {
    const auto* mp = reinterpret_cast<const PyDictObject*>(o);
    if (mp->ma_values) return Met::Empty;  // a split table: an instance's dict, never one of the decoder's
    const DictKeysHead* keys = dict_keys(o);
    const std::size_t mask = static_cast<std::size_t>(keys->size) - 1;
    const DictEntry* entries = dict_entries(keys);
    Met end = Met::Empty;
    probe_dict(mask, hash, [&](std::size_t i) {
        const Py_ssize_t ix = dict_index(keys, i);
        if (ix == -1) return true;
        if (ix >= 0) {
            const DictEntry& e = entries[ix];
            if (e.key == key) return end = Met::Itself, true;
            if (e.hash == hash && same(e.key)) return end = Met::Equal, true;
        }
        return false;
    });
    return end;
}

// Slot i of a dict's index set to entry ix.
inline void set_dict_index(DictKeysHead* keys, std::size_t i, Py_ssize_t ix) {
    char* indices = reinterpret_cast<char*>(keys) + sizeof(DictKeysHead);
    switch (index_width(static_cast<std::size_t>(keys->size))) {
        case 1: reinterpret_cast<std::int8_t*>(indices)[i] = static_cast<std::int8_t>(ix); return;
        case 2: reinterpret_cast<std::int16_t*>(indices)[i] = static_cast<std::int16_t>(ix); return;
        case 4: reinterpret_cast<std::int32_t*>(indices)[i] = static_cast<std::int32_t>(ix); return;
        default: reinterpret_cast<std::int64_t*>(indices)[i] = ix; return;
    }
}

// While it lives, the entries of `hash` in a plain dict's table carry
// another hash, so that CPython's insert of a key of that hash, which surely
// equals none of them, compares it with none: the insert then costs what
// placing the key does, the compares having been made (and heard Ctrl-C)
// while they were priced. Their hashes are put back as it ends, and where
// the insert grew the table, whose index CPython laid out by the hashes
// carried, the index is laid out anew by the true ones, as build_indices
// lays it, so that the dict ends as CPython's own insert leaves it. Nothing
// runs Python code meanwhile: the insert only moves references and memory.
class HiddenHashes {
  public:
    HiddenHashes(PyObject* o, Py_hash_t hash) : o_(o), hash_(hash), keys_(dict_keys(o)) {
        auto* entries = const_cast<DictEntry*>(dict_entries(keys_));
        probe_dict(static_cast<std::size_t>(keys_->size) - 1, hash, [&](std::size_t i) {
            const Py_ssize_t ix = dict_index(keys_, i);
            if (ix == -1) return true;
            if (ix >= 0 && entries[ix].hash == hash) {
                hidden_.push_back(ix);
                keys_of_.push_back(entries[ix].key);
            }
            return false;
        });
        std::sort(keys_of_.begin(), keys_of_.end());
        // changed only once nothing more can throw
        for (const Py_ssize_t ix : hidden_) entries[ix].hash = carried();
    }
    HiddenHashes(const HiddenHashes&) = delete;
    HiddenHashes& operator=(const HiddenHashes&) = delete;
    ~HiddenHashes() {
        const DictKeysHead* now = dict_keys(o_);
        if (now == keys_) {  // not grown: the entries are where they were
            auto* entries = const_cast<DictEntry*>(dict_entries(keys_));
            for (const Py_ssize_t ix : hidden_) entries[ix].hash = hash_;
            return;
        }
        auto* keys = const_cast<DictKeysHead*>(now);
        auto* entries = const_cast<DictEntry*>(dict_entries(keys));
        for (Py_ssize_t ix = 0; ix < keys->nentries; ++ix)
            if (entries[ix].key && entries[ix].hash == carried() &&
                std::binary_search(keys_of_.begin(), keys_of_.end(), entries[ix].key))
                entries[ix].hash = hash_;
        const std::size_t size = static_cast<std::size_t>(keys->size);
        std::memset(reinterpret_cast<char*>(keys) + sizeof(DictKeysHead), 0xff, size * index_width(size));
        for (Py_ssize_t ix = 0; ix < keys->nentries; ++ix) {
            if (!entries[ix].key) continue;  // a grown table has none such
            probe_dict(size - 1, entries[ix].hash, [&](std::size_t i) {
                if (dict_index(keys, i) != -1) return false;
                set_dict_index(keys, i, ix);
                return true;
            });
        }
    }

  private:
    Py_hash_t carried() const { return hash_ ^ 1; }

    PyObject* o_;
    Py_hash_t hash_;
    const DictKeysHead* keys_;
    std::vector<Py_ssize_t> hidden_;
    std::vector<PyObject*> keys_of_;
};

}  // namespace remote::tables
