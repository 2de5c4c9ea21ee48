#include "tesk/pyclass.hpp"

#include "tesk/bytes.hpp"

#include <structmember.h>

#include <new>
#include <stdexcept>

namespace tesk {

int Sig::index(const std::string& n) const {
    for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i].name == n) return static_cast<int>(i);
    for (std::size_t i = 0; i < kwonly.size(); ++i)
        if (kwonly[i].name == n) return static_cast<int>(params.size() + i);
    return -1;
}

py::object Call::operator[](const char* name) const {
    int i = sig_->index(name);
    if (i < 0) throw std::logic_error(std::string("no parameter named ") + name + " in " + sig_->name);
    return values_.at(static_cast<std::size_t>(i));
}

py::object Call::owner() const {
    if (!owner_) return py::none();
    return py::reinterpret_borrow<py::object>(owner_);
}

py::object Call::super() const {
    return py::module_::import("builtins").attr("super")(owner(), self());
}

// ---------------------------------------------------------------------------
// tesk.function

struct FunctionImpl {
    Sig sig;
    Body body;
    PyObject* owner = nullptr;  // strong; set when the class is created

    FunctionImpl(Sig s, Body b) : sig(std::move(s)), body(std::move(b)) {}

    [[noreturn]] void type_error(const std::string& msg) const { raise(PyExc_TypeError, sig.name + "() " + msg); }

    static std::string quoted_list(const std::vector<std::string>& names) {
        // 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- as CPython words it
        std::string out;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
            out += "'" + names[i] + "'";
        }
        return out;
    }

    void bind(Call& c, PyObject* args, PyObject* kwargs) const {
        const std::size_t npos = sig.params.size();
        const std::size_t n = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
        c.sig_ = &sig;
        c.owner_ = owner;
        c.values_.assign(npos + sig.kwonly.size(), py::object());
        if (n > npos && sig.varargs.empty()) {
            std::size_t required = 0;
            for (const Param& p : sig.params) required += p.required() ? 1 : 0;
            std::string takes = required == npos ? std::to_string(npos)
                                                 : "from " + std::to_string(required) + " to " + std::to_string(npos);
            type_error("takes " + takes + " positional argument" + (npos == 1 && required == npos ? "" : "s") + " but " +
                       std::to_string(n) + (n == 1 ? " was" : " were") + " given");
        }
        for (std::size_t i = 0; i < n && i < npos; ++i)
            c.values_[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, i));
        c.star_ = n > npos ? py::reinterpret_steal<py::tuple>(PyTuple_GetSlice(args, static_cast<Py_ssize_t>(npos),
                                                                              static_cast<Py_ssize_t>(n)))
                           : py::tuple();
        c.starstar_ = py::dict();
        if (kwargs) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(kwargs, &pos, &key, &value)) {
                if (!PyUnicode_Check(key)) type_error("keywords must be strings");
                std::string k = py::reinterpret_borrow<py::str>(key).cast<std::string>();
                int i = sig.index(k);
                if (i >= 0) {
                    if (c.values_[static_cast<std::size_t>(i)]) type_error("got multiple values for argument '" + k + "'");
                    c.values_[static_cast<std::size_t>(i)] = py::reinterpret_borrow<py::object>(value);
                } else if (!sig.varkw.empty()) {
                    c.starstar_[key] = value;
                } else {
                    type_error("got an unexpected keyword argument '" + k + "'");
                }
            }
        }
        std::vector<std::string> missing;
        for (std::size_t i = 0; i < npos; ++i) {
            if (c.values_[i]) continue;
            if (sig.params[i].required()) missing.push_back(sig.params[i].name);
            else c.values_[i] = sig.params[i].def;
        }
        if (!missing.empty())
            type_error("missing " + std::to_string(missing.size()) + " required positional argument" +
                       (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
        for (std::size_t i = 0; i < sig.kwonly.size(); ++i) {
            py::object& v = c.values_[npos + i];
            if (v) continue;
            if (sig.kwonly[i].required()) missing.push_back(sig.kwonly[i].name);
            else v = sig.kwonly[i].def;
        }
        if (!missing.empty())
            type_error("missing " + std::to_string(missing.size()) + " required keyword-only argument" +
                       (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
    }
};

namespace {

struct FunctionObject {
    PyObject_HEAD
    PyObject* dict;
    PyObject* weakrefs;
    FunctionImpl* impl;
};

// Turns a C++ exception into the Python error a caller should see.
void set_python_error() {
    try {
        throw;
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

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    try {
        Call c;
        f->impl->bind(c, args, kwargs);
        py::object r = f->impl->body(c);
        if (!r) return py::none().release().ptr();
        return r.release().ptr();
    } catch (...) {
        set_python_error();
        return nullptr;
    }
}

PyObject* function_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    PyObject* q = PyObject_GetAttrString(self, "__qualname__");
    if (!q) {
        PyErr_Clear();
        return PyUnicode_FromFormat("<function at %p>", self);
    }
    PyObject* r = PyUnicode_FromFormat("<function %U at %p>", q, self);
    Py_DECREF(q);
    return r;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    if (f->impl) {
        Py_CLEAR(f->impl->owner);
        delete f->impl;
        f->impl = nullptr;
    }
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "tesk.function", sizeof(FunctionObject), 0,
    // METHOD_DESCRIPTOR: obj.method(...) calls us with obj first, no bound-method object
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR, function_slots,
};

// One type per extension module (this layer is linked into each); made on first use.
PyTypeObject* function_type() {
    static PyTypeObject* type = nullptr;
    if (!type) {
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
        if (!type) throw py::error_already_set();
    }
    return type;
}

FunctionObject* as_function(py::handle h) {
    if (Py_TYPE(h.ptr()) != function_type()) return nullptr;
    return reinterpret_cast<FunctionObject*>(h.ptr());
}

py::object module_name() {
    py::handle m = this_module();
    if (!m) return py::none();
    return py::reinterpret_borrow<py::object>(m).attr("__name__");
}

}  // namespace

py::object make_function(Sig sig, const std::string& doc, Body body, const std::string& qualname,
                         py::handle modname) {
    PyTypeObject* tp = function_type();
    auto* f = PyObject_New(FunctionObject, tp);
    if (!f) throw py::error_already_set();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->impl = nullptr;
    py::object obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    f->dict = PyDict_New();
    if (!f->dict) throw py::error_already_set();
    std::string name = sig.name;
    f->impl = new FunctionImpl(std::move(sig), std::move(body));
    py::dict d = py::reinterpret_borrow<py::dict>(f->dict);
    d["__name__"] = name;
    d["__qualname__"] = qualname.empty() ? name : qualname;
    d["__module__"] = modname ? py::reinterpret_borrow<py::object>(modname) : module_name();
    d["__doc__"] = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
    return obj;
}

py::object abstract(py::object fn) {
    fn.attr("__isabstractmethod__") = true;
    return fn;
}

// ---------------------------------------------------------------------------

Class::Class(std::string name, py::tuple bases, const std::string& doc, py::object metaclass)
    : name_(std::move(name)), bases_(std::move(bases)), meta_(std::move(metaclass)) {
    ns_["__module__"] = module_name();
    ns_["__qualname__"] = name_;
    if (!doc.empty()) ns_["__doc__"] = doc;
}

py::object Class::wrap(Sig sig, const std::string& doc, Body body) {
    std::string qual = name_ + "." + sig.name;
    py::object f = make_function(std::move(sig), doc, std::move(body), qual);
    functions_.push_back(f);
    return f;
}

Class& Class::def(Sig sig, const std::string& doc, Body body) {
    std::string n = sig.name;
    ns_[n.c_str()] = wrap(std::move(sig), doc, std::move(body));
    return *this;
}

Class& Class::def_abstract(Sig sig, const std::string& doc, Body body) {
    std::string n = sig.name;
    ns_[n.c_str()] = abstract(wrap(std::move(sig), doc, std::move(body)));
    return *this;
}

Class& Class::def_static(Sig sig, const std::string& doc, Body body) {
    std::string n = sig.name;
    ns_[n.c_str()] = py::module_::import("builtins").attr("staticmethod")(wrap(std::move(sig), doc, std::move(body)));
    return *this;
}

Class& Class::def_classmethod(Sig sig, const std::string& doc, Body body) {
    std::string n = sig.name;
    ns_[n.c_str()] = py::module_::import("builtins").attr("classmethod")(wrap(std::move(sig), doc, std::move(body)));
    return *this;
}

Class& Class::attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

Class& Class::property(const char* name, Body getter, Body setter, const std::string& doc) {
    py::object fget = wrap(Sig(name, {"self"}), doc, std::move(getter));
    py::object fset = setter ? wrap(Sig(name, {"self", "value"}), "", std::move(setter)) : py::object(py::none());
    ns_[name] = py::module_::import("builtins").attr("property")(fget, fset, py::none(),
                                                                  doc.empty() ? py::object(py::none()) : py::object(py::str(doc)));
    return *this;
}

py::object Class::create() {
    py::tuple bases = bases_.size() ? bases_ : py::make_tuple(py::module_::import("builtins").attr("object"));
    py::object meta = meta_;
    if (!meta) {
        // the most derived metaclass of the bases, as a class statement picks it
        py::handle winner = reinterpret_cast<PyObject*>(&PyType_Type);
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
    py::object cls = meta(name_, bases, ns_);
    for (py::handle f : functions_) {
        FunctionObject* fo = as_function(f);
        if (fo && !fo->impl->owner) {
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
    set_this_module(m);
    m.attr("__doc__") = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
}

Module& Module::from_import(const char* dotted, std::initializer_list<const char*> names) {
    for (const char* n : names) m_.attr(n) = import_name(dotted, n);
    return *this;
}

Module& Module::import_as(const char* dotted, const char* alias) {
    m_.attr(alias) = py::module_::import(dotted);
    return *this;
}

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
