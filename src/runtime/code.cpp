// Code objects without instructions: they give tracebacks and introspection a file,
// a name, a first line and argument names.
#include "runtime/runtime.h"

namespace rt {

PyObject *make_code(PyObject *filename, int firstlineno, int flags, PyObject *name,
                    PyObject *argnames, int argcount, int kwonlycount, int posonlycount) {
    PyObject *empty_tuple = global(g_empty_tuple);
    PyObject *empty_bytes = global(g_empty_bytes);
    PyObject *varnames = argnames != nullptr ? argnames : empty_tuple;
    // Frames size their locals by co_nlocals and map them through co_varnames: keep both equal.
    int nlocals = int(PyTuple_GET_SIZE(varnames));
#if RT_CODE_HAS_POSONLY
    PyCodeObject *code = PyCode_NewWithPosOnlyArgs(
        argcount, posonlycount, kwonlycount, nlocals, 0, flags, empty_bytes, empty_tuple,
        empty_tuple, varnames, empty_tuple, empty_tuple, filename, name, firstlineno,
        empty_bytes);
#else
    (void)posonlycount;
    PyCodeObject *code = PyCode_New(argcount, kwonlycount, nlocals, 0, flags, empty_bytes,
                                    empty_tuple, empty_tuple, varnames, empty_tuple,
                                    empty_tuple, filename, name, firstlineno, empty_bytes);
#endif
    return reinterpret_cast<PyObject *>(code);
}

}  // namespace rt
