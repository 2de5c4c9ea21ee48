// Python-facing helpers shared by every module: module globals looked up at
// call time, interned names, calls without argument tuples, exact-type
// checks, Python-style comparisons, errors and texts, logging, assertions
// that vanish under `python -O`, and docstring layout.
#pragma once

#include "tesk/buffer.hpp"  // Buffer, the one buffer-protocol view
#include "tesk/gil.hpp"     // or_park: every call below parks a thread CPython ends

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tesk {
namespace py = pybind11;

// ---- names ------------------------------------------------------------------
// An attribute or global name: interned once on first use and kept for the
// life of the process, so `self.attr("host"_n)`, `global("X"_n)` and
// `call_method(self, "clear"_n)` neither make nor hash a new string per call.
// A literal's name ("host"_n) keeps its str in a slot of its own, so a use
// after the first costs a load. Any C string converts to a Name too; its
// address is only a hint (the text is checked on every use), so a name from
// a reused buffer is still right.
namespace detail {
// Where a name's str is kept, and where global(name) last found the name in
// this module: keyed by the version tags of the module and builtins dicts (as
// CPython's own LOAD_GLOBAL cache is), so while neither dict has changed the
// binding is the same object. Never freed (see pyutil.cpp).
struct NameSlot {
    PyObject* name = nullptr;           // the interned str
    std::uint64_t globals_version = 0;  // 0: nothing cached
    PyObject* builtins = nullptr;       // the builtins dict looked in, if the name is not a module global
    std::uint64_t builtins_version = 0;
    PyObject* value = nullptr;          // borrowed from the dict that holds it
};
// The slot of a literal's text (made now), and of any other text (null when
// too many addresses were seen; `str` gets the name either way).
NameSlot* literal_slot(const char* text);
NameSlot* text_slot(const char* text, PyObject*& str);

template <char... C>
struct Literal {
    static constexpr char text[] = {C..., '\0'};
    static inline NameSlot* slot = nullptr;  // one per literal text in a library
};
}  // namespace detail

class Name {
  public:
    constexpr Name(const char* text) : text_(text) {}  // NOLINT: implicit by design
    constexpr Name(const char* text, detail::NameSlot** slot) : text_(text), slot_(slot) {}
    // The interned str (borrowed: held for good).
    py::handle handle() const {
        if (slot_) return literal()->name;
        PyObject* str = nullptr;
        detail::text_slot(text_, str);
        return str;
    }
    operator py::handle() const { return handle(); }  // NOLINT: implicit by design
    PyObject* ptr() const { return handle().ptr(); }
    const char* c_str() const { return text_; }
    // The name's slot, or null (see text_slot); `str` gets the name.
    detail::NameSlot* slot(PyObject*& str) const {
        if (!slot_) return detail::text_slot(text_, str);
        detail::NameSlot* s = literal();
        str = s->name;
        return s;
    }

  private:
    detail::NameSlot* literal() const {
        if (!*slot_) *slot_ = detail::literal_slot(text_);
        return *slot_;
    }
    const char* text_;
    detail::NameSlot** slot_ = nullptr;  // a literal's own slot
};

namespace literals {
// "host"_n: a Name from a literal, also for pybind11's `obj.attr(...)`, which
// would make a new str from a plain literal. (A string literal operator
// template, which GCC and Clang take in C++17: each text gets its own slot.)
template <typename CharT, CharT... C>
constexpr Name operator""_n() {
    static_assert(std::is_same_v<CharT, char>, "a name is a narrow string literal");
    return Name(detail::Literal<C...>::text, &detail::Literal<C...>::slot);
}
}  // namespace literals
using namespace literals;

}  // namespace tesk

// A Name converts to its interned str wherever pybind11 converts a C++ value
// (py::cast, call arguments, dict.contains), not only where a handle is taken.
namespace pybind11::detail {
template <>
struct type_caster<tesk::Name> {
    static constexpr auto name = const_name("str");
    static handle cast(const tesk::Name& n, return_value_policy, handle) { return n.handle().inc_ref(); }
};
}  // namespace pybind11::detail

namespace tesk {

// ---- module globals -----------------------------------------------------------
// Each extension module has its own copy of this layer, so "this module" is
// per library. Module::Module (pyclass.hpp) records it at init.
void set_this_module(py::handle module);
py::handle this_module();
// A name bound in this module's namespace, else a builtin, looked up now (as
// Python code would), so a script that replaces the attribute is seen on the
// next call. Raises NameError when the name is gone.
py::object global(Name name);

// `from <dotted> import <name>`, run now: the attribute, else the submodule;
// ImportError "cannot import name ..." as Python words it when neither exists.
// Any other error raised while importing the submodule passes through.
py::object import_name(const char* dotted, const char* name);

// ---- calls --------------------------------------------------------------------
// The new reference a C API call returned, or its error raised.
inline py::object steal(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A keyword argument of call and call_method: kw("channel"_n, 3).
template <typename T>
struct Kw {
    Name name;
    T value;
};
template <typename T>
Kw<T&&> kw(Name name, T&& value) {
    return {name, std::forward<T>(value)};
}

namespace detail {
template <typename T>
py::object as_object(T&& v) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
        return py::reinterpret_borrow<py::object>(v);
    else if constexpr (std::is_base_of_v<py::detail::pyobject_tag, std::decay_t<T>>)
        return py::object(std::forward<T>(v));  // obj[key], obj.attr(name)
    else
        return py::cast(std::forward<T>(v));
}

template <typename T>
struct is_kw : std::false_type {};
template <typename T>
struct is_kw<Kw<T>> : std::true_type {};

template <typename T>
py::object value_of(T&& v) {
    if constexpr (is_kw<std::decay_t<T>>::value)
        return as_object(std::forward<decltype(v.value)>(v.value));
    else
        return as_object(std::forward<T>(v));
}

template <typename... A>
constexpr std::size_t keyword_count = (std::size_t{0} + ... + std::size_t{is_kw<std::decay_t<A>>::value});

// Positional arguments first, then keywords, as in a Python call.
template <typename... A>
constexpr bool keywords_last() {
    constexpr bool kw[] = {false, is_kw<std::decay_t<A>>::value...};
    for (std::size_t i = 1; i + 1 < sizeof(kw); ++i)
        if (kw[i] && !kw[i + 1]) return false;
    return true;
}

// The names of the keyword arguments, or null when there are none.
template <typename... A>
py::object keyword_names(const A&... args) {
    constexpr std::size_t n = keyword_count<A...>;
    if constexpr (n == 0) {
        return py::object();
    } else {
        py::object names = steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
        Py_ssize_t i = 0;
        auto add = [&](const auto& a) {
            if constexpr (is_kw<std::decay_t<decltype(a)>>::value) {
                PyObject* s = a.name.ptr();
                Py_INCREF(s);
                PyTuple_SET_ITEM(names.ptr(), i++, s);
            }
        };
        (add(args), ...);
        return names;
    }
}
}  // namespace detail

// The calls below may run Python code that gives the GIL up (a callback, a
// sleep, a blocking socket call); each parks the calling thread as or_park
// does when CPython ends it meanwhile, before the caller's frames unwind.

// f(args...) through vectorcall: no argument tuple, no keyword dict.
// Arguments are Python objects or C++ values pybind11 converts; keywords come
// last, as kw("name"_n, value).
template <typename... A>
py::object call(py::handle f, A&&... args) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments come after the positional ones");
    py::object names = detail::keyword_names(args...);
    constexpr std::size_t npos = sizeof...(A) - detail::keyword_count<A...>;
    std::array<py::object, sizeof...(A)> held{{detail::value_of(std::forward<A>(args))...}};
    PyObject* stack[sizeof...(A) + 1] = {nullptr};
    for (std::size_t i = 0; i < sizeof...(A); ++i) stack[i + 1] = held[i].ptr();
    return steal(or_park(
        [&] { return PyObject_Vectorcall(f.ptr(), stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()); }));
}

// f(*args, *star, **kwargs): positional arguments, then the items of a tuple
// `star` (if given), keywords from a dict `kwargs` (if given), in one call.
py::object call_args(py::handle f, std::initializer_list<py::handle> args, py::handle star = py::handle(),
                     py::handle kwargs = py::handle());

// obj.name(args...) as Python runs it: the attribute found now (an instance
// attribute or a subclass's override wins, as it would in Python), called
// without a bound method or an argument tuple. A method reaches a sibling
// method of its class this way at the cost of one method-cache lookup.
// Keywords as for call.
template <typename... A>
py::object call_method(py::handle obj, Name name, A&&... args) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments come after the positional ones");
    py::object names = detail::keyword_names(args...);
    constexpr std::size_t npos = sizeof...(A) - detail::keyword_count<A...>;
    std::array<py::object, sizeof...(A)> held{{detail::value_of(std::forward<A>(args))...}};
    PyObject* stack[sizeof...(A) + 2] = {nullptr, obj.ptr()};
    for (std::size_t i = 0; i < sizeof...(A); ++i) stack[i + 2] = held[i].ptr();
    PyObject* n = name.ptr();
    return steal(or_park([&] {
        return PyObject_VectorcallMethod(n, stack + 1, (npos + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
    }));
}

// ---- types ----------------------------------------------------------------
inline bool is_exact(py::handle o, PyTypeObject* t) { return Py_TYPE(o.ptr()) == t; }
inline bool is_exact_int(py::handle o) { return Py_TYPE(o.ptr()) == &PyLong_Type; }
inline bool is_exact_bytes(py::handle o) { return Py_TYPE(o.ptr()) == &PyBytes_Type; }
inline bool is_exact_str(py::handle o) { return Py_TYPE(o.ptr()) == &PyUnicode_Type; }
// The short type name Python shows in messages ("bool", "NoneType").
std::string type_name(py::handle o);
// TypeError "Argument 'name' has incorrect type (expected int, got bool)"
// unless `o` is exactly of type `t` (no subclass, no None).
void require_exact(py::handle o, PyTypeObject* t, const char* argname);
// isinstance(o, <the module global `cls` as bound now>)
bool is_instance(py::handle o, Name cls);

// ---- comparisons ----------------------------------------------------------
// `a <op> b` as an `if` tests it: the rich comparison, then the truth of its
// result (no identity shortcut, so NaN != NaN and an __eq__ that says no is
// heard). op is Py_EQ, Py_NE, Py_LT, Py_LE, Py_GT or Py_GE.
bool compare(py::handle a, py::handle b, int op);
inline bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
// The same with a C++ integer on the right; an exact int on the left is
// compared without a Python call.
bool compare(py::handle a, long b, int op);

// d.get(key, default)
py::object get(const py::dict& d, Name key, py::object def = py::none());

// Python's truth test (`if o:`), raising what __bool__/__len__ raise.
bool truthy(py::handle o);

// ---- errors ---------------------------------------------------------------
// Messages are UTF-8 in which lone surrogates pass through (as str() gives
// them), so a caller's text always comes back as the caller wrote it.
[[noreturn]] void raise(PyObject* exc_type, const std::string& msg);
// exc_type(*args): for exceptions that carry several arguments.
[[noreturn]] void raise_args(PyObject* exc_type, py::tuple args);
// exc_type(inner): an exception whose one argument is another exception.
[[noreturn]] void raise_wrapping(PyObject* exc_type, PyObject* inner_type, const std::string& inner_msg);
// In a catch block: sets the Python error that the exception in flight
// stands for (error_already_set passes through; bytes::OutOfRange and
// std::out_of_range IndexError, std::invalid_argument ValueError,
// std::bad_alloc MemoryError, anything else RuntimeError). When it is the
// forced unwind of a thread that CPython ends during finalisation, the thread
// parks here instead: it must not touch Python, nor may the unwind be caught.
void set_python_error() noexcept;

// ---- assertions -------------------------------------------------------------
// False under `python -O`: host assertions are skipped there.
bool assertions_enabled();

// ---- text ------------------------------------------------------------------
// A str's text as UTF-8, lone surrogates passed through; text() makes the str
// back. Every helper here that takes or gives std::string uses this encoding.
std::string utf8(py::handle str);
py::str text(const std::string& s);
// A str's strict UTF-8 as a C string for the operating system (the str's own
// NUL-terminated copy, valid while the str lives), or nothing when it holds a
// lone surrogate or a NUL, which no name the system knows can have. Other
// errors (a str is needed) propagate.
std::optional<std::string_view> strict_utf8(py::handle str);
// str(o), as Python prints it (3, 0.5, 2.0).
std::string str(py::handle o);
// "{}".format(...) with Python's formatting of each argument, through the
// layer's call (see call); keywords as kw("name"_n, value).
template <typename... A>
std::string format(const char* pattern, A&&... args) {
    return utf8(call_method(py::str(pattern), "format"_n, std::forward<A>(args)...));
}

// ---- logging ---------------------------------------------------------------
// logger.<level>(msg); call with the GIL held.
void log(py::handle logger, Name level, const std::string& msg);
// getLogger of src.infrastructure.TeskLogHandlers, bound in this module as
// `getLogger` when the module imported it, else looked up in that module.
py::object get_logger_pair(py::object name, py::object log_level);
// The logger of the board `host`: get_logger_pair(host, log_level)[1]. When
// getLogger says the logger existed already, it warns "Logger for <host>
// already exists" through it, or raises ValueError "Problem creating logger
// for <host>" when that logger has no handlers.
py::object board_logger(py::handle host, py::handle log_level);

// ---- docstrings --------------------------------------------------------------
// A docstring laid out as the Python source would hold it: it begins with a
// line break, each line indented to the body (0 module, 4 class, 8 method),
// empty lines left empty, and it ends with a line break and that indentation.
std::string doc(int indent, std::initializer_list<const char*> lines);
inline std::string module_doc(std::initializer_list<const char*> l) { return doc(0, l); }
inline std::string class_doc(std::initializer_list<const char*> l) { return doc(4, l); }
inline std::string method_doc(std::initializer_list<const char*> l) { return doc(8, l); }

}  // namespace tesk
