#include "tesk/module.hpp"

#include "tesk/pyutil.hpp"

namespace tesk {

int exec_module(PyObject* m, const char* name, void (*body)(pybind11::module_&)) noexcept {
    // This layer is linked into each library, so this is per library: the
    // module object whose body ran.
    static PyObject* done = nullptr;
    if (done) {
        if (done == m) return 0;  // importlib.reload: the body already ran here
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", name);
        return -1;
    }
    try {
        auto mod = pybind11::reinterpret_borrow<pybind11::module_>(m);
        body(mod);
        done = m;
        return 0;
    } catch (...) {
        set_python_error();  // the body's own error, as a method's
    }
    return -1;
}

}  // namespace tesk
