// The runtime's method type, derived from the interpreter's method type: a function bound
// to an instance, which its calls place ahead of their own values.
#include "runtime/binding.h"

#include <cstddef>

namespace rt {

#if RT_HAS_VECTORCALL
static PyObject *method_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) {
    PyMethodObject *m = reinterpret_cast<PyMethodObject *>(self);
    return call_with_vector(m->im_func, m->im_self, args, PyVectorcall_NARGS(nargsf), kwnames);
}
#endif

PyObject *make_method(PyObject *function, PyObject *self) {
    PyMethodObject *m = PyObject_GC_New(PyMethodObject, &method_type);
    if (m == nullptr)
        return nullptr;
    m->im_func = Py_NewRef(function);
    m->im_self = Py_NewRef(self);
    m->im_weakreflist = nullptr;
#if RT_HAS_VECTORCALL
    m->vectorcall = method_vectorcall;
#endif
    PyObject_GC_Track(m);
    return reinterpret_cast<PyObject *>(m);
}

// The base's comparison is replaced, its hash kept: both together are inherited only when
// neither is given. The method's `__doc__` is then the base's, which asks the function.
int ready_method_type() {
    method_type.tp_hash = PyMethod_Type.tp_hash;
    return ready_without_doc(&method_type);
}

// ---- slots ------------------------------------------------------------------------------

// Not the base's: on some interpreters it parks objects on its free list, from which
// they come back as the interpreter's own methods.
static void method_dealloc(PyObject *self) {
    PyMethodObject *m = reinterpret_cast<PyMethodObject *>(self);
    PyObject_GC_UnTrack(self);
    if (m->im_weakreflist != nullptr)
        PyObject_ClearWeakRefs(self);
    Py_DECREF(m->im_func);
    Py_XDECREF(m->im_self);
    PyObject_GC_Del(self);
}

static PyObject *method_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyMethodObject *m = reinterpret_cast<PyMethodObject *>(self);
    return call_with_tuple(m->im_func, m->im_self, args, kwargs);
}

// The base compares only exact methods; ours compare with each other and with the
// interpreter's own as the interpreter compares methods.
static PyObject *method_richcompare(PyObject *self, PyObject *other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(self, &PyMethod_Type) ||
        !PyObject_TypeCheck(other, &PyMethod_Type))
        Py_RETURN_NOTIMPLEMENTED;
    PyMethodObject *a = reinterpret_cast<PyMethodObject *>(self);
    PyMethodObject *b = reinterpret_cast<PyMethodObject *>(other);
    int equal = PyObject_RichCompareBool(a->im_func, b->im_func, Py_EQ);
    if (equal == 1) {
#if RT_METHOD_SELF_BY_IDENTITY
        equal = a->im_self == b->im_self;
#else
        if (a->im_self == nullptr || b->im_self == nullptr)
            equal = a->im_self == b->im_self;
        else
            equal = PyObject_RichCompareBool(a->im_self, b->im_self, Py_EQ);
#endif
    }
    if (equal < 0)
        return nullptr;
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

#if RT_HAS_VECTORCALL
#define METHOD_CALL_FLAGS Py_TPFLAGS_HAVE_VECTORCALL
#else
#define METHOD_CALL_FLAGS 0
#endif

PyTypeObject method_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "compiled_method",                        // tp_name
    0,                                        // tp_basicsize (the base's)
    0,                                        // tp_itemsize
    method_dealloc,                           // tp_dealloc
#if RT_HAS_VECTORCALL
    offsetof(PyMethodObject, vectorcall),     // tp_vectorcall_offset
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
    nullptr,                                  // tp_hash (set to the base's when readied)
    method_call,                              // tp_call
    nullptr,                                  // tp_str
    nullptr,                                  // tp_getattro
    nullptr,                                  // tp_setattro
    nullptr,                                  // tp_as_buffer
    Py_TPFLAGS_DEFAULT | METHOD_CALL_FLAGS,   // tp_flags (collector support: the base's)
    nullptr,                                  // tp_doc
    nullptr,                                  // tp_traverse
    nullptr,                                  // tp_clear
    method_richcompare,                       // tp_richcompare
    0,                                        // tp_weaklistoffset (the base's)
    nullptr,                                  // tp_iter
    nullptr,                                  // tp_iternext
    nullptr,                                  // tp_methods
    nullptr,                                  // tp_members
    nullptr,                                  // tp_getset
    &PyMethod_Type,                           // tp_base
};

}  // namespace rt
