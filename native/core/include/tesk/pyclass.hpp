// Python classes and functions written in C++ with exact Python behaviour.
//
// A class is made at module init by calling its metaclass, exactly as a
// `class` statement does: type(name, bases, namespace), or abc.ABCMeta(...).
// Its bases may be any Python classes (another module's class, an outside
// Python class, an abstract base class); its state lives in the instance
// __dict__; its methods are `tesk.function` objects: C++ callables that bind
// like Python functions, carry their own __name__/__qualname__/__doc__ (no
// generated signature lines) and parse their arguments the way CPython does
// for a `def` with the same signature, with CPython's TypeError texts.
// See docs/design.md for a worked example.
#pragma once

#include "tesk/pyutil.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tesk {

// One parameter of a signature: a name, and a default when it has one.
struct Param {
    std::string name;
    py::object def;  // null handle: required
    Param(const char* n) : name(n) {}                          // NOLINT: implicit by design
    Param(const char* n, py::object d) : name(n), def(std::move(d)) {}
    bool required() const { return !def; }
};

// The signature of a `def`: positional-or-keyword parameters, then optional
// *args, keyword-only parameters and **kwargs.
struct Sig {
    std::string name;
    std::vector<Param> params;
    std::string varargs;              // empty: no *args
    std::vector<Param> kwonly;
    std::string varkw;                // empty: no **kwargs

    Sig(std::string n, std::vector<Param> p = {}) : name(std::move(n)), params(std::move(p)) {}
    Sig& star(std::string n = "args") { varargs = std::move(n); return *this; }
    Sig& kw_only(std::vector<Param> k) { kwonly = std::move(k); return *this; }
    Sig& starstar(std::string n = "kwargs") { varkw = std::move(n); return *this; }
};

struct FunctionImpl;

// The arguments of one call, bound to a Sig. It lives on the C++ stack for
// the call and borrows the caller's argument objects: nothing is allocated
// for a call that binds up to kInline parameters, and the *args tuple and the
// **kwargs dict are made only when the signature has them (or a body asks).
class Call {
  public:
    static constexpr std::size_t kInline = 8;

    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Positional-or-keyword and keyword-only parameters by position or name.
    py::object operator[](std::size_t i) const;
    py::object operator[](const char* name) const;
    py::object self() const { return (*this)[std::size_t{0}]; }
    const py::tuple& args() const;   // the *args tuple (empty when the signature has none)
    const py::dict& kwargs() const;  // the **kwargs dict, the call's own (empty when the signature has none)
    // The class that defines the running method (for super()), or None for a module function.
    py::object owner() const;
    // super(owner, self)
    py::object super() const;
    // False when `self.<method>` finds exactly the function that the running
    // method's class defines under that name (no subclass, instance attribute
    // or __getattribute__ stands in its way): the body may then do that
    // method's work directly instead of calling it through Python.
    bool overridden(Name method) const;

  private:
    friend struct FunctionImpl;
    const FunctionImpl* fn_ = nullptr;
    PyObject** values_ = nullptr;  // borrowed: the caller's arguments and the signature's defaults
    PyObject* inline_[kInline];
    std::unique_ptr<PyObject*[]> heap_;
    PyObject* const* extra_ = nullptr;  // positional arguments beyond the named ones, for *args
    std::size_t nextra_ = 0;
    mutable py::tuple star_ = py::reinterpret_steal<py::tuple>(py::handle());
    mutable py::dict starstar_ = py::reinterpret_steal<py::dict>(py::handle());
};

using Body = std::function<py::object(Call&)>;

// False when `obj.<method>` finds exactly the function that the class `cls`
// (made with Class) defines under that name: no subclass, instance attribute
// or __getattribute__ stands in its way. Call::overridden asks it of the
// running method's own class and self; a method that works on another object
// (a task it was handed) asks it of that object and its class.
bool overridden(py::handle obj, Name method, py::handle cls);

// A `tesk.function` object: callable (vectorcall), binds as a method, has a
// __dict__, and is tracked by the garbage collector. Python cannot create one.
py::object make_function(Sig sig, const std::string& doc, Body body, const std::string& qualname = "",
                         py::handle module_name = py::handle());

// Builds a class the way a class statement does; methods are added in
// definition order, then create() calls the metaclass.
class Class {
  public:
    Class(std::string name, py::tuple bases, const std::string& doc, py::object metaclass = py::object());
    // def name(...): body
    Class& def(Sig sig, const std::string& doc, Body body);
    // @abstractmethod def name(...): body
    Class& def_abstract(Sig sig, const std::string& doc, Body body);
    // def __name(...): a private method, stored under the name Python mangles it to
    // (_Class__name) and named __name, qualified Class.__name.
    Class& def_private(Sig sig, const std::string& doc, Body body);
    // @staticmethod / @classmethod
    Class& def_static(Sig sig, const std::string& doc, Body body);
    Class& def_classmethod(Sig sig, const std::string& doc, Body body);
    // A class attribute.
    Class& attr(const char* name, py::object value);
    // A property with getter and optional setter (each a method body on self / self, value).
    Class& property(const char* name, Body getter, Body setter = Body(), const std::string& doc = "");
    // Call the metaclass, bind the class into this module, and return it.
    py::object create();

  private:
    py::object wrap(Sig sig, const std::string& doc, Body body, const std::string& key = "");
    std::string name_;
    py::tuple bases_;
    py::object meta_;
    py::dict ns_;
    std::vector<py::object> functions_;
};

// The module being initialised: records it for tesk::global(), sets its
// docstring, and offers `from X import a, b` and module functions.
class Module {
  public:
    Module(py::module_& m, const std::string& doc = "");
    // from <dotted> import names...
    Module& from_import(const char* dotted, std::initializer_list<const char*> names);
    // import <dotted> [as alias]: binds the top package, or the leaf when aliased.
    Module& import_as(const char* dotted, const char* alias);
    // def name(...): body, at module level.
    Module& def(Sig sig, const std::string& doc, Body body);
    Module& attr(const char* name, py::object value);

  private:
    py::module_& m_;
};

}  // namespace tesk

// "name"_n in every binding file (the one user-defined literal of the layer).
using namespace tesk::literals;
