// The runtime's frame type, derived from the interpreter's frame type.
//
// The locals storage is the frame's own f_localsplus area, so that the interpreter's
// traversal, clear() and the base f_locals getter see the stored values. One more slot
// after it holds the type description (a pointer to static text, not an object); the value
// stack starts there and stays empty, so nothing of the interpreter's reads that slot.
//
// A derived frame must never reach the interpreter's frame recycling (the code object's
// spare frame and the free list): those reuse the memory without resetting the type, and
// ordinary Python frames would come out of them as ours. Hence the own deallocation.
#include "runtime/runtime.h"

#include <cstring>

namespace rt {

namespace {

inline Py_ssize_t locals_count(PyFrameObject *frame) { return Py_SIZE(frame) - 1; }

inline const char **description_slot(PyFrameObject *frame) {
    void *slot = &frame->f_localsplus[locals_count(frame)];
    return static_cast<const char **>(slot);
}

}  // namespace

PyFrameObject *make_frame(PyCodeObject *code, PyObject *globals, PyObject *locals,
                          Py_ssize_t locals_size) {
    Py_ssize_t count = locals_size / Py_ssize_t(sizeof(PyObject *));
    PyFrameObject *frame = PyObject_GC_NewVar(PyFrameObject, &frame_type, count + 1);
    if (frame == nullptr)
        return nullptr;
    // The fixed part between the object header and the locals.
    std::memset(&frame->f_back, 0,
                reinterpret_cast<char *>(frame->f_localsplus) -
                    reinterpret_cast<char *>(&frame->f_back));
    for (Py_ssize_t i = 0; i < count; i++)
        frame->f_localsplus[i] = nullptr;
    *description_slot(frame) = nullptr;
    frame->f_code = reinterpret_cast<PyCodeObject *>(Py_NewRef(reinterpret_cast<PyObject *>(code)));
    frame->f_builtins = Py_NewRef(builtins_dict);
    frame->f_globals = Py_NewRef(globals);
    frame->f_locals = Py_XNewRef(locals);
    frame->f_valuestack = frame->f_localsplus + count;
#if RT_FRAME_HAS_STATE
    frame->f_stackdepth = 0;
    frame->f_state = FRAME_SUSPENDED;
#else
    frame->f_stacktop = frame->f_valuestack;
    frame->f_executing = 0;
#endif
    frame->f_trace_lines = 1;
    frame->f_lasti = -1;
    frame->f_lineno = code->co_firstlineno;
    PyObject_GC_Track(frame);
    return frame;
}

PyFrameObject *make_module_frame(PyObject *code, PyObject *module) {
    PyObject *dict = PyModule_GetDict(module);
    return make_frame(reinterpret_cast<PyCodeObject *>(code), dict, dict, 0);
}

void attach_locals(PyFrameObject *frame, const char *description, PyObject *const *values) {
    Py_ssize_t n = Py_ssize_t(std::strlen(description));
    for (Py_ssize_t i = 0; i < n && i < locals_count(frame); i++)
        Py_XSETREF(frame->f_localsplus[i], Py_XNewRef(values[i]));
    *description_slot(frame) = description;
}

// ---- getsets ----------------------------------------------------------------------------

// With attached locals: a new dictionary of them by argument name. Otherwise the frame's
// own mapping, made empty at the first query and then kept.
static PyObject *frame_get_locals(PyObject *self, void *) {
    PyFrameObject *frame = reinterpret_cast<PyFrameObject *>(self);
    const char *description = *description_slot(frame);
    if (description == nullptr) {
        if (frame->f_locals == nullptr && (frame->f_locals = PyDict_New()) == nullptr)
            return nullptr;
        return Py_NewRef(frame->f_locals);
    }
    PyObject *dict = PyDict_New();
    if (dict == nullptr)
        return nullptr;
    PyObject *names = frame->f_code->co_varnames;
    Py_ssize_t n = Py_ssize_t(std::strlen(description));
    for (Py_ssize_t i = 0; i < n && i < locals_count(frame) && i < PyTuple_GET_SIZE(names); i++) {
        PyObject *value = frame->f_localsplus[i];
        if (value != nullptr && PyDict_SetItem(dict, PyTuple_GET_ITEM(names, i), value) < 0) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

static PyGetSetDef frame_getset[] = {
    {"f_locals", frame_get_locals, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- slots ------------------------------------------------------------------------------

static void frame_dealloc(PyObject *self) {
    PyFrameObject *frame = reinterpret_cast<PyFrameObject *>(self);
    PyObject_GC_UnTrack(self);
    for (Py_ssize_t i = 0; i < locals_count(frame); i++)
        Py_CLEAR(frame->f_localsplus[i]);
    // f_back is borrowed, and null whenever the frame is off the stack.
    Py_CLEAR(frame->f_trace);
    Py_CLEAR(frame->f_locals);
    Py_CLEAR(frame->f_globals);
    Py_CLEAR(frame->f_builtins);
    Py_CLEAR(frame->f_code);
    PyObject_GC_Del(self);
}

// The back link holds no reference, so it is not reported to the collector.
static int frame_traverse(PyObject *self, visitproc visit, void *arg) {
    PyFrameObject *frame = reinterpret_cast<PyFrameObject *>(self);
    Py_VISIT(frame->f_code);
    Py_VISIT(frame->f_builtins);
    Py_VISIT(frame->f_globals);
    Py_VISIT(frame->f_locals);
    Py_VISIT(frame->f_trace);
    for (Py_ssize_t i = 0; i < locals_count(frame); i++)
        Py_VISIT(frame->f_localsplus[i]);
    return 0;
}

static int frame_clear(PyObject *self) {
    PyFrameObject *frame = reinterpret_cast<PyFrameObject *>(self);
    Py_CLEAR(frame->f_trace);
    for (Py_ssize_t i = 0; i < locals_count(frame); i++)
        Py_CLEAR(frame->f_localsplus[i]);
    Py_CLEAR(frame->f_locals);
    return 0;
}

PyTypeObject frame_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "compiled_frame",                         // tp_name
    0,                                        // tp_basicsize (the base's)
    0,                                        // tp_itemsize (the base's)
    frame_dealloc,                            // tp_dealloc
    0,                                        // tp_vectorcall_offset / tp_print
    nullptr,                                  // tp_getattr
    nullptr,                                  // tp_setattr
    nullptr,                                  // tp_as_async
    nullptr,                                  // tp_repr
    nullptr,                                  // tp_as_number
    nullptr,                                  // tp_as_sequence
    nullptr,                                  // tp_as_mapping
    nullptr,                                  // tp_hash
    nullptr,                                  // tp_call
    nullptr,                                  // tp_str
    nullptr,                                  // tp_getattro
    nullptr,                                  // tp_setattro
    nullptr,                                  // tp_as_buffer
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,  // tp_flags
    nullptr,                                  // tp_doc
    frame_traverse,                           // tp_traverse
    frame_clear,                              // tp_clear
    nullptr,                                  // tp_richcompare
    0,                                        // tp_weaklistoffset
    nullptr,                                  // tp_iter
    nullptr,                                  // tp_iternext
    nullptr,                                  // tp_methods
    nullptr,                                  // tp_members
    frame_getset,                             // tp_getset
    &PyFrame_Type,                            // tp_base
};

}  // namespace rt
