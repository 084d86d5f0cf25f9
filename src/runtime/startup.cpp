// The runtime's one-time start-up, in the order the rest of the package relies on.
#include "runtime/builtins_module.h"
#include "runtime/finder.h"
#include "runtime/patches.h"
#include "runtime/ref.h"

#include <cstddef>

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
    if (version_type.tp_name == nullptr &&
        PyStructSequence_InitType2(&version_type, &version_desc) < 0)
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

int load_globals(module_entry *) {
    if (load_constants(global_constants, g_count, "") < 0)
        return -1;
    return make_version_record();
}

int adopt_builtins_step(module_entry *) { return adopt_builtins(); }

int ready_types(module_entry *) {
    return ready_function_type() < 0 || ready_method_type() < 0 ||
                   PyType_Ready(&frame_type) < 0
               ? -1
               : 0;
}

int hook_step(module_entry *) {
    hook_type_comparison();
    return 0;
}

// Byte-compiled modules: this package has none, the chunk only has to be readable.
int register_table(module_entry *table) {
    PyObject *none[1];
    if (load_constants(none, 0, ".bytecode") < 0)
        return -1;
    return register_module_table(table);
}

int patch_step(module_entry *) { return patch_inspect_and_types(); }

typedef int (*startup_step)(module_entry *table);

// In this order; each step runs once, and a start-up that failed resumes at its failed step
// (hooking or registering twice would stack the adjustments).
const startup_step steps[] = {
    adopt_builtins_step, load_globals, ready_types, hook_step, register_table, patch_step,
};
std::size_t steps_done = 0;

}  // namespace

int start(module_entry *table) {
    for (; steps_done < sizeof steps / sizeof steps[0]; steps_done++)
        if (steps[steps_done](table) < 0)
            return -1;
    return 0;
}

}  // namespace rt
