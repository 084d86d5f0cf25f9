// Attribute, import and path helpers of the module bodies.
#include "runtime/fatal.h"
#include "runtime/finder.h"
#include "runtime/ref.h"
#include "runtime/runtime.h"

#include <cstring>
#include <dlfcn.h>
#include <libgen.h>

namespace rt {

namespace {

PyObject *os;
PyObject *bootstrap;
PyObject *shared_object_dir;  // found once

PyObject *kept_module(PyObject **slot, const char *name) {
    if (*slot == nullptr)
        *slot = PyImport_ImportModule(name);
    return *slot;
}

PyObject *find_shared_object_dir() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&find_shared_object_dir), &info) == 0 ||
        info.dli_fname == nullptr) {
        PyErr_SetString(PyExc_ImportError, "cannot locate the veskolin shared object");
        return nullptr;
    }
    // dirname may change its argument: give it a copy.
    std::size_t size = std::strlen(info.dli_fname) + 1;
    char *copy = static_cast<char *>(PyMem_RawMalloc(size));
    if (copy == nullptr)
        return PyErr_NoMemory();
    std::memcpy(copy, info.dli_fname, size);
    PyObject *dir = PyUnicode_DecodeFSDefault(dirname(copy));
    PyMem_RawFree(copy);
    return dir;
}

}  // namespace

PyObject *sys_attribute(const char *name) {
    PyObject *value = PySys_GetObject(name);
    if (value != nullptr || PyErr_Occurred())
        return value;
    // The query reports nothing when it cannot make its own key string. Making one here
    // reports that; once it succeeds, the query can make its own.
    PyObject *key = PyUnicode_FromString(name);
    if (key == nullptr)
        return nullptr;
    Py_DECREF(key);
    value = PySys_GetObject(name);
    if (value == nullptr && !PyErr_Occurred())
        PyErr_Format(PyExc_RuntimeError, "lost sys.%s", name);
    return value;
}

void forget_kept_modules() {
    os = nullptr;
    bootstrap = nullptr;
}

PyObject *os_module() { return kept_module(&os, "os"); }

PyObject *bootstrap_module() {
    if (bootstrap != nullptr)
        return bootstrap;
    // The interpreter's own import rather than the builtins' __import__: the module entry
    // needs this module before the start-up, whose first import call is the one that
    // reports a missing __import__. A from-list makes it return the submodule itself.
    ref fromlist = ref::steal(Py_BuildValue("(s)", "ModuleSpec"));
    if (fromlist)
        bootstrap = PyImport_ImportModuleLevel("importlib._bootstrap", nullptr, nullptr,
                                               fromlist.get(), 0);
    return bootstrap;
}

PyObject *initializing_spec(PyObject *name) {
    // The finder type is the loader; it may be stored before the start-up registers it.
    if (PyType_Ready(&finder_type) < 0)
        return nullptr;
    PyObject *bootstrap = bootstrap_module();
    ref spec_type = ref::steal(
        bootstrap != nullptr ? PyObject_GetAttrString(bootstrap, "ModuleSpec") : nullptr);
    ref spec = ref::steal(spec_type ? PyObject_CallFunctionObjArgs(
                                          spec_type.get(), name,
                                          reinterpret_cast<PyObject *>(&finder_type), nullptr)
                                    : nullptr);
    if (!spec || PyObject_SetAttrString(spec.get(), "_initializing", Py_True) < 0)
        return nullptr;
    return spec.release();
}

PyObject *spec_from_module(PyObject *module) {
    PyObject *bootstrap = bootstrap_module();
    PyObject *function =
        bootstrap != nullptr ? PyObject_GetAttrString(bootstrap, "_spec_from_module") : nullptr;
    PyObject *spec =
        function != nullptr ? PyObject_CallFunctionObjArgs(function, module, nullptr) : nullptr;
    Py_XDECREF(function);
    if (spec == nullptr)
        fatal_print_and_abort();
    return spec;
}

PyObject *module_file_path(PyObject *relative) {
    if (shared_object_dir == nullptr && (shared_object_dir = find_shared_object_dir()) == nullptr)
        return nullptr;
    return PyUnicode_FromFormat("%U/%U", shared_object_dir, relative);
}

int store_new(PyObject *dict, PyObject *key, PyObject *value) {
    if (value == nullptr)
        return -1;
    int result = PyDict_SetItem(dict, key, value);
    Py_DECREF(value);
    return result;
}

int store_builtins_and_loader(PyObject *dict) {
    int has_builtins = PyDict_Contains(dict, global(g_name___builtins__));
    if (has_builtins < 0 ||
        (!has_builtins && PyDict_SetItem(dict, global(g_name___builtins__), builtins_dict) < 0))
        return -1;
    return PyDict_SetItem(dict, global(g_name___loader__),
                          reinterpret_cast<PyObject *>(&finder_type));
}

int set_global_attribute(PyObject *dict, PyObject *name, PyObject *attribute, PyObject *value) {
    PyObject *target = lookup_global(dict, name);
    if (target == nullptr)
        return -1;
    // Both are borrowed, and the assignment may run code that drops them elsewhere.
    Py_INCREF(target);
    Py_INCREF(value);
    int result = PyObject_SetAttr(target, attribute, value);
    Py_DECREF(value);
    Py_DECREF(target);
    return result;
}

PyObject *import_from_module(PyObject *module, PyObject *name) {
    PyObject *value = PyObject_GetAttr(module, name);
    if (value != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError))
        return value;
    PyErr_Clear();
    // A submodule that the import put into sys.modules without binding it.
    PyObject *package = PyObject_GetAttr(module, global(g_name___name__));
    if (package == nullptr || !PyUnicode_Check(package)) {
        Py_XDECREF(package);
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %R", name);
        return nullptr;
    }
    PyObject *full = PyUnicode_FromFormat("%U.%U", package, name);
    if (full == nullptr) {
        Py_DECREF(package);
        return nullptr;
    }
    value = PyDict_GetItemWithError(PyImport_GetModuleDict(), full);
    Py_DECREF(full);
    if (value != nullptr || PyErr_Occurred()) {
        Py_DECREF(package);
        return Py_XNewRef(value);
    }
    PyObject *file = PyObject_GetAttr(module, global(g_name___file__));
    if (file == nullptr)
        PyErr_Clear();
    PyObject *message;
    if (file != nullptr)
        message = PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, package, file);
    else
        message = PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name,
                                       package);
    if (message != nullptr) {
        PyErr_SetImportError(message, package, file);
        Py_DECREF(message);
    }
    Py_XDECREF(file);
    Py_DECREF(package);
    return nullptr;
}

}  // namespace rt
