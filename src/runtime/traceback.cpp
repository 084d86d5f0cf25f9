// Traceback entries for the runtime's frames. The interpreter's own constructors accept
// only its exact frame type, so the entry is allocated here.
#include "runtime/runtime.h"

namespace rt {

PyObject *make_traceback(PyFrameObject *frame, int line) {
    PyTracebackObject *tb = PyObject_GC_New(PyTracebackObject, &PyTraceBack_Type);
    if (tb == nullptr)
        return nullptr;
    tb->tb_next = nullptr;
    Py_INCREF(frame);
    tb->tb_frame = frame;
    tb->tb_lasti = 0;
    tb->tb_lineno = line;
    PyObject_GC_Track(tb);
    return reinterpret_cast<PyObject *>(tb);
}

void add_traceback(PyObject **tb, PyFrameObject *frame, int line) {
    PyTracebackObject *newest = reinterpret_cast<PyTracebackObject *>(*tb);
    if (newest != nullptr && newest->tb_frame == frame)
        return;
    PyTracebackObject *entry = reinterpret_cast<PyTracebackObject *>(make_traceback(frame, line));
    if (entry == nullptr) {
        // Keep the exception that is on its way; the entry is only a convenience.
        PyErr_Clear();
        return;
    }
    entry->tb_next = newest;  // takes over the reference
    *tb = reinterpret_cast<PyObject *>(entry);
}

void leave_module_frame(PyThreadState *tstate, PyFrameObject *frame, int line) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    add_traceback(&tb, frame, line);
    pop_frame(tstate, frame);
    Py_DECREF(frame);
    PyErr_Restore(type, value, tb);
}

}  // namespace rt
