/* The floor for bench/samplewaver.py: the sample pass written as plain C with
 * the same contract as SampleWaver.getContent on a float64 wave (scale, NaN to
 * 0, clip, truncate, shift, int64 marks in bit 0, periods repeated and cut),
 * returning the same bytes. The benchmark compiles it with the system's C
 * compiler at full optimisation for this processor (-O3 -march=native), with
 * no fused multiply-add, so its result is numpy's to the byte. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>

static inline int16_t code(double x, double a, double b, int shift) {
    double v = x * a + b;
    v = v != v ? 0.0 : v;
    v = v < -32768.0 ? -32768.0 : v;
    v = v > 32767.0 ? 32767.0 : v;
    return (int16_t)((int32_t)v >> shift);
}

static void pass(const double* x, Py_ssize_t len, double a, double b, int shift, const int64_t* mk, Py_ssize_t mend,
                 int16_t* o, Py_ssize_t n) {
    for (Py_ssize_t start = 0; start < n; start += len) {
        Py_ssize_t count = n - start < len ? n - start : len;
        int16_t* out = o + start;
        if (!mk) {
            for (Py_ssize_t j = 0; j < count; ++j) out[j] = code(x[j], a, b, shift);
            continue;
        }
        Py_ssize_t marked = mend - start < 0 ? 0 : (mend - start < count ? mend - start : count);
        for (Py_ssize_t j = 0; j < marked; ++j)
            out[j] = (int16_t)(((uint16_t)code(x[j], a, b, shift) & 0xFFFE) | (uint16_t)mk[start + j]);
        for (Py_ssize_t j = marked; j < count; ++j) out[j] = (int16_t)((uint16_t)code(x[j], a, b, shift) & 0xFFFE);
    }
}

static PyObject* content(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    if (nargs != 6) { PyErr_SetString(PyExc_TypeError, "content(wave, amplitude, offset, shift, marker, n)"); return NULL; }
    Py_buffer w, m;
    int has_m = args[4] != Py_None;
    if (PyObject_GetBuffer(args[0], &w, PyBUF_C_CONTIGUOUS) != 0) return NULL;
    if (has_m && PyObject_GetBuffer(args[4], &m, PyBUF_C_CONTIGUOUS) != 0) { PyBuffer_Release(&w); return NULL; }
    double a = PyFloat_AsDouble(args[1]), b = PyFloat_AsDouble(args[2]);
    int shift = (int)PyLong_AsLong(args[3]);
    Py_ssize_t n = PyLong_AsSsize_t(args[5]);
    PyObject* out = PyErr_Occurred() ? NULL : PyBytes_FromStringAndSize(NULL, 2 * n);
    if (out) {
        int16_t* o = (int16_t*)PyBytes_AS_STRING(out);
        const double* x = (const double*)w.buf;
        const int64_t* mk = has_m ? (const int64_t*)m.buf : NULL;
        Py_ssize_t len = w.len / 8, mend = has_m ? (m.len / 8 < n ? m.len / 8 : n) : 0;
        if (n >= 32768) {
            Py_BEGIN_ALLOW_THREADS
            pass(x, len, a, b, shift, mk, mend, o, n);
            Py_END_ALLOW_THREADS
        } else {
            pass(x, len, a, b, shift, mk, mend, o, n);
        }
    }
    PyBuffer_Release(&w);
    if (has_m) PyBuffer_Release(&m);
    return out;
}

static PyMethodDef methods[] = {{"content", (PyCFunction)(void (*)(void))content, METH_FASTCALL, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "samplepass_ref", NULL, -1, methods};
PyMODINIT_FUNC PyInit_samplepass_ref(void) { return PyModule_Create(&module); }
