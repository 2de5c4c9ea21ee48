// The entry point of every extension module of the package.
//
// TESK_MODULE(name, m) { ... } replaces PYBIND11_MODULE. The module is made by
// multi-phase initialisation, so its body runs once per process, as a
// module's body should:
//  - a failing body fails the import with the body's own exception
//    (AttributeError, OSError, ...), as a failing Python module body does;
//  - reloading the module is a no-op;
//  - a second module object for the same library (the module deleted from
//    sys.modules and imported again, or the library loaded under another
//    name) raises RuntimeError "Module '<name>' has already been imported.
//    Re-initialisation is not supported." instead of running the body over
//    state the first module still holds.
#pragma once

#include <pybind11/pybind11.h>

namespace tesk {

// Runs `body` on the module object `m` unless the library already ran it.
// Returns 0, or -1 with a Python error set.
int exec_module(PyObject* m, const char* name, void (*body)(pybind11::module_&)) noexcept;

}  // namespace tesk

#define TESK_MODULE(name, variable)                                                                  \
    static void PYBIND11_CONCAT(tesk_module_body_, name)(::pybind11::module_&);                      \
    static int PYBIND11_CONCAT(tesk_module_exec_, name)(PyObject * m) {                              \
        return ::tesk::exec_module(m, PYBIND11_TOSTRING(name), &PYBIND11_CONCAT(tesk_module_body_, name)); \
    }                                                                                                \
    static PyModuleDef_Slot PYBIND11_CONCAT(tesk_module_slots_, name)[] = {                          \
        {Py_mod_exec, reinterpret_cast<void*>(&PYBIND11_CONCAT(tesk_module_exec_, name))},           \
        {0, nullptr}};                                                                               \
    static PyModuleDef PYBIND11_CONCAT(tesk_module_def_, name) = {                                   \
        PyModuleDef_HEAD_INIT, PYBIND11_TOSTRING(name), nullptr, 0, nullptr,                         \
        PYBIND11_CONCAT(tesk_module_slots_, name), nullptr, nullptr, nullptr};                       \
    extern "C" PYBIND11_EXPORT PyObject* PYBIND11_CONCAT(PyInit_, name)() {                          \
        PYBIND11_CHECK_PYTHON_VERSION                                                                \
        PYBIND11_ENSURE_INTERNALS_READY                                                              \
        return PyModuleDef_Init(&PYBIND11_CONCAT(tesk_module_def_, name));                           \
    }                                                                                                \
    void PYBIND11_CONCAT(tesk_module_body_, name)(::pybind11::module_ & (variable))
