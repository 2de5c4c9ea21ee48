#include "tesk/module.hpp"

#include <exception>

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
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (pybind11::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "unknown error while the module body ran");
    }
    return -1;
}

}  // namespace tesk
