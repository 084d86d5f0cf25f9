// The builtins module under a derived module type whose attribute assignment keeps the
// runtime's cached __import__ current, and the lookups that go through the builtins.
#include "runtime/builtins_module.h"

#include "runtime/fatal.h"
#include "runtime/ref.h"

namespace rt {

PyObject *builtins_module;
PyObject *builtins_dict;

namespace {

PyObject *cached_import;    // the builtins' __import__, or null until needed
bool import_used = false;   // a missing __import__ ends the process only at the first need

int builtins_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (PyModule_Type.tp_setattro(self, name, value) < 0)
        return -1;
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__import__") == 0)
        Py_XSETREF(cached_import, Py_XNewRef(value));
    return 0;
}

PyTypeObject builtins_module_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "builtins_module",                        // tp_name
    0,                                        // tp_basicsize (the base's)
    0,                                        // tp_itemsize
    nullptr,                                  // tp_dealloc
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
    builtins_setattro,                        // tp_setattro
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
    &PyModule_Type,                           // tp_base
};

}  // namespace

// The interpreter's own builtins dictionary. With a frame running, the query answers with the
// frame's builtins, which its globals may have chosen; without one, with the interpreter's.
PyObject *interpreter_builtins() {
    PyThreadState *tstate = rt_thread_state();
    PyFrameObject *frame = tstate->frame;
    tstate->frame = nullptr;
    PyObject *dict = PyEval_GetBuiltins();
    tstate->frame = frame;
    return dict;
}

int adopt_builtins() {
    // Taken from sys.modules, not imported: an import would need the builtins' __import__,
    // whose absence is for the import call to report. Only the module that owns the
    // interpreter's dictionary will do; a stand-in would hide every builtin.
    PyObject *dict = interpreter_builtins();
    ref key = ref::steal(PyUnicode_InternFromString("builtins"));
    if (!key)
        return -1;
    ref module = ref::steal(PyObject_GetItem(PyImport_GetModuleDict(), key.get()));
    if (!module) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            return -1;
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "sys.modules has no 'builtins' module");
        return -1;
    }
    if (!PyModule_Check(module.get()) || dict == nullptr || PyModule_GetDict(module.get()) != dict) {
        PyErr_SetString(PyExc_ImportError,
                        "sys.modules['builtins'] is not the interpreter's builtins module");
        return -1;
    }
    if (PyType_Ready(&builtins_module_type) < 0)
        return -1;
    Py_SET_TYPE(module.get(), &builtins_module_type);
    builtins_module = module.release();
    builtins_dict = dict;
    return 0;
}

void forget_builtins() {
    builtins_module = nullptr;
    builtins_dict = nullptr;
    cached_import = nullptr;
    import_used = false;
}

PyObject *lookup_builtin(PyObject *name) {
    PyObject *value = PyDict_GetItemWithError(builtins_dict, name);
    if (value == nullptr && !PyErr_Occurred())
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return value;
}

PyObject *lookup_global(PyObject *dict, PyObject *name) {
    PyObject *value = PyDict_GetItemWithError(dict, name);
    if (value != nullptr || PyErr_Occurred())
        return value;
    return lookup_builtin(name);
}

PyObject *import_call(PyObject *name, PyObject *globals, PyObject *locals, PyObject *fromlist,
                      PyObject *level) {
    if (cached_import == nullptr) {
        PyObject *import = PyDict_GetItemWithError(builtins_dict, global(g_name___import__));
        if (import == nullptr) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_ImportError, "__import__ not found");
            if (!import_used)
                fatal_print_and_exit();
            return nullptr;
        }
        cached_import = Py_NewRef(import);
    }
    import_used = true;
    // The call may replace the cached function; keep this one alive while it runs.
    PyObject *import = Py_NewRef(cached_import);
    PyObject *result = PyObject_CallFunctionObjArgs(
        import, name, globals != nullptr ? globals : Py_None, locals != nullptr ? locals : Py_None,
        fromlist, level, nullptr);
    Py_DECREF(import);
    return result;
}

}  // namespace rt
