// The runtime's one-time start-up, in the order the rest of the package relies on.
#include "runtime/builtins_module.h"
#include "runtime/finder.h"
#include "runtime/patches.h"
#include "runtime/ref.h"

#include <cstddef>
#include <cstring>

namespace rt {

PyObject *version_record;

namespace {

PyStructSequence_Field version_fields[] = {
    {const_cast<char *>("major"), nullptr},
    {const_cast<char *>("minor"), nullptr},
    {const_cast<char *>("micro"), nullptr},
    {const_cast<char *>("releaselevel"), nullptr},
    {const_cast<char *>("standalone"), nullptr},
    {const_cast<char *>("onefile"), nullptr},
    {nullptr, nullptr},
};

PyStructSequence_Desc version_desc = {
    const_cast<char *>("veskolin.compiled_version"), nullptr, version_fields, 6,
};

#if RT_STRUCTSEQ_HEAP_TYPE
// A heap type: its making either succeeds or frees all it made.
PyTypeObject *version_type;

int ready_version_type() {
    if (version_type == nullptr)
        version_type = PyStructSequence_NewType(&version_desc);
    return version_type != nullptr ? 0 : -1;
}
#else
PyTypeObject version_type_object;
PyTypeObject *version_type;

#if RT_STRUCTSEQ_READIES_UNREFERENCED
// This interpreter readies a static named tuple type while it holds no reference, and a
// descriptor that fails half made drops the one it took: the type would be freed as a heap
// type. It is an instance of this metatype meanwhile, whose deallocation does nothing; the
// metatype is kept out of `type.__subclasses__()`.
void keep_type(PyObject *) {}

PyTypeObject readying_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "readying_type",                          // tp_name
    0,                                        // tp_basicsize (the base's)
    0,                                        // tp_itemsize
    keep_type,                                // tp_dealloc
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
    Py_TPFLAGS_DEFAULT,                       // tp_flags
    nullptr,                                  // tp_doc
    nullptr,                                  // tp_traverse
    nullptr,                                  // tp_clear
    nullptr,                                  // tp_richcompare
    0,                                        // tp_weaklistoffset
    nullptr,                                  // tp_iter
    nullptr,                                  // tp_iternext
    nullptr,                                  // tp_methods
    nullptr,                                  // tp_members
    nullptr,                                  // tp_getset
    &PyType_Type,                             // tp_base
};

int ready_readying_type() {
    if (readying_type.tp_flags & Py_TPFLAGS_READY)
        return 0;
    if (PyType_Ready(&readying_type) < 0)
        return -1;
    ref key = ref::steal(PyLong_FromVoidPtr(&readying_type));
    if (!key || PyDict_DelItem(PyType_Type.tp_subclasses, key.get()) < 0)
        return -1;
    return 0;
}
#endif

int ready_version_type() {
    if (version_type != nullptr)
        return 0;
    // A try that failed leaves the type half made: each try starts from nothing.
    std::memset(static_cast<void *>(&version_type_object), 0, sizeof version_type_object);
#if RT_STRUCTSEQ_READIES_UNREFERENCED
    if (ready_readying_type() < 0)
        return -1;
    Py_SET_TYPE(reinterpret_cast<PyObject *>(&version_type_object), &readying_type);
#endif
    int result = PyStructSequence_InitType2(&version_type_object, &version_desc);
    Py_SET_TYPE(reinterpret_cast<PyObject *>(&version_type_object), &PyType_Type);
    if (result < 0)
        return -1;
    version_type = &version_type_object;
    return 0;
}
#endif

int make_version_record() {
    if (ready_version_type() < 0)
        return -1;
    ref record = ref::steal(PyStructSequence_New(version_type));
    if (!record)
        return -1;
    PyObject *values[] = {
        PyLong_FromLong(0), PyLong_FromLong(7), PyLong_FromLong(3),
        PyUnicode_FromString("release"), Py_NewRef(Py_False), Py_NewRef(Py_False),
    };
    bool failed = false;
    for (Py_ssize_t i = 0; i < 6; i++) {
        failed |= values[i] == nullptr;
        PyStructSequence_SET_ITEM(record.get(), i, values[i]);
    }
    if (failed)
        return -1;
    version_record = record.release();
    return 0;
}

int load_globals(module_entry *) {
    if (load_constants(global_constants, g_count, "") < 0)
        return -1;
    return make_version_record();
}

int adopt_builtins_step(module_entry *) { return adopt_builtins(); }

int ready_types(module_entry *) {
    return ready_recursion_check() < 0 || ready_function_type() < 0 || ready_method_type() < 0 ||
                   PyType_Ready(&frame_type) < 0
               ? -1
               : 0;
}

int hook_step(module_entry *) {
    hook_type_comparison();
    return 0;
}

// Byte-compiled modules: this package has none, the chunk only has to be readable.
int load_bytecode(module_entry *) {
    PyObject *none[1];
    return load_constants(none, 0, ".bytecode");
}

int register_table(module_entry *table) { return register_module_table(table); }

int patch_step(module_entry *) { return patch_inspect_and_types(); }

struct startup_step {
    int (*run)(module_entry *table);
    bool per_interpreter;  // runs again for a main interpreter initialised anew
    bool done;
};

// In this order; each step runs once (once per interpreter where marked), and a start-up
// that failed resumes at its failed step (hooking or registering twice would stack the
// adjustments).
startup_step steps[] = {
    {adopt_builtins_step, true, false}, {load_globals, false, false},
    {ready_types, false, false},        {hook_step, false, false},
    {load_bytecode, false, false},      {register_table, true, false},
    {patch_step, true, false},
};

// The module dictionary of the interpreter served, kept alive so that no later
// interpreter's can take its address. That of an ended interpreter is never released:
// nothing of an ended interpreter is touched again.
PyObject *served_modules;

}  // namespace

int start(module_entry *table) {
    for (startup_step &step : steps) {
        if (step.done)
            continue;
        if (step.run(table) < 0)
            return -1;
        step.done = true;
    }
    return 0;
}

int serve_interpreter() {
    if (PyThreadState_GetInterpreter(rt_thread_state()) != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "veskolin serves only the main interpreter, not a subinterpreter");
        return -1;
    }
    PyObject *modules = PyImport_GetModuleDict();
    if (modules == served_modules)
        return 0;
    if (served_modules != nullptr) {
        // A main interpreter initialised anew: what was kept belongs to the ended one.
        forget_builtins();
        forget_kept_modules();
        for (startup_step &step : steps)
            step.done = step.done && !step.per_interpreter;
    }
    served_modules = Py_NewRef(modules);
    return 1;
}

}  // namespace rt
