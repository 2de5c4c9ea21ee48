/* The floor for bench/bench_iir_hard_simulation.py: the hardware IIR
 * recursion written as plain C with the same contract as
 * teskfilter.first_order_IIR_filter_hard_simulation on a contiguous float64
 * input and float coefficients (the result from np.empty, the first eight
 * steps from rest, each step multiply then add in the loop's order), returning
 * the same numbers. The benchmark compiles it with the system's C compiler at
 * full optimisation for this processor, with no fused multiply-add. It lets
 * other threads run during long inputs, as ours does. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject* np_empty;

static void recursion(double b0, double b1, double a1, const double* x, Py_ssize_t n, double* y) {
    Py_ssize_t head = n < 8 ? n : 8;
    for (Py_ssize_t i = 0; i < head; ++i) y[i] = (b0 * x[i] + b1 * 0.0) + a1 * 0.0;
    for (Py_ssize_t i = 8; i < n; ++i) y[i] = (b0 * x[i] + b1 * x[i - 8]) + a1 * y[i - 8];
}

static PyObject* hard(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    if (nargs != 4) { PyErr_SetString(PyExc_TypeError, "hard(b0, b1, a1, data)"); return NULL; }
    double b0 = PyFloat_AsDouble(args[0]), b1 = PyFloat_AsDouble(args[1]), a1 = PyFloat_AsDouble(args[2]);
    if (PyErr_Occurred()) return NULL;
    Py_buffer in, res;
    if (PyObject_GetBuffer(args[3], &in, PyBUF_C_CONTIGUOUS) != 0) return NULL;
    Py_ssize_t n = in.len / 8;
    PyObject* len = PyLong_FromSsize_t(n);
    PyObject* out = len ? PyObject_CallOneArg(np_empty, len) : NULL;
    Py_XDECREF(len);
    if (!out || PyObject_GetBuffer(out, &res, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0) {
        PyBuffer_Release(&in);
        Py_XDECREF(out);
        return NULL;
    }
    if (n >= 32768) {
        Py_BEGIN_ALLOW_THREADS
        recursion(b0, b1, a1, (const double*)in.buf, n, (double*)res.buf);
        Py_END_ALLOW_THREADS
    } else {
        recursion(b0, b1, a1, (const double*)in.buf, n, (double*)res.buf);
    }
    PyBuffer_Release(&res);
    PyBuffer_Release(&in);
    return out;
}

static PyMethodDef methods[] = {{"hard", (PyCFunction)(void (*)(void))hard, METH_FASTCALL, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "iir_ref", NULL, -1, methods};

PyMODINIT_FUNC PyInit_iir_ref(void) {
    PyObject* np = PyImport_ImportModule("numpy");
    if (!np) return NULL;
    np_empty = PyObject_GetAttrString(np, "empty");
    Py_DECREF(np);
    if (!np_empty) return NULL;
    return PyModule_Create(&module);
}
