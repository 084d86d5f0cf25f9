// The runtime's one-time start-up, in the order the rest of the package relies on.
#include "runtime/builtins_module.h"
#include "runtime/finder.h"
#include "runtime/patches.h"
#include "runtime/ref.h"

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

PyTypeObject version_type;

int make_version_record() {
    if (PyStructSequence_InitType2(&version_type, &version_desc) < 0)
        return -1;
    ref record = ref::steal(PyStructSequence_New(&version_type));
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

int ready_types() {
    // The base's hash goes with the base's comparison only when both are inherited.
    method_type.tp_hash = PyMethod_Type.tp_hash;
    return PyType_Ready(&function_type) < 0 || PyType_Ready(&method_type) < 0 ||
                   PyType_Ready(&frame_type) < 0
               ? -1
               : 0;
}

// Byte-compiled modules: this package has none, the chunk only has to be readable.
int load_bytecode_chunk() {
    PyObject *none[1];
    return load_constants(none, 0, ".bytecode");
}

}  // namespace

int start(module_entry *table) {
    if (adopt_builtins() < 0)
        return -1;
    if (load_constants(global_constants, g_count, "") < 0 || make_version_record() < 0)
        return -1;
    if (ready_types() < 0)
        return -1;
    hook_type_comparison();
    if (load_bytecode_chunk() < 0 || register_module_table(table) < 0)
        return -1;
    return patch_inspect_and_types();
}

}  // namespace rt
