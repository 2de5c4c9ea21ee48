#include "tesk/pyutil.hpp"

#include "tesk/bytes.hpp"
#include "tesk/unpack.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace tesk {

namespace {
// Strong references kept for the life of the process: modules are never unloaded,
// and a static py::object would be released after the interpreter is gone.
PyObject* g_module = nullptr;
PyObject* g_globals = nullptr;  // the module's __dict__ (a module cannot be given another)

using detail::NameSlot;

// The strs of names, one per distinct text, interned; never released (see
// above), so a handle stays valid for good.
PyObject* intern_text(const char* text) {
    static auto* texts = new std::unordered_map<std::string, PyObject*>();  // never destroyed: outlives the interpreter
    PyObject*& str = (*texts)[text];
    if (!str) {
        str = PyUnicode_InternFromString(text);
        if (!str) {
            texts->erase(text);
            throw py::error_already_set();
        }
    }
    return str;
}

// The slots of names that are no literal's: by the address of their text
// (open addressing, at most kMaxAddresses of them), the text compared on
// every use, so an address reused for other text finds the right name.
class AddressTable {
  public:
    NameSlot* get(const char* text, PyObject*& out) {
        Entry* e = find(text);
        if (e && same(e->slot->name, text)) {
            out = e->slot->name;
            return e->slot;
        }
        out = intern_text(text);
        if (e || used_ >= kMaxAddresses) return nullptr;
        return put(text, new NameSlot{out})->slot;
    }

  private:
    struct Entry {
        const char* key = nullptr;
        NameSlot* slot = nullptr;
    };
    static constexpr std::size_t kMaxAddresses = 4096;

    static bool same(PyObject* s, const char* text) {
        const char* u;
        Py_ssize_t n;
        if (PyUnicode_IS_COMPACT_ASCII(s)) {  // every identifier: the text lies right after the header
            u = reinterpret_cast<const char*>(reinterpret_cast<PyASCIIObject*>(s) + 1);
            n = PyUnicode_GET_LENGTH(s);
        } else if (!(u = PyUnicode_AsUTF8AndSize(s, &n))) {
            PyErr_Clear();
            return false;
        }
        // no NUL inside u (made from a C string), so text ends no earlier than a mismatch
        for (Py_ssize_t i = 0; i < n; ++i)
            if (u[i] != text[i]) return false;
        return text[n] == '\0';
    }
    static std::size_t hash(const char* p) {
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(p) * 0x9E3779B97F4A7C15ull) >> 20);
    }
    Entry* find(const char* key) {
        if (!entries_) return nullptr;
        for (std::size_t i = hash(key) & mask_;; i = (i + 1) & mask_) {
            if (entries_[i].key == key) return &entries_[i];
            if (!entries_[i].key) return nullptr;
        }
    }
    Entry* put(const char* key, NameSlot* slot) {
        if (2 * (used_ + 1) > mask_ + 1) grow();
        std::size_t i = hash(key) & mask_;
        while (entries_[i].key) i = (i + 1) & mask_;
        entries_[i] = Entry{key, slot};
        ++used_;
        return &entries_[i];
    }
    void grow() {
        std::size_t size = entries_ ? 2 * (mask_ + 1) : 256;
        std::unique_ptr<Entry[]> old = std::move(entries_);
        std::size_t old_size = old ? mask_ + 1 : 0;
        entries_.reset(new Entry[size]);
        mask_ = size - 1;
        used_ = 0;
        for (std::size_t i = 0; i < old_size; ++i)
            if (old[i].key) put(old[i].key, old[i].slot);  // the slots themselves stay where they are
    }

    std::unique_ptr<Entry[]> entries_;
    std::size_t mask_ = 0, used_ = 0;
};

AddressTable& addresses() {
    static AddressTable* table = new AddressTable();  // never destroyed: outlives the interpreter
    return *table;
}

std::uint64_t version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

// The module global, else the builtin, as Python's name lookup finds it now.
PyObject* lookup_global(Name name) {
    if (!g_globals) raise(PyExc_RuntimeError, "no module is being initialised or run");
    PyObject* key = nullptr;
    NameSlot* slot = name.slot(key);
    if (slot && slot->globals_version && slot->globals_version == version(g_globals)) {
        if (!slot->builtins) return slot->value;  // a module global: the module dict alone decides
        PyObject* builtins = PyEval_GetBuiltins();
        if (slot->builtins == builtins && slot->builtins_version == version(builtins)) return slot->value;
    }
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    PyObject* v = PyDict_GetItemWithError(g_globals, key);  // borrowed
    PyObject* from_builtins = nullptr;
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        if (builtins && (v = PyDict_GetItemWithError(builtins, key))) from_builtins = builtins;
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
            throw py::error_already_set();
        }
    }
    if (slot) {  // slots never move, whatever a dict lookup ran meanwhile
        slot->globals_version = version(g_globals);
        slot->builtins = from_builtins;
        slot->builtins_version = from_builtins ? version(from_builtins) : 0;
        slot->value = v;
    }
    return v;
}
}  // namespace

namespace detail {
NameSlot* literal_slot(const char* text) { return new NameSlot{intern_text(text)}; }
NameSlot* text_slot(const char* text, PyObject*& str) { return addresses().get(text, str); }
}  // namespace detail

void set_this_module(py::handle module) {
    Py_XINCREF(module.ptr());
    g_module = module.ptr();
    g_globals = module ? PyModule_GetDict(module.ptr()) : nullptr;
}

py::handle this_module() { return g_module; }

py::object global(Name name) { return py::reinterpret_borrow<py::object>(lookup_global(name)); }


py::object import_name(const char* dotted, const char* name) {
    py::object src = py::module_::import(dotted);
    py::str attr = text(name);
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(src.ptr(), attr.ptr(), &found) < 0) throw py::error_already_set();
    if (found) return py::reinterpret_steal<py::object>(found);
    const std::string full = std::string(dotted) + "." + name;
    if (py::hasattr(src, "__path__")) {  // a package: the name may be a submodule
        if (PyObject* sub = PyImport_ImportModule(full.c_str())) return py::reinterpret_steal<py::object>(sub);
        // Only "there is no such submodule" becomes the from-import's own error;
        // a submodule that exists and fails while importing reports its failure.
        if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw py::error_already_set();
        py::error_already_set err;
        py::object missing = py::getattr(err.value(), "name", py::none());
        PyObject* entry = PyDict_GetItemString(PyImport_GetModuleDict(), full.c_str());  // borrowed
        if (!PyUnicode_Check(missing.ptr()) || utf8(missing) != full || (entry && entry == Py_None)) throw err;
    }
    // as CPython words it: cannot import name 'x' from 'pkg' (where)
    py::object pkgname = py::getattr(src, "__name__", text(dotted));
    PyObject* file = PyModule_Check(src.ptr()) ? PyModule_GetFilenameObject(src.ptr()) : nullptr;
    if (!file) PyErr_Clear();
    py::object where = py::reinterpret_steal<py::object>(file);
    py::object msg = py::reinterpret_steal<py::object>(
        where && PyUnicode_Check(where.ptr())
            ? PyUnicode_FromFormat("cannot import name %R from %R (%S)", attr.ptr(), pkgname.ptr(), where.ptr())
            : PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", attr.ptr(), pkgname.ptr()));
    if (!msg) throw py::error_already_set();
    PyErr_SetImportError(msg.ptr(), pkgname.ptr(), where && PyUnicode_Check(where.ptr()) ? where.ptr() : nullptr);
    throw py::error_already_set();
}

py::object call_args(py::handle f, std::initializer_list<py::handle> args, py::handle star, py::handle kwargs) {
    if ((star && !PyTuple_Check(star.ptr())) || (kwargs && !PyDict_Check(kwargs.ptr())))
        raise(PyExc_TypeError, "call_args takes a tuple and a dict");
    const std::size_t nstar = star ? static_cast<std::size_t>(PyTuple_GET_SIZE(star.ptr())) : 0;
    const std::size_t n = args.size() + nstar;
    PyObject* small[8];
    std::unique_ptr<PyObject*[]> big(n > 8 ? new PyObject*[n] : nullptr);
    PyObject** stack = big ? big.get() : small;
    std::size_t i = 0;
    for (py::handle a : args) stack[i++] = a.ptr();
    for (std::size_t k = 0; k < nstar; ++k) stack[i++] = PyTuple_GET_ITEM(star.ptr(), static_cast<Py_ssize_t>(k));
    PyObject* kw = kwargs && PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
    return steal(or_park([&] { return PyObject_VectorcallDict(f.ptr(), stack, n, kw); }));
}

py::object get(const py::dict& d, Name key, py::object def) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());  // borrowed
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : def;
}

bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool compare(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    if (r == Py_True || r == Py_False) {
        bool v = r == Py_True;
        Py_DECREF(r);
        return v;
    }
    return truthy(py::reinterpret_steal<py::object>(r));
}

bool compare(py::handle a, long b, int op) {
    if (PyLong_CheckExact(a.ptr())) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(a.ptr(), &overflow);
        if (!overflow) {  // an exact int converts without error; a huge one is left to Python
            switch (op) {
                case Py_EQ: return v == b;
                case Py_NE: return v != b;
                case Py_LT: return v < b;
                case Py_LE: return v <= b;
                case Py_GT: return v > b;
                case Py_GE: return v >= b;
                default: break;
            }
        }
    }
    return compare(a, py::int_(b), op);
}

std::string type_name(py::handle o) { return Py_TYPE(o.ptr())->tp_name; }

void require_exact(py::handle o, PyTypeObject* t, const char* argname) {
    if (Py_TYPE(o.ptr()) == t) return;
    raise(PyExc_TypeError, std::string("Argument '") + argname + "' has incorrect type (expected " + t->tp_name +
                               ", got " + type_name(o) + ")");
}

bool is_instance(py::handle o, Name cls) {
    int r = PyObject_IsInstance(o.ptr(), global(cls).ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}


void raise(PyObject* exc_type, const std::string& msg) {
    PyErr_SetObject(exc_type, text(msg).ptr());
    throw py::error_already_set();
}

void raise_args(PyObject* exc_type, py::tuple args) {
    PyErr_SetObject(exc_type, args.ptr());
    throw py::error_already_set();
}

void raise_wrapping(PyObject* exc_type, PyObject* inner_type, const std::string& inner_msg) {
    py::object inner = py::reinterpret_borrow<py::object>(inner_type)(text(inner_msg));
    PyErr_SetObject(exc_type, inner.ptr());
    throw py::error_already_set();
}

// A forced unwind carries no C++ object: binding it to a reference is what
// the undefined-behaviour sanitizer calls a null reference (see gil.hpp).
__attribute__((no_sanitize("undefined"))) void set_python_error() noexcept {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        // pthread_exit from a GIL taken back during finalisation: the unwind
        // has no Python error to become, and must not end in a catch.
        park();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const bytes::OutOfRange& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// sys.flags.optimize is fixed at start-up, and Py_OptimizeFlag holds the same value.
bool assertions_enabled() { return Py_OptimizeFlag == 0; }

std::string utf8(py::handle s) {
    py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

py::str text(const std::string& s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

std::optional<std::string_view> strict_utf8(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    std::string_view v(p, static_cast<std::size_t>(n));
    if (v.find('\0') != std::string_view::npos) return std::nullopt;
    return v;
}

std::string str(py::handle o) {
    py::object s = py::reinterpret_steal<py::object>(PyObject_Str(o.ptr()));
    if (!s) throw py::error_already_set();
    return utf8(s);
}

void log(py::handle logger, Name level, const std::string& msg) { call_method(logger, level, text(msg)); }

py::object get_logger_pair(py::object name, py::object log_level) {
    PyObject* f = PyDict_GetItemString(g_globals, "getLogger");
    py::object fn = f ? py::reinterpret_borrow<py::object>(f)
                      : py::module_::import("src.infrastructure.TeskLogHandlers").attr("getLogger"_n);
    // the layer's call: a getLogger that gives the GIL up parks, as any callback does
    return call(fn, kw("name"_n, name), kw("log_level"_n, log_level));
}

py::object board_logger(py::handle host, py::handle log_level) {
    auto [created, logger] = unpack<2>(
        get_logger_pair(py::reinterpret_borrow<py::object>(host), py::reinterpret_borrow<py::object>(log_level)));
    if (!truthy(created)) {
        if (!truthy(logger.attr("handlers"_n))) raise(PyExc_ValueError, format("Problem creating logger for {}", host));
        log(logger, "warning"_n, format("Logger for {} already exists", host));
    }
    return logger;
}

std::string doc(int indent, std::initializer_list<const char*> lines) {
    std::string pad(static_cast<std::size_t>(indent), ' ');
    std::string out = "\n";
    for (const char* l : lines) {
        if (*l) out += pad + l;
        out += "\n";
    }
    out += pad;
    return out;
}

}  // namespace tesk
