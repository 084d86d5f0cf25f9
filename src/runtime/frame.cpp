// The runtime's frame type, derived from the interpreter's frame type.
//
// The locals storage is the frame's own f_localsplus area, sized by the code object's
// co_nlocals, so that the interpreter's traversal, clear() and the base f_locals getter see
// the stored values. Two more slots after it hold the frame's own record (the cache slot
// that may hold it, whether locals are attached); the value stack starts there and stays
// empty, so nothing of the interpreter's reads them.
//
// A cached frame is reused by later calls, so it must not carry what Python code stored
// into it. Each way of storing (the f_locals mapping, f_trace, the trace flags) takes the
// frame out of its cache first; the call path itself then needs no check for it.
//
// A derived frame must never reach the interpreter's frame recycling (the code object's
// spare frame and the free list): those reuse the memory without resetting the type, and
// ordinary Python frames would come out of them as ours. Hence the own deallocation.
#include "runtime/runtime.h"

#include <cstring>

namespace rt {

namespace {

struct frame_record {
    PyFrameObject **cache;  // the slot that may hold the frame, or null
    Py_ssize_t locals_attached;
};

constexpr Py_ssize_t record_slots = 2;
static_assert(sizeof(frame_record) == record_slots * sizeof(PyObject *),
              "the record fills whole slots");

inline Py_ssize_t locals_count(PyFrameObject *frame) { return Py_SIZE(frame) - record_slots; }

inline frame_record *record(PyFrameObject *frame) {
    void *slot = &frame->f_localsplus[locals_count(frame)];
    return static_cast<frame_record *>(slot);
}

}  // namespace

PyFrameObject *make_frame(PyCodeObject *code, PyObject *globals, PyObject *locals,
                          PyFrameObject **cache) {
    Py_ssize_t count = code->co_nlocals;
    // Held across the allocation, which can run Python code (a collection's callbacks).
    Py_INCREF(code);
    Py_INCREF(globals);
    Py_XINCREF(locals);
    PyFrameObject *frame = PyObject_GC_NewVar(PyFrameObject, &frame_type, count + record_slots);
    if (frame == nullptr) {
        Py_DECREF(code);
        Py_DECREF(globals);
        Py_XDECREF(locals);
        return nullptr;
    }
    // The fixed part between the object header and the locals.
    std::memset(&frame->f_back, 0,
                reinterpret_cast<char *>(frame->f_localsplus) -
                    reinterpret_cast<char *>(&frame->f_back));
    for (Py_ssize_t i = 0; i < count; i++)
        frame->f_localsplus[i] = nullptr;
    record(frame)->cache = cache;
    record(frame)->locals_attached = 0;
    frame->f_code = code;
    frame->f_builtins = Py_NewRef(builtins_dict);
    frame->f_globals = globals;
    frame->f_locals = locals;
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
    return make_frame(reinterpret_cast<PyCodeObject *>(code), dict, dict, nullptr);
}

void leave_cache(PyFrameObject *frame) {
    PyFrameObject **cache = record(frame)->cache;
    if (cache != nullptr && *cache == frame) {
        *cache = nullptr;
        Py_DECREF(frame);  // never the last one: whoever takes it out holds it too
    }
}

void attach_locals(PyFrameObject *frame, PyObject *const *values) {
    for (Py_ssize_t i = 0; i < locals_count(frame); i++)
        Py_XSETREF(frame->f_localsplus[i], Py_XNewRef(values[i]));
    record(frame)->locals_attached = 1;
}

// ---- getsets ----------------------------------------------------------------------------

// With attached locals: a new dictionary of them by argument name. Otherwise the frame's
// own mapping, made empty at the first query and then kept.
static PyObject *frame_get_locals(PyObject *self, void *) {
    PyFrameObject *frame = reinterpret_cast<PyFrameObject *>(self);
    if (!record(frame)->locals_attached) {
        // What is written into the mapping must not reach a later call.
        leave_cache(frame);
        if (frame->f_locals == nullptr && (frame->f_locals = PyDict_New()) == nullptr)
            return nullptr;
        return Py_NewRef(frame->f_locals);
    }
    PyObject *dict = PyDict_New();
    if (dict == nullptr)
        return nullptr;
    PyObject *names = frame->f_code->co_varnames;
    for (Py_ssize_t i = 0; i < locals_count(frame) && i < PyTuple_GET_SIZE(names); i++) {
        PyObject *value = frame->f_localsplus[i];
        if (value != nullptr && PyDict_SetItem(dict, PyTuple_GET_ITEM(names, i), value) < 0) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

// f_trace and the trace flags behave as the interpreter's own attributes, whose descriptors
// (on its static frame type, so never replaced) do the work; a write first takes the frame
// out of its cache. `closure` is the attribute's name.
static PyObject *base_descriptor(void *closure) {
    PyObject *descriptor = PyDict_GetItemString(PyFrame_Type.tp_dict, static_cast<char *>(closure));
    if (descriptor == nullptr)
        PyErr_Format(PyExc_AttributeError, "frame has no attribute '%s'",
                     static_cast<char *>(closure));
    return descriptor;
}

static PyObject *frame_get_base(PyObject *self, void *closure) {
    PyObject *descriptor = base_descriptor(closure);
    if (descriptor == nullptr)
        return nullptr;
    return Py_TYPE(descriptor)->tp_descr_get(descriptor, self,
                                             reinterpret_cast<PyObject *>(Py_TYPE(self)));
}

static int frame_set_base(PyObject *self, PyObject *value, void *closure) {
    PyObject *descriptor = base_descriptor(closure);
    if (descriptor == nullptr)
        return -1;
    leave_cache(reinterpret_cast<PyFrameObject *>(self));
    return Py_TYPE(descriptor)->tp_descr_set(descriptor, self, value);
}

// The interpreter's setter would jump within the code object's instructions, which a frame
// of ours does not run, and would take the value stack for one it pushed itself.
static int frame_set_lineno(PyObject *, PyObject *, void *) {
    PyErr_SetString(PyExc_ValueError, "cannot jump in the frame of a compiled function");
    return -1;
}

static char name_f_lineno[] = "f_lineno";
static char name_f_trace[] = "f_trace";
static char name_f_trace_lines[] = "f_trace_lines";
static char name_f_trace_opcodes[] = "f_trace_opcodes";

static PyGetSetDef frame_getset[] = {
    {"f_locals", frame_get_locals, nullptr, nullptr, nullptr},
    {name_f_lineno, frame_get_base, frame_set_lineno, nullptr, name_f_lineno},
    {name_f_trace, frame_get_base, frame_set_base, nullptr, name_f_trace},
    {name_f_trace_lines, frame_get_base, frame_set_base, nullptr, name_f_trace_lines},
    {name_f_trace_opcodes, frame_get_base, frame_set_base, nullptr, name_f_trace_opcodes},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- slots ------------------------------------------------------------------------------

// Frames chain through f_trace (which takes any object): the trashcan frees long chains
// in steps instead of by recursion.
static void frame_dealloc(PyObject *self) {
    PyFrameObject *frame = reinterpret_cast<PyFrameObject *>(self);
    PyObject_GC_UnTrack(self);
    RT_TRASHCAN_BEGIN(self, frame_dealloc)
    for (Py_ssize_t i = 0; i < locals_count(frame); i++)
        Py_CLEAR(frame->f_localsplus[i]);
    // f_back is borrowed, and null whenever the frame is off the stack.
    Py_CLEAR(frame->f_trace);
    Py_CLEAR(frame->f_locals);
    Py_CLEAR(frame->f_globals);
    Py_CLEAR(frame->f_builtins);
    Py_CLEAR(frame->f_code);
    PyObject_GC_Del(self);
    RT_TRASHCAN_END(self)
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
