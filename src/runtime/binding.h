// Argument binding shared by the runtime's function and method types.
#pragma once

#include "runtime/runtime.h"

namespace rt {

// The runtime's function object: the interpreter's, plus the body it runs and the module
// it keeps alive.
struct function_object {
    PyFunctionObject base;
    function_body body;
    PyObject *module;
};

// Binds the call's values to the function's two parameters and runs its body. `self`, when
// not null, is a bound method's instance placed ahead of the positional values.
PyObject *call_with_vector(PyObject *function, PyObject *self, PyObject *const *args,
                           Py_ssize_t nargs, PyObject *kwnames);
PyObject *call_with_tuple(PyObject *function, PyObject *self, PyObject *args, PyObject *kwargs);

}  // namespace rt
