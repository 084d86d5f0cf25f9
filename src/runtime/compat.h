// One place for the differences between the supported interpreters (3.7 to 3.10).
// Logic files test the feature macros below, never version numbers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#if PY_VERSION_HEX < 0x03070000 || PY_VERSION_HEX >= 0x030B0000
#error "veskolin builds for CPython 3.7 to 3.10 only"
#endif

// Calls through the vectorcall protocol (3.8 on).
#if PY_VERSION_HEX >= 0x03080000
#define RT_HAS_VECTORCALL 1
#else
#define RT_HAS_VECTORCALL 0
#endif

// 3.10 replaced the frame's executing flag by a state field and the stack top by a depth.
#if PY_VERSION_HEX >= 0x030A0000
#define RT_FRAME_HAS_STATE 1
#else
#define RT_FRAME_HAS_STATE 0
#endif

// Code objects carry a positional-only count (3.8 on).
#if PY_VERSION_HEX >= 0x03080000
#define RT_CODE_HAS_POSONLY 1
#else
#define RT_CODE_HAS_POSONLY 0
#endif

// Code objects take a table of line ranges in place of the address/line increments (3.10 on).
#if PY_VERSION_HEX >= 0x030A0000
#define RT_CODE_HAS_LINE_RANGES 1
#else
#define RT_CODE_HAS_LINE_RANGES 0
#endif

// Function objects carry their builtins (3.10 on).
#if PY_VERSION_HEX >= 0x030A0000
#define RT_FUNCTION_HAS_BUILTINS 1
#else
#define RT_FUNCTION_HAS_BUILTINS 0
#endif

// Bound methods compare their instances by identity (3.8 on), by == before.
#if PY_VERSION_HEX >= 0x03080000
#define RT_METHOD_SELF_BY_IDENTITY 1
#else
#define RT_METHOD_SELF_BY_IDENTITY 0
#endif

// The recursion limit that calls are checked against: up to 3.8 also an exported variable
// (and a call's end also clears the overflow mark below a low-water mark); from 3.9 it is
// the interpreter's private state, read through Py_GetRecursionLimit.
#if PY_VERSION_HEX < 0x03090000
#define RT_RECURSION_LIMIT_EXPORTED 1
#else
#define RT_RECURSION_LIMIT_EXPORTED 0
// Its place in the interpreter state on 3.9 and 3.10 (the state's first fields, then the
// limit); the start-up checks it before relying on it.
#define RT_RECURSION_LIMIT_OFFSET 64
#endif

// Named tuple types as heap types (3.9 on; earlier ones are not sound). 3.8 readies a
// static one while its reference count is 0.
#if PY_VERSION_HEX >= 0x03090000
#define RT_STRUCTSEQ_HEAP_TYPE 1
#else
#define RT_STRUCTSEQ_HEAP_TYPE 0
#endif
#if PY_VERSION_HEX >= 0x03080000 && PY_VERSION_HEX < 0x03090000
#define RT_STRUCTSEQ_READIES_UNREFERENCED 1
#else
#define RT_STRUCTSEQ_READIES_UNREFERENCED 0
#endif

// The interpreter of a thread state: its accessor (3.9 on).
#if PY_VERSION_HEX < 0x03090000
static inline PyInterpreterState *PyThreadState_GetInterpreter(PyThreadState *tstate) {
    return tstate->interp;
}
#endif

// Deallocation of long chains in steps (the trashcan): 3.8 added the form that takes the
// deallocator and left the older one as an alias.
#if PY_VERSION_HEX >= 0x03080000
#define RT_TRASHCAN_BEGIN(op, dealloc) Py_TRASHCAN_BEGIN(op, dealloc)
#define RT_TRASHCAN_END(op) Py_TRASHCAN_END
#else
#define RT_TRASHCAN_BEGIN(op, dealloc) Py_TRASHCAN_SAFE_BEGIN(op)
#define RT_TRASHCAN_END(op) Py_TRASHCAN_SAFE_END(op)
#endif

#if RT_HAS_VECTORCALL
#ifndef Py_TPFLAGS_HAVE_VECTORCALL
#define Py_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif
#endif

#if PY_VERSION_HEX < 0x030A0000
static inline PyObject *Py_NewRef(PyObject *obj) {
    Py_INCREF(obj);
    return obj;
}
static inline PyObject *Py_XNewRef(PyObject *obj) {
    Py_XINCREF(obj);
    return obj;
}
#endif

#if PY_VERSION_HEX < 0x03090000
static inline int Py_IS_TYPE(const PyObject *ob, const PyTypeObject *type) {
    return Py_TYPE(ob) == type;
}
static inline void Py_SET_TYPE(PyObject *ob, PyTypeObject *type) {
    ob->ob_type = type;
}
#endif

// The thread state is always there while the module runs (it only runs under the lock).
static inline PyThreadState *rt_thread_state() {
    return _PyThreadState_UncheckedGet();
}
