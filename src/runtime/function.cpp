// The runtime's function type, derived from the interpreter's function type, so that
// library code that asks for a function gets one. Calls never reach the base's own call
// (it would run the empty code object): every call slot binds and runs the body. The
// attributes that would change what a call accepts are fixed, since the body does not
// read them.
#include "runtime/binding.h"

#include <cstddef>

namespace rt {

PyObject *make_method(PyObject *function, PyObject *self);

PyObject *make_function(function_body body, PyObject *name, PyObject *qualname,
                        PyObject *code, PyObject *annotations, PyObject *module) {
    if (annotations == nullptr)
        return nullptr;
    function_object *op = PyObject_GC_New(function_object, &function_type);
    if (op == nullptr) {
        Py_DECREF(annotations);
        return nullptr;
    }
    PyFunctionObject *f = &op->base;
    PyObject *globals = PyModule_GetDict(module);
    f->func_code = Py_NewRef(code);
    f->func_globals = Py_NewRef(globals);
    f->func_name = Py_NewRef(name);
    f->func_qualname = Py_NewRef(qualname != nullptr ? qualname : name);
    f->func_defaults = nullptr;
    f->func_kwdefaults = nullptr;
    f->func_closure = nullptr;
    f->func_doc = Py_NewRef(Py_None);
    f->func_dict = nullptr;
    f->func_weakreflist = nullptr;
    f->func_module = Py_XNewRef(PyDict_GetItem(globals, global(g_name___name__)));
    f->func_annotations = annotations;
#if RT_FUNCTION_HAS_BUILTINS
    f->func_builtins = Py_NewRef(builtins_dict);
#endif
#if RT_HAS_VECTORCALL
    f->vectorcall = function_vectorcall;
#endif
    op->body = body;
    op->module = Py_NewRef(module);
    op->code = Py_NewRef(code);
    PyObject_GC_Track(op);
    return reinterpret_cast<PyObject *>(op);
}

int ready_without_doc(PyTypeObject *type) {
    if (PyType_Ready(type) < 0)
        return -1;
    if (PyDict_DelItemString(type->tp_dict, "__doc__") < 0) {
        // Gone already: a failed start-up that readied the type is being resumed.
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            return -1;
        PyErr_Clear();
    }
    PyType_Modified(type);
    return 0;
}

// The function's `__doc__` is then the base's member, which stores into the function.
int ready_function_type() { return ready_without_doc(&function_type); }

// ---- methods ----------------------------------------------------------------------------

// Pickled and copied by reference, as a module-level function is.
static PyObject *function_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(reinterpret_cast<PyFunctionObject *>(self)->func_qualname);
}

static PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- attributes -------------------------------------------------------------------------

static PyObject *function_get_code(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<function_object *>(self)->code);
}

// The body takes no defaults, whatever the base's fields hold.
static PyObject *function_get_no_defaults(PyObject *, void *) {
    Py_RETURN_NONE;
}

static int function_refuse_change(PyObject *, PyObject *, void *name) {
    PyErr_Format(PyExc_TypeError, "cannot change %s of a compiled function",
                 static_cast<const char *>(name));
    return -1;
}

static PyGetSetDef function_getset[] = {
    {"__code__", function_get_code, function_refuse_change, nullptr,
     const_cast<char *>("__code__")},
    {"__defaults__", function_get_no_defaults, function_refuse_change, nullptr,
     const_cast<char *>("__defaults__")},
    {"__kwdefaults__", function_get_no_defaults, function_refuse_change, nullptr,
     const_cast<char *>("__kwdefaults__")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- slots ------------------------------------------------------------------------------

// The base releases its own fields and frees the object. The module is released after
// that, since its release can run code that must not find a half-freed function.
static void function_dealloc(PyObject *self) {
    function_object *op = reinterpret_cast<function_object *>(self);
    PyObject *module = op->module, *code = op->code;
    PyFunction_Type.tp_dealloc(self);
    Py_DECREF(code);
    Py_XDECREF(module);
}

static PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return call_with_tuple(self, nullptr, args, kwargs);
}

static int function_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<function_object *>(self)->module);
    return PyFunction_Type.tp_traverse(self, visit, arg);
}

static int function_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<function_object *>(self)->module);
    return PyFunction_Type.tp_clear != nullptr ? PyFunction_Type.tp_clear(self) : 0;
}

// Looked up through an instance, a bound method of the runtime's method type.
static PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None)
        return Py_NewRef(self);
    return make_method(self, obj);
}

#if RT_HAS_VECTORCALL
// Also lets the interpreter call an attribute looked up through an instance without making
// the bound method first: it passes the instance as the first value, which binds the same.
#define FUNCTION_CALL_FLAGS (Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR)
#else
#define FUNCTION_CALL_FLAGS 0
#endif

PyTypeObject function_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "compiled_function",                      // tp_name
    sizeof(function_object),                  // tp_basicsize
    0,                                        // tp_itemsize
    function_dealloc,                         // tp_dealloc
#if RT_HAS_VECTORCALL
    offsetof(PyFunctionObject, vectorcall),   // tp_vectorcall_offset
#else
    0,                                        // tp_print
#endif
    nullptr,                                  // tp_getattr
    nullptr,                                  // tp_setattr
    nullptr,                                  // tp_as_async
    nullptr,                                  // tp_repr
    nullptr,                                  // tp_as_number
    nullptr,                                  // tp_as_sequence
    nullptr,                                  // tp_as_mapping
    nullptr,                                  // tp_hash
    function_call,                            // tp_call
    nullptr,                                  // tp_str
    nullptr,                                  // tp_getattro
    nullptr,                                  // tp_setattro
    nullptr,                                  // tp_as_buffer
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | FUNCTION_CALL_FLAGS,  // tp_flags
    nullptr,                                  // tp_doc
    function_traverse,                        // tp_traverse
    function_clear,                           // tp_clear
    nullptr,                                  // tp_richcompare
    0,                                        // tp_weaklistoffset (the base's)
    nullptr,                                  // tp_iter
    nullptr,                                  // tp_iternext
    function_methods,                         // tp_methods
    nullptr,                                  // tp_members
    function_getset,                          // tp_getset
    &PyFunction_Type,                         // tp_base
    nullptr,                                  // tp_dict
    function_descr_get,                       // tp_descr_get
};

}  // namespace rt
