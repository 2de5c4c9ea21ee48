/* The floor for bench/adc_results.py: ADC result reassembly written as a
 * plain C loop with the same contract as the records' get_list and
 * get_list_old on a list of bytes packets: bytes [offset, offset + size) of
 * every packet (exactly `size` bytes when `exact`, at least offset + size
 * otherwise), read as big-endian signed 16-bit words, end to end into one
 * float64 array that numpy's empty allocated, then reshaped and transposed
 * when a shape is given. One pass, the GIL held throughout, no threads.
 * bench/cfloor.py compiles it. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>

static PyObject* np_empty;
static PyObject* np_float64;

static void words(const unsigned char* p, Py_ssize_t n, double* out) {
    for (Py_ssize_t k = 0; k < n; ++k) out[k] = (double)(int16_t)(uint16_t)((p[2 * k] << 8) | p[2 * k + 1]);
}

/* reassemble(packets, offset, size, exact, shape, axes) */
static PyObject* reassemble(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    if (nargs != 6) {
        PyErr_SetString(PyExc_TypeError, "reassemble(packets, offset, size, exact, shape, axes)");
        return NULL;
    }
    Py_ssize_t offset = PyLong_AsSsize_t(args[1]), size = PyLong_AsSsize_t(args[2]);
    int exact = PyObject_IsTrue(args[3]);
    if (PyErr_Occurred()) return NULL;
    PyObject* seq = PySequence_Fast(args[0], "packets must be a list or a tuple");
    if (!seq) return NULL;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq), w = size / 2;
    PyObject** items = PySequence_Fast_ITEMS(seq);
    PyObject* out = PyObject_CallFunction(np_empty, "nO", n * w, np_float64);
    Py_buffer b;
    if (!out || PyObject_GetBuffer(out, &b, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
        Py_XDECREF(out);
        Py_DECREF(seq);
        return NULL;
    }
    double* o = (double*)b.buf;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* p = items[i];
        Py_ssize_t len = PyBytes_Check(p) ? PyBytes_GET_SIZE(p) : -1;
        if (exact ? len != size : len < offset + size) {
            PyErr_Format(PyExc_ValueError, "packet %zd is not a bytes object of %zd bytes", i, offset + size);
            break;
        }
        words((const unsigned char*)PyBytes_AS_STRING(p) + offset, w, o + i * w);
    }
    PyBuffer_Release(&b);
    Py_DECREF(seq);
    if (PyErr_Occurred()) {
        Py_DECREF(out);
        return NULL;
    }
    if (args[4] == Py_None) return out;
    PyObject* shaped = PyObject_CallMethod(out, "reshape", "O", args[4]);
    Py_DECREF(out);
    if (!shaped) return NULL;
    PyObject* result = PyObject_CallMethod(shaped, "transpose", "O", args[5]);
    Py_DECREF(shaped);
    return result;
}

static PyMethodDef methods[] = {{"reassemble", (PyCFunction)(void (*)(void))reassemble, METH_FASTCALL, NULL},
                                {NULL, NULL, 0, NULL}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "adc_results_ref", NULL, -1, methods};

PyMODINIT_FUNC PyInit_adc_results_ref(void) {
    PyObject* np = PyImport_ImportModule("numpy");
    if (!np) return NULL;
    np_empty = PyObject_GetAttrString(np, "empty");
    np_float64 = PyObject_GetAttrString(np, "float64");
    Py_DECREF(np);
    if (!np_empty || !np_float64) return NULL;
    return PyModule_Create(&module);
}
