// The body of the package veskolin: its namespace, search path, finder record and spec,
// then `from ._main import solve`. The first run also starts the runtime.
#include "veskolin/package.h"

#include "runtime/finder.h"
#include "runtime/ref.h"

namespace veskolin {

namespace {

// Positions in the package's constants chunk.
enum {
    c_doc, c_file, c_path, c_dirname, c_environ, c_get, c_environ_get_args, c_path_key,
    c_int_0, c_spec, c_origin, c_has_location, c_submodule_search_locations, c_cached,
    c_main, c_fromlist, c_level, c_solve, c_relative_path, c_code_name, c_unused,
    c_count
};

PyObject *constants[c_count];
bool chunk_loaded = false;
bool first_run_done = false;
PyObject *file_path;   // __file__ at every run, __spec__.origin, the code object's file name
PyObject *code;        // the package's code object, for its frames and traceback entries

int first_run() {
    if (rt::start(module_table) < 0)
        return -1;
    if (!chunk_loaded) {
        if (rt::load_constants(constants, c_count, "veskolin") < 0)
            return -1;
        chunk_loaded = true;
    }
    if (file_path == nullptr)
        file_path = rt::module_file_path(constants[c_relative_path]);
    if (file_path == nullptr)
        return -1;
    if (code == nullptr)
        code = rt::make_code(file_path, 1, 0x40, constants[c_code_name], nullptr, 0, 0, 0,
                             rt::body_refuse);
    if (code == nullptr)
        return -1;
    first_run_done = true;
    return 0;
}

// __name__ of the namespace, borrowed, or null. Found without making a key string: before
// the start-up has made the global names, that could fail under exhausted memory.
PyObject *namespace_name(PyObject *dict) {
    if (PyObject *key = rt::global(rt::g_name___name__))
        return PyDict_GetItem(dict, key);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "__name__") == 0)
            return value;
    return nullptr;
}

// A failed import leaves no package behind in sys.modules; the error that failed it stays.
// Also reached when the start-up failed before the global constants were there.
PyObject *leave_modules(PyObject *dict) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Held: the removal may run code that changes the namespace.
    rt::ref name = rt::ref::borrow(namespace_name(dict));
    if (name && PyObject_DelItem(PyImport_GetModuleDict(), name.get()) < 0)
        PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return nullptr;
}

// `attribute of attribute` of the os module, looked up afresh at every run.
PyObject *os_function(PyObject *name, PyObject *attribute) {
    PyObject *os = rt::os_module();
    PyObject *holder = os != nullptr ? PyObject_GetAttr(os, name) : nullptr;
    PyObject *function = holder != nullptr ? PyObject_GetAttr(holder, attribute) : nullptr;
    Py_XDECREF(holder);
    return function;
}

// The steps that run under the module frame; -1 takes the error exit.
int run_framed(PyObject *dict, rt::module_entry *entry) {
    // __path__: the package directory and the environment's extra directory.
    PyObject *dirname = os_function(constants[c_path], constants[c_dirname]);
    if (dirname == nullptr)
        return -1;
    PyObject *directory = PyObject_CallFunctionObjArgs(dirname, file_path, nullptr);
    Py_DECREF(dirname);
    if (directory == nullptr)
        return -1;
    PyObject *path = PyList_New(2);
    if (path == nullptr) {
        Py_DECREF(directory);
        return -1;
    }
    PyList_SET_ITEM(path, 0, directory);
    // The finder record's key: item 0 of the __path__ stored below, before any code can
    // run to change it.
    rt::ref key = rt::ref::borrow(directory);
    PyObject *get = os_function(constants[c_environ], constants[c_get]);
    PyObject *extra = get != nullptr ? PyObject_Call(get, constants[c_environ_get_args], nullptr)
                                     : nullptr;
    Py_XDECREF(get);
    if (extra == nullptr) {
        Py_DECREF(path);
        return -1;
    }
    PyList_SET_ITEM(path, 1, extra);
    if (rt::store_new(dict, constants[c_path_key], path) < 0)
        return -1;

    // The finder record for the package directory.
    rt::ref finder = rt::ref::steal(rt::make_finder(entry));
    if (!finder)
        return -1;
    // Held: storing into it may run code (the key's) that drops it from sys.
    rt::ref cache = rt::ref::borrow(rt::sys_attribute("path_importer_cache"));
    if (!cache)
        return -1;
    if (PyDict_SetItem(cache.get(), key.get(), finder.get()) < 0)
        return -1;

    // The spec completions.
    PyObject *spec_name = rt::global(rt::g_name___spec__);
    if (rt::set_global_attribute(dict, spec_name, constants[c_origin], file_path) < 0 ||
        rt::set_global_attribute(dict, spec_name, constants[c_has_location], Py_True) < 0)
        return -1;
    PyObject *current_path = rt::lookup_global(dict, constants[c_path_key]);
    if (current_path == nullptr ||
        rt::set_global_attribute(dict, spec_name, constants[c_submodule_search_locations],
                                 current_path) < 0)
        return -1;
    if (PyDict_SetItem(dict, constants[c_cached], Py_None) < 0)
        return -1;

    // from ._main import solve
    PyObject *imported = rt::import_call(constants[c_main], dict, Py_None, constants[c_fromlist],
                                         constants[c_level]);
    if (imported == nullptr)
        return -1;
    PyObject *solve = PyModule_Check(imported)
                          ? rt::import_from_module(imported, constants[c_solve])
                          : PyObject_GetAttr(imported, constants[c_solve]);
    Py_DECREF(imported);
    return rt::store_new(dict, constants[c_solve], solve);
}

}  // namespace

void forget_first_run() { first_run_done = false; }

PyObject *package_body(PyObject *module, rt::module_entry *entry) {
    PyObject *dict = PyModule_GetDict(module);
    if (!first_run_done && first_run() < 0)
        return leave_modules(dict);
    // Module creation always gives the namespace its name. Held: replacing the namespace's
    // values below may run code.
    rt::ref name = rt::ref::borrow(PyDict_GetItem(dict, rt::global(rt::g_name___name__)));
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_ImportError, "the veskolin module has no name");
        return leave_modules(dict);
    }
    if (entry == nullptr && (entry = rt::find_module_entry(name.get())) == nullptr &&
        PyErr_Occurred())
        return leave_modules(dict);

    if (PyDict_SetItem(dict, rt::global(rt::g_name___compiled__), rt::version_record) < 0 ||
        PyDict_SetItem(dict, rt::global(rt::g_name___package__), name.get()) < 0)
        return leave_modules(dict);
    if (rt::store_builtins_and_loader(dict) < 0)
        return leave_modules(dict);
    PyObject *spec = rt::spec_from_module(module);
    // A spec that refuses the flag would leave the error pending through the steps below.
    if (PyObject_SetAttr(spec, rt::global(rt::g_name__initializing), Py_True) < 0) {
        Py_DECREF(spec);
        return leave_modules(dict);
    }
    if (rt::store_new(dict, rt::global(rt::g_name___spec__), spec) < 0 ||
        PyDict_SetItem(dict, constants[c_doc], Py_None) < 0 ||
        PyDict_SetItem(dict, constants[c_file], file_path) < 0)
        return leave_modules(dict);

    PyFrameObject *frame = rt::make_module_frame(code, module);
    if (frame == nullptr)
        return leave_modules(dict);
    PyThreadState *tstate = rt_thread_state();
    rt::push_frame(tstate, frame);
    if (run_framed(dict, entry) < 0) {
        rt::leave_module_frame(tstate, frame, 1);
        return leave_modules(dict);
    }
    rt::pop_frame(tstate, frame);
    Py_DECREF(frame);
    return module;
}

}  // namespace veskolin
