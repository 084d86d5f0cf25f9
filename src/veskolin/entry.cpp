// The module entry the interpreter calls when it loads the shared object.
#include "veskolin/package.h"

#include <cstring>

namespace {

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    nullptr,  // m_name: the full name, written before each creation
    nullptr,  // m_doc
    // 0, not -1: with -1 the interpreter serves an import in another interpreter from a copy
    // of the first namespace, without the entry, which could then not refuse it.
    0,        // m_size
    nullptr,  // m_methods
    nullptr,  // m_slots
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

// The full dotted name: the package context's when the interpreter gives one, else the
// name taken last. Copies live for the rest of the process.
const char *full_name = "veskolin";

// What the package kept of an ended interpreter is dropped, never released.
void forget_interpreter() {
    veskolin::main_module = nullptr;
    veskolin::forget_frame_cache();
    veskolin::forget_first_run();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_veskolin() {
    // Nothing is made nor changed for an interpreter that is refused.
    int served = rt::serve_interpreter();
    if (served < 0)
        return nullptr;
    if (served > 0)
        forget_interpreter();
    // Read before the module is created: creation may consume the context.
    if (const char *context = _Py_PackageContext) {
        std::size_t size = std::strlen(context) + 1;
        char *copy = static_cast<char *>(PyMem_RawMalloc(size));
        if (copy == nullptr)
            return PyErr_NoMemory();
        std::memcpy(copy, context, size);
        full_name = copy;
    }
    definition.m_name = full_name;
    PyObject *module = PyModule_Create2(&definition, 1013);
    if (module == nullptr)
        return nullptr;
    PyObject *key = PyUnicode_FromString(full_name);
    // The spec goes in first: another thread that finds the package in sys.modules waits
    // for the body only while its spec says it is initialising. Creation gave the
    // namespace its __spec__ key already, so the key order stays.
    PyObject *spec = key != nullptr ? rt::initializing_spec(key) : nullptr;
    int stored = spec != nullptr ? PyObject_SetAttrString(module, "__spec__", spec) : -1;
    Py_XDECREF(spec);
    // Before the body: its relative import finds the package here.
    if (stored == 0)
        stored = PyObject_SetItem(PyImport_GetModuleDict(), key, module);
    Py_XDECREF(key);
    if (stored < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    PyObject *result = veskolin::package_body(module, nullptr);
    // The body returns the module without a reference of its own: on failure the
    // creation reference is still ours.
    if (result == nullptr)
        Py_DECREF(module);
    return result;
}
