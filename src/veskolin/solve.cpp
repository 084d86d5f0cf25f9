// The body of solve: `return x + y` at line 2 of the submodule, run in a cached frame.
//
// Frame cache: one frame, reused while the cache holds the only reference to it and it
// has no back link. Anything else holding it (a running call, a traceback, an operand that
// kept sys._getframe()) makes the next call cache a new frame instead, so no frame is ever
// pushed by two calls at once. A frame that Python code stored state into (its f_locals
// mapping, f_trace) has taken itself out of the cache already. A failed call empties the
// cache: its frame now belongs to the traceback and keeps the arguments as its locals.
#include "veskolin/package.h"

namespace veskolin {

namespace {

PyFrameObject *frame_cache;
constexpr int addition_line = 2;

// Caches a new frame and pushes it. Making the frame and releasing the one it replaces can
// both run Python code (a collection's callbacks, __del__) that calls solve: the new frame
// is taken into the cache only once it exists, and pushed before the old one goes, so such
// a call neither has its own cached frame overwritten nor shares this one.
__attribute__((cold, noinline)) PyFrameObject *push_new_frame(PyThreadState *tstate) {
    PyFrameObject *frame = rt::make_frame(reinterpret_cast<PyCodeObject *>(solve_code),
                                          PyModule_GetDict(main_module), nullptr, &frame_cache);
    if (frame == nullptr)
        return nullptr;
    PyFrameObject *replaced = frame_cache;
    frame_cache = frame;
    rt::push_frame(tstate, frame);
    Py_XDECREF(replaced);
    return frame;
}

// After the number slots declined: the sequence concatenation, else the error. A slot may
// have changed the operands' types (by assigning __class__) and let the old ones be freed,
// so the types are read afresh here.
inline PyObject *concat_or_fail(PyObject *x, PyObject *y) {
    PySequenceMethods *sequence = Py_TYPE(x)->tp_as_sequence;
    if (sequence != nullptr && sequence->sq_concat != nullptr)
        return sequence->sq_concat(x, y);
    PyErr_Format(PyExc_TypeError, "unsupported operand type(s) for +: '%.100s' and '%.100s'",
                 Py_TYPE(x)->tp_name, Py_TYPE(y)->tp_name);
    return nullptr;
}

// The interpreter's `+`: the number slots (a subclass's reflected one first), then the
// sequence concatenation, each called directly.
inline PyObject *generic_add(PyObject *x, PyObject *y) {
    PyTypeObject *tx = Py_TYPE(x), *ty = Py_TYPE(y);
    binaryfunc v = tx->tp_as_number != nullptr ? tx->tp_as_number->nb_add : nullptr;
    binaryfunc w = nullptr;
    if (ty != tx && ty->tp_as_number != nullptr) {
        w = ty->tp_as_number->nb_add;
        if (w == v)
            w = nullptr;
    }
    PyObject *result;
    if (w == nullptr) {
        // One slot at most: the common case of operands of one type.
        if (v != nullptr) {
            result = v(x, y);
            if (result != Py_NotImplemented)
                return result;
            Py_DECREF(result);
        }
        return concat_or_fail(x, y);
    }
    if (v != nullptr) {
        if (PyType_IsSubtype(ty, tx)) {
            result = w(x, y);
            if (result != Py_NotImplemented)
                return result;
            Py_DECREF(result);
            w = nullptr;
        }
        result = v(x, y);
        if (result != Py_NotImplemented)
            return result;
        Py_DECREF(result);
    }
    if (w != nullptr) {
        result = w(x, y);
        if (result != Py_NotImplemented)
            return result;
        Py_DECREF(result);
    }
    return concat_or_fail(x, y);
}

__attribute__((cold, noinline)) PyObject *addition_failed(PyThreadState *tstate,
                                                          PyFrameObject *frame, PyObject **args) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    rt::add_traceback(&tb, frame, addition_line);
    rt::attach_locals(frame, args);
    rt::leave_cache(frame);  // the push still holds it
    rt::pop_frame(tstate, frame);
    Py_DECREF(args[0]);
    Py_DECREF(args[1]);
    PyErr_Restore(type, value, tb);
    return nullptr;
}

}  // namespace

void forget_frame_cache() { frame_cache = nullptr; }

PyObject *solve_body(PyObject *, PyObject **args, PyThreadState *tstate) {
    PyFrameObject *frame = frame_cache;
    if (frame == nullptr || Py_REFCNT(frame) != 1 || frame->f_back != nullptr) {
        frame = push_new_frame(tstate);
        if (frame == nullptr) {
            Py_DECREF(args[0]);
            Py_DECREF(args[1]);
            return nullptr;
        }
    } else {
        rt::push_frame(tstate, frame);
    }
    PyObject *result = generic_add(args[0], args[1]);
    if (result == nullptr)
        return addition_failed(tstate, frame, args);
    rt::pop_frame(tstate, frame);
    Py_DECREF(args[0]);
    Py_DECREF(args[1]);
    return result;
}

}  // namespace veskolin
