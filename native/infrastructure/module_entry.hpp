// An extension module whose failing body fails the import with the body's own
// exception (AttributeError, OSError, ...), as a failing Python module body
// does; PYBIND11_MODULE would replace it by ImportError("initialization failed").
#pragma once

#include <pybind11/pybind11.h>

// The last line is an open function header, so the braces written after the macro become the
// module body, with `variable` as its module parameter. `name` is pasted into the symbols, as in
// tesk_module_body_framesocket, and into the init function the importer looks for, so it must
// match the extension's file name. restore() hands the exception back to Python, and the null
// result tells the importer to raise it. That handler must stay ahead of the std::exception one:
// error_already_set derives from it and would otherwise end as an ImportError, which is meant for
// plain C++ failures.
#define TESK_MODULE(name, variable)                                                              \
    static ::pybind11::module_::module_def PYBIND11_CONCAT(tesk_module_def_, name);              \
    static void PYBIND11_CONCAT(tesk_module_body_, name)(::pybind11::module_&);                  \
    PYBIND11_PLUGIN_IMPL(name) {                                                                 \
        PYBIND11_CHECK_PYTHON_VERSION                                                            \
        PYBIND11_ENSURE_INTERNALS_READY                                                          \
        auto m = ::pybind11::module_::create_extension_module(PYBIND11_TOSTRING(name), nullptr, \
                                                              &PYBIND11_CONCAT(tesk_module_def_, name)); \
        try {                                                                                    \
            PYBIND11_CONCAT(tesk_module_body_, name)(m);                                         \
            return m.ptr();                                                                      \
        } catch (::pybind11::error_already_set & e) {                                            \
            e.restore();                                                                         \
            return nullptr;                                                                      \
        } catch (const std::exception& e) {                                                      \
            PyErr_SetString(PyExc_ImportError, e.what());                                        \
            return nullptr;                                                                      \
        }                                                                                        \
    }                                                                                            \
    void PYBIND11_CONCAT(tesk_module_body_, name)(::pybind11::module_ & (variable))
