// The benchmark's reference: a hand-written C function add(x, y) that binds its two
// parameters straight from the vectorcall arguments (keywords by identity with the
// interned names, then by ==) and calls the interpreter's PyNumber_Add. It is what a
// careful extension author would write for the same job.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyObject *names[2];

int bind_keyword(PyObject **slots, PyObject *name, PyObject *value) {
    for (int i = 0; i < 2; i++)
        if (name == names[i]) {
            if (slots[i] != nullptr)
                goto duplicate;
            slots[i] = value;
            return 0;
        }
    for (int i = 0; i < 2; i++) {
        int equal = PyObject_RichCompareBool(name, names[i], Py_EQ);
        if (equal < 0)
            return -1;
        if (equal) {
            if (slots[i] != nullptr)
                goto duplicate;
            slots[i] = value;
            return 0;
        }
    }
    PyErr_Format(PyExc_TypeError, "add() got an unexpected keyword argument '%S'", name);
    return -1;
duplicate:
    PyErr_Format(PyExc_TypeError, "add() got multiple values for argument '%S'", name);
    return -1;
}

PyObject *add(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *slots[2] = {nullptr, nullptr};
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError, "add() takes 2 positional arguments but %zd were given",
                     nargs);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; i++)
        slots[i] = args[i];
    if (kwnames != nullptr)
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); i++)
            if (bind_keyword(slots, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                return nullptr;
    if (slots[0] == nullptr || slots[1] == nullptr) {
        PyErr_SetString(PyExc_TypeError, "add() missing a required argument");
        return nullptr;
    }
    return PyNumber_Add(slots[0], slots[1]);
}

PyMethodDef methods[] = {
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add)),
     METH_FASTCALL | METH_KEYWORDS, "add(x, y): x + y"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "veskolin_bench_reference", nullptr, -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit_veskolin_bench_reference() {
    names[0] = PyUnicode_InternFromString("x");
    names[1] = PyUnicode_InternFromString("y");
    if (names[0] == nullptr || names[1] == nullptr)
        return nullptr;
    return PyModule_Create(&module);
}
