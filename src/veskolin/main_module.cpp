// The body of the submodule veskolin._main: its namespace and spec, then a new `solve`.
#include "veskolin/package.h"

#include "runtime/ref.h"

namespace veskolin {

PyObject *solve_code;
PyObject *main_module;  // the latest submodule object; solve's frames use its namespace

namespace {

// Positions in the submodule's constants chunk.
enum {
    c_doc, c_file, c_spec, c_origin, c_has_location, c_cached, c_annotations, c_solve,
    c_relative_path, c_code_name, c_argnames, c_unused,
    c_count
};

PyObject *constants[c_count];
bool chunk_loaded = false;
bool first_run_done = false;
PyObject *file_path;
PyObject *code;

int first_run() {
    if (!chunk_loaded) {
        if (rt::load_constants(constants, c_count, "veskolin._main") < 0)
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
    solve_code = rt::make_code(file_path, 1, 0x43, constants[c_solve], constants[c_argnames], 2,
                               0, 0, rt::body_return_sum);
    if (solve_code == nullptr)
        return -1;
    first_run_done = true;
    return 0;
}

// __package__: the name up to its last dot; a name without one leaves it as it is.
int store_package(PyObject *dict, PyObject *name) {
    Py_ssize_t length = PyUnicode_GetLength(name);
    if (length < 0)
        return -1;
    Py_ssize_t dot = PyUnicode_Find(name, rt::global(rt::g_dot), 0, length, -1);
    if (dot < -1)
        return -1;
    if (dot == -1)
        return 0;
    return rt::store_new(dict, rt::global(rt::g_name___package__),
                         PyUnicode_Substring(name, 0, dot));
}

}  // namespace

PyObject *main_body(PyObject *module, rt::module_entry *) {
    Py_INCREF(module);
    Py_XSETREF(main_module, module);
    if (!first_run_done && first_run() < 0)
        return nullptr;
    PyObject *dict = PyModule_GetDict(module);
    // Held: replacing the namespace's values may run code.
    rt::ref name = rt::ref::borrow(PyDict_GetItem(dict, rt::global(rt::g_name___name__)));
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_ImportError, "the veskolin._main module has no name");
        return nullptr;
    }
    if (PyDict_SetItem(dict, rt::global(rt::g_name___compiled__), rt::version_record) < 0 ||
        store_package(dict, name.get()) < 0)
        return nullptr;
    if (rt::store_builtins_and_loader(dict) < 0)
        return nullptr;
    PyObject *spec = rt::spec_from_module(module);
    // A refused flag does not stop the body, but the run fails: the error is set aside so
    // that no code below runs with it pending, and restored at the end.
    PyObject *held_type = nullptr, *held_value = nullptr, *held_tb = nullptr;
    if (PyObject_SetAttr(spec, rt::global(rt::g_name__initializing), Py_True) < 0)
        PyErr_Fetch(&held_type, &held_value, &held_tb);
    if (rt::store_new(dict, rt::global(rt::g_name___spec__), spec) < 0 ||
        PyDict_SetItem(dict, constants[c_doc], Py_None) < 0 ||
        PyDict_SetItem(dict, constants[c_file], file_path) < 0)
        goto fail;

    {
        PyFrameObject *frame = rt::make_module_frame(code, module);
        if (frame == nullptr)
            goto fail;
        PyThreadState *tstate = rt_thread_state();
        rt::push_frame(tstate, frame);
        PyObject *spec_name = rt::global(rt::g_name___spec__);
        if (rt::set_global_attribute(dict, spec_name, constants[c_origin], file_path) < 0 ||
            rt::set_global_attribute(dict, spec_name, constants[c_has_location], Py_True) < 0) {
            rt::leave_module_frame(tstate, frame, 1);
            goto fail;
        }
        rt::pop_frame(tstate, frame);
        Py_DECREF(frame);
    }

    if (PyDict_SetItem(dict, constants[c_cached], Py_None) < 0 ||
        rt::store_new(dict, constants[c_solve],
                      rt::make_function(solve_body, constants[c_solve], nullptr, solve_code,
                                        PyDict_Copy(constants[c_annotations]), module)) < 0)
        goto fail;
    if (held_type != nullptr) {
        PyErr_Restore(held_type, held_value, held_tb);
        return nullptr;
    }
    return module;

fail:
    // The error of the failed step is the one reported.
    Py_XDECREF(held_type);
    Py_XDECREF(held_value);
    Py_XDECREF(held_tb);
    return nullptr;
}

}  // namespace veskolin
