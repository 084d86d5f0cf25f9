// What the runtime's function and method types share: the function's layout, argument
// binding and the readying of a derived type.
#pragma once

#include "runtime/runtime.h"

namespace rt {

// The runtime's function object: the interpreter's, plus the body it runs, the module it
// keeps alive and its own reference to the code object, whose first two argument names
// are the parameters. Binding reads the names from there, never from the base's field,
// which the base's own descriptor can still replace.
struct function_object {
    PyFunctionObject base;
    function_body body;
    PyObject *module;
    PyObject *code;
};

// Binds the call's values to the function's two parameters and runs its body. `self`, when
// not null, is a bound method's instance placed ahead of the positional values.
PyObject *call_with_vector(PyObject *function, PyObject *self, PyObject *const *args,
                           Py_ssize_t nargs, PyObject *kwnames);
#if RT_HAS_VECTORCALL
PyObject *function_vectorcall(PyObject *function, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames);
#endif
PyObject *call_with_tuple(PyObject *function, PyObject *self, PyObject *args, PyObject *kwargs);

// PyType_Ready, then drops the `__doc__: None` it stores for a type without tp_doc, which
// would hide the base's own `__doc__` descriptor. Safe to repeat.
int ready_without_doc(PyTypeObject *type);

}  // namespace rt
