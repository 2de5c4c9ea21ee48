/*
 * Builds Python functions, classes and modules whose bodies are C++ callables. make_function packs
 * a Sig and a Body into a FunctionImpl held by a garbage-collected FunctionObject; a call enters
 * function_vectorcall, which has bind fill the slots of a Call and then passes that Call to the
 * body. Class gathers functions in a namespace, and create() calls the metaclass and then records
 * the new class as each function's owner, which Call::super and overridden depend on. The Module
 * constructor has to run first, because module names are read from the module it sets.
 */
#include "tesk/pyclass.hpp"

#include <structmember.h>

#include <algorithm>
#include <stdexcept>

namespace tesk {

// ---------------------------------------------------------------------------
// tesk.function

namespace {

PyObject* new_ref(PyObject* o) {
    Py_INCREF(o);
    return o;
}

// Returns a strong reference that the caller must release. Interning is what lets find and
// overridden compare names by pointer.
PyObject* intern(const std::string& s) {
    PyObject* o = PyUnicode_InternFromString(s.c_str());
    if (!o) throw py::error_already_set();
    return o;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- as CPython words it
py::object quoted_list(const std::vector<PyObject*>& names) {
    py::object out = py::reinterpret_steal<py::object>(PyUnicode_FromString(""));
    for (std::size_t i = 0; i < names.size(); ++i) {
        const char* sep = !i ? "" : names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        // The new string is built from the old one before the assignment releases it; %R supplies
        // the quotes around each name.
        out = py::reinterpret_steal<py::object>(PyUnicode_FromFormat("%U%s%R", out.ptr(), sep, names[i]));
        if (!out) throw py::error_already_set();
    }
    return out;
}

}  // namespace

// A signature prepared for binding: interned names, defaults by position.
struct FunctionImpl {
    // Has to stay in place for the object's lifetime: defaults borrows its objects and texts
    // points into its strings, so copying is deleted below.
    Sig sig;
    Body body;
    PyObject* owner = nullptr;   // strong; set when the class is created
    PyObject* key = nullptr;     // strong, interned: the name the class defines it under
    PyObject* co_name;           // strong: sig.name, for messages
    std::vector<PyObject*> names;     // strong, interned: params then kwonly
    std::vector<PyObject*> defaults;  // borrowed from sig: null where required
    std::vector<const char*> texts;   // the names' C strings, in sig
    // Slots 0 to npos-1 are positional parameters and npos to total-1 keyword-only ones. For f(a,
    // b, *, c), npos is 2 and total is 3, and c has index 2 in names, defaults, texts and a Call's
    // values alike.
    std::size_t npos, total;

    FunctionImpl(Sig s, Body b) : sig(std::move(s)), body(std::move(b)) {
        npos = sig.params.size();
        total = npos + sig.kwonly.size();
        co_name = intern(sig.name);
        // Walks the member sig, not the moved-from s, so the pointers that add stores refer to
        // strings and objects this object keeps. Params must come before kwonly, since that order
        // fixes the slot numbers.
        for (const Param& p : sig.params) add(p);
        for (const Param& p : sig.kwonly) add(p);
    }
    // The entries of defaults are not released here because their references belong to sig.
    ~FunctionImpl() {
        Py_XDECREF(owner);
        Py_XDECREF(key);
        Py_XDECREF(co_name);
        for (PyObject* n : names) Py_DECREF(n);
    }
    FunctionImpl(const FunctionImpl&) = delete;
    FunctionImpl& operator=(const FunctionImpl&) = delete;

    // Appends to the three arrays together, so one index serves them all.
    void add(const Param& p) {
        names.push_back(intern(p.name));
        defaults.push_back(p.def.ptr());
        texts.push_back(p.name.c_str());
    }

    // Reports the owner, which closes the cycle from class to function and back, and the defaults
    // held through sig. Py_VISIT skips the nulls that mark required parameters.
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(owner);
        for (PyObject* d : defaults) Py_VISIT(d);
        return 0;
    }

    // The parameter a keyword names, or -1. Names from code objects are
    // interned, so identity almost always decides.
    std::ptrdiff_t find(PyObject* key) const {
        for (std::size_t i = 0; i < total; ++i)
            if (names[i] == key) return static_cast<std::ptrdiff_t>(i);
        // A keyword built at run time can equal a name without being the same object, so text is
        // compared once identity has failed for every slot. The key must be a str, which bind
        // checks first.
        for (std::size_t i = 0; i < total; ++i)
            if (PyUnicode_Compare(names[i], key) == 0) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }

    // Returns false so that bind can return the result directly. The format takes the function
    // name first; arg is null when it has no second conversion.
    bool type_error(const char* fmt, PyObject* arg) const {
        PyErr_Format(PyExc_TypeError, fmt, co_name, arg);
        return false;
    }

    // Runs after the keywords are placed, since it counts the filled keyword-only slots in v. For
    // f(a, b=1, *, c) called as f(1, 2, 3, c=4), required is 1 and npos is 2, giving "f() takes
    // from 1 to 2 positional arguments but 3 positional arguments (and 1 keyword-only argument)
    // were given".
    bool too_many_positional(std::size_t given, PyObject* const* v) const {
        std::size_t required = 0, kwonly_given = 0;
        for (std::size_t i = 0; i < npos; ++i) required += defaults[i] ? 0 : 1;
        for (std::size_t i = npos; i < total; ++i) kwonly_given += v[i] ? 1 : 0;
        const bool ranged = required != npos;
        py::object takes = py::reinterpret_steal<py::object>(
            ranged ? PyUnicode_FromFormat("from %zu to %zu", required, npos) : PyUnicode_FromFormat("%zu", npos));
        py::object kwonly = py::reinterpret_steal<py::object>(
            kwonly_given ? PyUnicode_FromFormat(" positional argument%s (and %zu keyword-only argument%s)",
                                                given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : "")
                         : PyUnicode_FromString(""));
        if (!takes || !kwonly) return false;
        PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zu%U %s given", co_name, takes.ptr(),
                     ranged || npos != 1 ? "s" : "", given, kwonly.ptr(), given == 1 && !kwonly_given ? "was" : "were");
        return false;
    }

    // Expects at least one name. Two absent positional names give "f() missing 2 required
    // positional arguments: 'a' and 'b'".
    bool missing(const std::vector<PyObject*>& which, const char* kind) const {
        py::object list = quoted_list(which);
        PyErr_Format(PyExc_TypeError, "%U() missing %zu required %s argument%s: %U", co_name, which.size(), kind,
                     which.size() == 1 ? "" : "s", list.ptr());
        return false;
    }

    // Binds a vectorcall's arguments as CPython 3.9 binds them for a `def`
    // with this signature, with its errors in its order: keyword errors in
    // keyword order, then too many positional arguments, then missing
    // positional ones, then missing keyword-only ones. False with the error set.
    bool bind(Call& c, PyObject* const* args, std::size_t nargs, PyObject* kwnames) const {
        c.fn_ = this;
        // Short signatures use the array inside the Call and need no allocation; heap_ owns the
        // array for longer ones.
        if (total <= Call::kInline) {
            c.values_ = c.inline_;
        } else {
            c.heap_.reset(new PyObject*[total]);
            c.values_ = c.heap_.get();
        }
        // The slots hold borrowed references: the caller's argument array keeps the given values
        // alive during the call, and sig keeps the defaults.
        PyObject** v = c.values_;
        const std::size_t n = nargs < npos ? nargs : npos;
        // plain loops: a few pointers, where memset and memmove calls would cost more
        for (std::size_t i = 0; i < n; ++i) v[i] = args[i];
        // Null means not given yet. The duplicate test, the filling of defaults and the lists of
        // missing names all rely on it.
        for (std::size_t i = n; i < total; ++i) v[i] = nullptr;
        // For f(a, *rest) called as f(1, 2, 3), npos is 1, so extra_ points at the 2 and nextra_
        // is 2. No tuple is built until args() asks for one.
        if (nargs > npos && !sig.varargs.empty()) {
            c.extra_ = args + npos;
            c.nextra_ = nargs - npos;
        }
        if (kwnames) {
            const std::size_t nkw = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
            for (std::size_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                // The vectorcall protocol places keyword values straight after the positional
                // ones, in the order of kwnames.
                PyObject* value = args[nargs + k];
                if (!PyUnicode_Check(key)) return type_error("%U() keywords must be strings", nullptr);
                const std::ptrdiff_t j = find(key);
                if (j < 0) {
                    if (sig.varkw.empty()) return type_error("%U() got an unexpected keyword argument '%S'", key);
                    // The dict is made for the first surplus keyword, so calls without one do not
                    // pay for it.
                    if (!c.starstar_) c.starstar_ = py::dict();
                    if (PyDict_SetItem(c.starstar_.ptr(), key, value) < 0) return false;
                    continue;
                }
                // The slot may have been filled by position or by an earlier keyword: f(1, a=2)
                // ends here when a is the first parameter.
                if (v[j]) return type_error("%U() got multiple values for argument '%S'", key);
                v[j] = value;
            }
        }
        // Tested after the keywords because the message reports how many keyword-only arguments
        // came along.
        if (nargs > npos && sig.varargs.empty()) return too_many_positional(nargs, v);
        // With nargs at or above npos each positional slot is already filled. Otherwise the scan
        // starts at nargs, skips slots a keyword filled, and applies defaults only once nothing
        // required is absent.
        if (nargs < npos) {
            std::vector<PyObject*> absent;
            for (std::size_t i = nargs; i < npos; ++i)
                if (!v[i] && !defaults[i]) absent.push_back(names[i]);
            if (!absent.empty()) return missing(absent, "positional");
            for (std::size_t i = nargs; i < npos; ++i)
                if (!v[i]) v[i] = defaults[i];
        }
        if (total > npos) {
            std::vector<PyObject*> absent;
            for (std::size_t i = npos; i < total; ++i) {
                if (v[i]) continue;
                if (defaults[i]) v[i] = defaults[i];
                else absent.push_back(names[i]);
            }
            if (!absent.empty()) return missing(absent, "keyword-only");
        }
        // Each slot now holds a value, so the body can read parameters without testing for null.
        return true;
    }
};

// Hands out a new strong reference, so the result may outlive the call although the slot itself
// only borrows.
py::object Call::operator[](std::size_t i) const {
    if (!fn_ || i >= fn_->total) throw std::out_of_range("no parameter " + std::to_string(i));
    return py::reinterpret_borrow<py::object>(values_[i]);
}

// Needs a bound Call, as fn_ is dereferenced at once. An unknown name is a logic_error, since it
// comes from the C++ body and not from the Python caller.
py::object Call::operator[](const char* name) const {
    for (std::size_t i = 0; i < fn_->total; ++i) {
        const char* p = fn_->texts[i];
        // The strings match only when the scan stops at a terminator in both: "ab" against "abc"
        // stops at k = 2 with a terminator facing 'c', so the search moves on.
        std::size_t k = 0;
        while (p[k] && p[k] == name[k]) ++k;
        if (p[k] == name[k]) return py::reinterpret_borrow<py::object>(values_[i]);
    }
    throw std::logic_error(std::string("no parameter named ") + name + " in " + fn_->sig.name);
}

// Built on first use and then cached. extra_ points into the caller's argument array, so the first
// use has to happen while the call is still running.
const py::tuple& Call::args() const {
    if (!star_) {
        star_ = py::reinterpret_steal<py::tuple>(PyTuple_New(static_cast<Py_ssize_t>(nextra_)));
        if (!star_) throw py::error_already_set();
        for (std::size_t i = 0; i < nextra_; ++i) {
            // PyTuple_SET_ITEM takes over a reference, and extra_ only borrows, so one is added
            // first.
            Py_INCREF(extra_[i]);
            PyTuple_SET_ITEM(star_.ptr(), static_cast<Py_ssize_t>(i), extra_[i]);
        }
    }
    return star_;
}

// Returns the dict that bind filled, or an empty one made here if no surplus keyword arrived.
const py::dict& Call::kwargs() const {
    if (!starstar_) starstar_ = py::dict();
    return starstar_;
}

// None for a module-level function, and for a method until Class::create() has stored its class.
py::object Call::owner() const {
    if (!fn_ || !fn_->owner) return py::none();
    return py::reinterpret_borrow<py::object>(fn_->owner);
}

// Same as super(Owner, self) with both arguments given, because a C++ body has no Python frame
// from which the zero-argument form could take them. Using the owner and not type(self) keeps a
// chain of super calls moving forward when self is a subclass instance.
py::object Call::super() const {
    py::object o = owner(), s = self();
    PyObject* args[] = {o.ptr(), s.ptr()};
    return steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PySuper_Type), args, 2, nullptr));
}

namespace {

// Instance layout of tesk.function. The tables below publish field offsets to CPython, so fields
// are reached by offset as well as by name.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Null until an attribute is stored or __dict__ is read.
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* name;      // str, never null
    PyObject* qualname;  // str, never null
    // This and doc can become null through del or function_clear; T_OBJECT members read null as
    // None.
    PyObject* module;
    PyObject* doc;
    FunctionImpl* impl;  // null only once the garbage collector has cleared the function
};

// Follows the vectorcall contract: a new reference on success, or null with a Python error set.
// C++ exceptions are turned into Python errors here and must not pass into the interpreter.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const FunctionImpl* impl = f->impl;
    if (!impl) {
        PyErr_Format(PyExc_TypeError, "%U() can no longer be called: its function was cleared", f->name);
        return nullptr;
    }
    // C++ bodies calling each other never pass the interpreter's own check
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = nullptr;
    try {
        Call c;
        // PyVectorcall_NARGS removes the flag bit that shares nargsf with the count. If bind
        // fails, result stays null and the error it set is left for the caller.
        if (impl->bind(c, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames)) {
            py::object r = impl->body(c);
            // A body may return an empty object to mean None; returning null without an error set
            // would break the calling convention.
            result = r ? r.release().ptr() : new_ref(Py_None);
        }
    } catch (...) {
        set_python_error();  // or parks a thread CPython ends at exit
        result = nullptr;
    }
    // Balances the successful enter above; there is no return between the two, so the recursion
    // depth stays correct.
    Py_LeaveRecursiveCall();
    return result;
}

// Cls.f arrives with a null obj and yields the function itself, while obj.f yields a bound method
// that passes obj as the first argument.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) return new_ref(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<FunctionObject*>(self)->qualname, self);
}

// Pickled, and copied, by reference, as Python functions are.
PyObject* function_reduce(PyObject* self, PyObject*) { return new_ref(reinterpret_cast<FunctionObject*>(self)->qualname); }

// The type is visited too, because each instance of a heap type owns a reference to it, the one
// function_dealloc drops last.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    return f->impl ? f->impl->traverse(visit, arg) : 0;
}

// Keeps name and qualname, so repr and the error for calling a cleared function still work
// afterwards.
int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    if (FunctionImpl* impl = f->impl) {  // owner and defaults go with it
        // Detached before the delete: releasing the owner or a default can run Python code, and if
        // that code reaches this function it must find it cleared, not half destroyed.
        f->impl = nullptr;
        delete impl;
    }
    return 0;
}

// The order matters. Untracking comes first so the collector does not visit a partly torn down
// object, weak references are cleared while the fields are intact, and the type is saved
// beforehand because self cannot be read after tp_free.
void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// The offset selects the field, so one template serves both name and qualname. Neither is null
// while the object can be reached, so no test is needed.
template <std::size_t Offset>
PyObject* get_text(PyObject* self, void*) {
    return new_ref(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset));
}

// __name__ and __qualname__ take str only, as a Python function's do.
template <std::size_t Offset>
int set_text(PyObject* self, PyObject* value, void* closure) {
    // A null value means del f.__name__; refusing it keeps the slot from becoming null.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char*>(closure));
        return -1;
    }
    PyObject*& slot = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    // Py_SETREF stores the new string before releasing the old one, so code run by that release
    // sees a valid slot.
    Py_SETREF(slot, new_ref(value));
    return 0;
}

// A __signature__ a script assigns is kept in the function's __dict__, as on
// a Python function; deleting one that is not there is an AttributeError.
int set_signature(PyObject* self, PyObject* value, void*) {
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);  // made on first use
    if (!dict) return -1;
    PyObject* key = "__signature__"_n.ptr();
    // CPython passes a null value to ask for deletion.
    int rc = value ? PyDict_SetItem(dict, key, value) : PyDict_DelItem(dict, key);
    Py_DECREF(dict);  // the function keeps it
    if (rc < 0 && !value && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_SetString(PyExc_AttributeError, "__signature__");
    return rc;
}

// An inspect.Signature of the def it stands for, so help() and inspect show
// the parameters a Python function would show. One a script assigned wins;
// None means work it out again, as inspect does for a def.
PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // The result is borrowed, and null can mean either absent or failed, which is why
    // PyErr_Occurred is consulted below.
    PyObject* own = f->dict ? PyDict_GetItemWithError(f->dict, "__signature__"_n.ptr()) : nullptr;
    if (own && own != Py_None) return new_ref(own);
    if (!own && PyErr_Occurred()) return nullptr;
    const FunctionImpl* impl = f->impl;
    // A cleared function has no parameters left to describe.
    if (!impl) Py_RETURN_NONE;
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object param = inspect.attr("Parameter"_n);
        py::object empty = param.attr("empty"_n);
        // annotations a module gives its methods, as a def would carry them
        py::dict notes;
        if (PyObject* a = f->dict ? PyDict_GetItemWithError(f->dict, "__annotations__"_n.ptr()) : nullptr)
            if (PyDict_Check(a)) notes = py::reinterpret_borrow<py::dict>(a);
        if (PyErr_Occurred()) throw py::error_already_set();
        auto note = [&](py::handle name) { return notes.contains(name) ? py::object(notes[name]) : empty; };
        py::list params;
        auto add = [&](py::handle name, PyObject* def, const char* kind) {
            params.append(param(name, param.attr(kind), py::arg("default") = def ? py::handle(def) : empty,
                                py::arg("annotation") = note(name)));
        };
        // inspect.Signature raises ValueError if the kinds are out of order, so these four steps
        // must stay in this sequence: positional, *args, keyword-only, **kwargs.
        for (std::size_t i = 0; i < impl->npos; ++i) add(impl->names[i], impl->defaults[i], "POSITIONAL_OR_KEYWORD");
        if (!impl->sig.varargs.empty()) add(py::str(impl->sig.varargs), nullptr, "VAR_POSITIONAL");
        for (std::size_t i = impl->npos; i < impl->total; ++i) add(impl->names[i], impl->defaults[i], "KEYWORD_ONLY");
        if (!impl->sig.varkw.empty()) add(py::str(impl->sig.varkw), nullptr, "VAR_KEYWORD");
        // Parameter.empty and Signature.empty are the same object, so note() also serves for a
        // missing return annotation.
        return inspect.attr("Signature"_n)(params, py::arg("return_annotation") = note(py::str("return"))).release().ptr();
    } catch (...) {
        set_python_error();
        return nullptr;
    }
}

// The last field of the first two entries is the closure, from which set_text takes the attribute
// name for its error message.
PyGetSetDef function_getset[] = {
    {"__name__", get_text<offsetof(FunctionObject, name)>, set_text<offsetof(FunctionObject, name)>, nullptr,
     const_cast<char*>("__name__")},
    {"__qualname__", get_text<offsetof(FunctionObject, qualname)>, set_text<offsetof(FunctionObject, qualname)>, nullptr,
     const_cast<char*>("__qualname__")},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Stands apart from function_members because function_type also builds a descriptor straight from
// it. That descriptor keeps the pointer, so this needs static storage.
PyMemberDef module_member = {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr};

// PyType_FromSpec recognises the three offset names and copies their values into the type, which
// is how CPython finds each instance's dict, weak reference list and vectorcall pointer.
PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    module_member,
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// With PyVectorcall_Call as tp_call, a call with a tuple and dict is also forwarded to
// function_vectorcall, so there is one calling path.
PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass this type, so the exact type comparison
// in as_function misses no derived object.
PyType_Spec function_spec = {
    "tesk.function", sizeof(FunctionObject), 0,
    // METHOD_DESCRIPTOR: obj.method(...) calls us with obj first, no bound-method object
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_HAVE_GC,
    function_slots,
};

// One type per extension module (this layer is linked into each); made on first use.
PyTypeObject* function_type() {
    // Assigned only after the steps below succeed, so a failure leaves it null and the next call
    // tries again.
    static PyTypeObject* type = nullptr;
    if (!type) {
        auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
        if (!t) throw py::error_already_set();
        // Only make_function makes one: no object.__new__ (an empty function), no copy through __reduce_ex__.
        t->tp_new = nullptr;
        t->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        // The spec's module name took the place of the instances' __module__ member.
        py::object member = py::reinterpret_steal<py::object>(PyDescr_NewMember(t, &module_member));
        if (!member || PyDict_SetItemString(t->tp_dict, "__module__", member.ptr()) < 0) {
            Py_DECREF(t);
            throw py::error_already_set();
        }
        // tp_dict was changed directly, so cached attribute lookups on the type have to be
        // dropped.
        PyType_Modified(t);
        type = t;
    }
    return type;
}

// Gives a borrowed pointer, or null for an empty handle or another type. It can throw, as the
// first use creates the type.
FunctionObject* as_function(py::handle h) {
    if (!h || Py_TYPE(h.ptr()) != function_type()) return nullptr;
    return reinterpret_cast<FunctionObject*>(h.ptr());
}

}  // namespace

// False means that obj.method resolves to the function cls itself defined under that name;
// whatever cannot be established counts as overridden. The name must be interned, since it is
// compared with key by pointer.
bool overridden(py::handle obj, Name method, py::handle cls) {
    PyTypeObject* tp = Py_TYPE(obj.ptr());
    // A class with its own __getattribute__ or __getattr__ may answer for any name, so looking at
    // the class and the instance dict would prove nothing.
    if (tp->tp_getattro != PyObject_GenericGetAttr) return true;
    PyObject* name = method.ptr();
    // What Python's lookup finds on the class (through the method cache) must
    // be the very function `cls` defined under that name ...
    FunctionObject* found = as_function(_PyType_Lookup(tp, name));
    // The owner test catches a redefinition in a subclass, even one made with Class. The key test
    // catches an alias: after b = Cls.a in a subclass, looking up b finds a function whose key is
    // still a.
    if (!found || !found->impl || found->impl->owner != cls.ptr() || found->impl->key != name) return true;
    // ... and the instance dict, which wins over a method, must not have the name.
    PyObject** dict = _PyObject_GetDictPtr(obj.ptr());
    if (dict && *dict) {
        if (PyDict_GetItemWithError(*dict, name)) return true;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return false;
}

// Takes slot 0 as self, so it needs an owner and at least one positional parameter; otherwise it
// answers true.
bool Call::overridden(Name method) const {
    if (!fn_ || !fn_->owner || fn_->npos == 0) return true;
    return tesk::overridden(values_[0], method, fn_->owner);
}

namespace {

py::object module_name() {
    py::handle m = this_module();
    if (!m) return py::none();
    return py::reinterpret_borrow<py::object>(m).attr("__name__"_n);
}

}  // namespace

// A null modname selects the current module. The strings are prepared before the object is
// allocated, so an exception there unwinds through ordinary owners.
py::object make_function(Sig sig, const std::string& doc, Body body, const std::string& qualname,
                         py::handle modname) {
    PyTypeObject* tp = function_type();
    auto impl = std::make_unique<FunctionImpl>(std::move(sig), std::move(body));
    py::object module = modname ? py::reinterpret_borrow<py::object>(modname) : module_name();
    py::object name = py::reinterpret_borrow<py::object>(impl->co_name);
    py::object qual = qualname.empty() ? name : py::object(text(qualname));
    py::object docstring = doc.empty() ? py::object(py::none()) : py::object(text(doc));
    // PyObject_GC_New leaves the fields after the header uninitialised. Each is set before
    // PyObject_GC_Track, since the collector may traverse the object from then on; the release
    // calls hand ownership to it.
    auto* f = PyObject_GC_New(FunctionObject, tp);
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->name = name.release().ptr();
    f->qualname = qual.release().ptr();
    f->module = module.release().ptr();
    f->doc = docstring.release().ptr();
    f->impl = impl.release();
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

// ---------------------------------------------------------------------------

namespace {
// What abc.abstractmethod does to a function.
void mark_abstract(py::handle fn) { py::setattr(fn, "__isabstractmethod__", py::bool_(true)); }
}  // namespace

// The module name is read here and not in create(), so the Module must already exist when a Class
// is constructed.
Class::Class(std::string name, py::tuple bases, const std::string& doc, py::object metaclass)
    : name_(std::move(name)), bases_(std::move(bases)), meta_(std::move(metaclass)) {
    ns_["__module__"] = module_name();
    ns_["__qualname__"] = name_;
    if (!doc.empty()) ns_["__doc__"] = doc;
}

// Records the function so that create() can set its owner. With a key it also enters the
// namespace; without one the caller stores a wrapper around it, as static methods, class methods
// and properties do.
py::object Class::wrap(Sig sig, const std::string& doc, Body body, const std::string& key) {
    std::string name = sig.name;
    py::object f = make_function(std::move(sig), doc, std::move(body), name_ + "." + name);
    functions_.push_back(f);
    if (!key.empty()) {
        py::str k = text(key);
        // Stored as the mangled name where there is one, because that is the name an attribute
        // lookup will use.
        as_function(f)->impl->key = intern(key);
        ns_[k] = f;
    }
    return f;
}

Class& Class::def(Sig sig, const std::string& doc, Body body) {
    // Copied first because sig is moved into the same call that needs its name.
    std::string n = sig.name;
    wrap(std::move(sig), doc, std::move(body), n);
    return *this;
}

Class& Class::def_abstract(Sig sig, const std::string& doc, Body body) {
    std::string n = sig.name;
    // The mark has an effect only under a metaclass such as ABCMeta, which reads it from the
    // namespace while the class is created; hence it is set before create().
    mark_abstract(wrap(std::move(sig), doc, std::move(body), n));
    return *this;
}

Class& Class::def_private(Sig sig, const std::string& doc, Body body) {
    // Python's mangling: _Class__name, the class name without its leading
    // underscores; no mangling for a dunder name or an all-underscore class.
    std::string n = sig.name, key = n;
    // For class _Node and method __step, lead is 1 and the key becomes _Node__step, while __init__
    // is a dunder name and stays as it is.
    std::size_t lead = name_.find_first_not_of('_');
    bool dunder = n.size() > 4 && n.compare(n.size() - 2, 2, "__") == 0;
    if (n.rfind("__", 0) == 0 && !dunder && lead != std::string::npos) key = "_" + name_.substr(lead) + n;
    // Only the namespace key is mangled; __name__ and __qualname__ keep the name as written.
    wrap(std::move(sig), doc, std::move(body), key);
    return *this;
}

// The staticmethod wrapper prevents binding, so slot 0 of the Call is the first argument the
// caller wrote.
Class& Class::def_static(Sig sig, const std::string& doc, Body body) {
    std::string n = sig.name;
    py::object f = wrap(std::move(sig), doc, std::move(body));
    ns_[text(n)] = steal(PyStaticMethod_New(f.ptr()));
    return *this;
}

// The classmethod wrapper binds to the class, so slot 0 of the Call is a class and not an
// instance.
Class& Class::def_classmethod(Sig sig, const std::string& doc, Body body) {
    std::string n = sig.name;
    py::object f = wrap(std::move(sig), doc, std::move(body));
    ns_[text(n)] = steal(PyClassMethod_New(f.ptr()));
    return *this;
}

Class& Class::attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

// The accessors are wrapped without a key, so they are reachable through the property and not as
// methods, yet still receive an owner in create().
Class& Class::property(const char* name, Body getter, Body setter, const std::string& doc) {
    py::object fget = wrap(Sig(name, {"self"}), doc, std::move(getter));
    // An empty setter becomes None, which makes the property read-only.
    py::object fset = setter ? wrap(Sig(name, {"self", "value"}), "", std::move(setter)) : py::object(py::none());
    ns_[name] = call(reinterpret_cast<PyObject*>(&PyProperty_Type), fget, fset, py::none(),
                     doc.empty() ? py::object(py::none()) : py::object(text(doc)));
    return *this;
}

py::object Class::create() {
    py::tuple bases = bases_.size() ? bases_ : py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    py::object meta = meta_;
    if (!meta) {
        // the most derived metaclass of the bases, as a class statement picks it
        py::handle winner = reinterpret_cast<PyObject*>(&PyType_Type);
        // Keeps the winner if it already derives from the next metaclass and switches if the next
        // one is more derived. Bases with metaclasses type and ABCMeta give ABCMeta in either
        // order; two unrelated metaclasses raise the conflict.
        for (py::handle b : bases) {
            py::handle t = reinterpret_cast<PyObject*>(Py_TYPE(b.ptr()));
            if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(winner.ptr()), reinterpret_cast<PyTypeObject*>(t.ptr())))
                continue;
            if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(t.ptr()), reinterpret_cast<PyTypeObject*>(winner.ptr())))
                winner = t;
            else
                raise(PyExc_TypeError,
                      "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
                      "metaclasses of all its bases");
        }
        meta = py::reinterpret_borrow<py::object>(winner);
    }
    // Creating the class can run __set_name__ and __init_subclass__ hooks. Owners are not set yet
    // at that point, so a method called from such a hook sees None from owner().
    py::object cls = meta(name_, bases, ns_);
    for (py::handle f : functions_) {
        FunctionObject* fo = as_function(f);
        // An owner already set is kept. The reference added here is released by the FunctionImpl
        // destructor.
        if (fo && fo->impl && !fo->impl->owner) {
            Py_INCREF(cls.ptr());
            fo->impl->owner = cls.ptr();
        }
    }
    py::handle m = this_module();
    if (m) py::setattr(m, name_.c_str(), cls);
    return cls;
}

// ---------------------------------------------------------------------------

Module::Module(py::module_& m, const std::string& doc) : m_(m) {
    // Comes before any function or class is made, since both take their __module__ from the module
    // set here.
    set_this_module(m);
    m.attr("__doc__"_n) = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
}

Module& Module::from_import(const char* dotted, std::initializer_list<const char*> names) {
    for (const char* n : names) m_.attr(n) = import_name(dotted, n);
    return *this;
}

// Binds the innermost module, as import a.b as x does: for "a.b" the alias refers to b and not to
// a.
Module& Module::import_as(const char* dotted, const char* alias) {
    m_.attr(alias) = py::module_::import(dotted);
    return *this;
}

// Such a function gets no owner, so Call::owner() yields None, and its qualified name is its plain
// name.
Module& Module::def(Sig sig, const std::string& doc, Body body) {
    std::string n = sig.name;
    m_.attr(n.c_str()) = make_function(std::move(sig), doc, std::move(body));
    return *this;
}

Module& Module::attr(const char* name, py::object value) {
    m_.attr(name) = std::move(value);
    return *this;
}

}  // namespace tesk
