// Process-wide adjustments of the interpreter: `==` and `!=` of `type` see the runtime's
// function and method types as the interpreter's own; inspect and types learn the
// runtime's generator and coroutine objects.
#include "runtime/patches.h"

#include "runtime/fatal.h"
#include "runtime/ref.h"

namespace rt {

namespace {

richcmpfunc type_richcompare_before;

PyObject *as_interpreter_type(PyObject *type) {
    if (type == reinterpret_cast<PyObject *>(&function_type))
        return reinterpret_cast<PyObject *>(&PyFunction_Type);
    if (type == reinterpret_cast<PyObject *>(&method_type))
        return reinterpret_cast<PyObject *>(&PyMethod_Type);
    return type;
}

PyObject *type_richcompare(PyObject *a, PyObject *b, int op) {
    if (op == Py_EQ || op == Py_NE) {
        a = as_interpreter_type(a);
        b = as_interpreter_type(b);
    }
    return type_richcompare_before(a, b, op);
}

// A dict of the original's is copied, so that the two functions do not share state; anything
// else is taken as it is (3.10 may still hold the annotations as a tuple).
PyObject *own_copy(PyObject *value) {
    if (value != nullptr && PyDict_Check(value))
        return PyDict_Copy(value);
    Py_XINCREF(value);
    return value;
}

// The runtime makes no generator or coroutine objects of its own: its versions of the state
// queries and of types.coroutine are the originals' code, run as functions of the runtime's.
PyObject *copy_function(PyObject *original) {
    PyFunctionObject *from = reinterpret_cast<PyFunctionObject *>(original);
    ref copy = ref::steal(
        PyFunction_NewWithQualName(from->func_code, from->func_globals, from->func_qualname));
    if (!copy)
        return nullptr;
    PyFunctionObject *to = reinterpret_cast<PyFunctionObject *>(copy.get());
    PyObject *kwdefaults = own_copy(from->func_kwdefaults);
    PyObject *annotations = own_copy(from->func_annotations);
    PyObject *dict = own_copy(from->func_dict);
    Py_XSETREF(to->func_kwdefaults, kwdefaults);
    Py_XSETREF(to->func_annotations, annotations);
    Py_XSETREF(to->func_dict, dict);
    if ((from->func_kwdefaults && !kwdefaults) || (from->func_annotations && !annotations) ||
        (from->func_dict && !dict))
        return nullptr;
    Py_XSETREF(to->func_name, Py_XNewRef(from->func_name));
    Py_XSETREF(to->func_doc, Py_XNewRef(from->func_doc));
    Py_XSETREF(to->func_module, Py_XNewRef(from->func_module));
    Py_XSETREF(to->func_defaults, Py_XNewRef(from->func_defaults));
    Py_XSETREF(to->func_closure, Py_XNewRef(from->func_closure));
    return copy.release();
}

int replace_function(PyObject *module, const char *name) {
    ref current = ref::steal(PyObject_GetAttrString(module, name));
    if (!current) {
        // Not there is not a plain function either.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    if (!PyFunction_Check(current.get()))
        return 0;
    ref replacement = ref::steal(copy_function(current.get()));
    if (!replacement)
        return -1;
    return PyObject_SetAttrString(module, name, replacement.get());
}

// types._GeneratorWrapper decides by exact type whether it wraps a generator; a generator of
// the runtime's would be known by its code's generator flag. Its __init__ becomes the
// original's followed by that test, with the original kept here for the process.
PyObject *generator_wrapper_init;

// Argument `index` of a call, given by position or by name; borrowed, null when absent.
PyObject *call_argument(PyObject *args, PyObject *kwargs, Py_ssize_t index, const char *name) {
    if (PyTuple_GET_SIZE(args) > index)
        return PyTuple_GET_ITEM(args, index);
    return kwargs != nullptr ? PyDict_GetItemString(kwargs, name) : nullptr;
}

// Sets the flag when `gen.gi_code.co_flags & 0x20`, with gi_code looked up as
// getattr(gen, 'gi_code', None) does.
int mark_generator(PyObject *self, PyObject *gen) {
    ref code = ref::steal(PyObject_GetAttrString(gen, "gi_code"));
    if (!code) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    if (code.get() == Py_None)
        return 0;
    ref flags = ref::steal(PyObject_GetAttrString(code.get(), "co_flags"));
    if (!flags)
        return -1;
    ref generator_flag = ref::steal(PyLong_FromLong(0x20));
    if (!generator_flag)
        return -1;
    ref masked = ref::steal(PyNumber_And(flags.get(), generator_flag.get()));
    if (!masked)
        return -1;
    int truth = PyObject_IsTrue(masked.get());
    if (truth <= 0)
        return truth;
    return PyObject_SetAttrString(self, "_GeneratorWrapper__isgen", Py_True);
}

PyObject *generator_wrapper_init_call(PyObject *, PyObject *args, PyObject *kwargs) {
    // Holds the arguments: the original's code may drop the caller's other references.
    ref keep_args = ref::borrow(args), keep_kwargs = ref::borrow(kwargs);
    ref result = ref::steal(PyObject_Call(generator_wrapper_init, args, kwargs));
    if (!result)
        return nullptr;
    // The original accepted the call, so both arguments are there.
    ref self = ref::borrow(call_argument(args, kwargs, 0, "self"));
    ref gen = ref::borrow(call_argument(args, kwargs, 1, "gen"));
    if (!self || !gen)
        return result.release();
    if (mark_generator(self.get(), gen.get()) < 0)
        return nullptr;
    return result.release();
}

PyMethodDef generator_wrapper_init_def = {
    "__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                    generator_wrapper_init_call)),
    // The original's signature, and no text of its own, as the original.
    METH_VARARGS | METH_KEYWORDS, "__init__(self, gen)\n--\n\n"};

// Bound to the class, so that the new __init__ reads as the class's (`__qualname__`); as an
// instance method it binds to each instance as the original did.
int patch_generator_wrapper(PyObject *types) {
    ref wrapper = ref::steal(PyObject_GetAttrString(types, "_GeneratorWrapper"));
    if (!wrapper)
        return -1;
    ref original = ref::steal(PyObject_GetAttrString(wrapper.get(), "__init__"));
    if (!original)
        return -1;
    ref module = ref::steal(PyObject_GetAttrString(wrapper.get(), "__module__"));
    if (!module)
        return -1;
    ref function = ref::steal(
        PyCFunction_NewEx(&generator_wrapper_init_def, wrapper.get(), module.get()));
    if (!function)
        return -1;
    ref method = ref::steal(PyInstanceMethod_New(function.get()));
    if (!method)
        return -1;
    // Stored first: nothing may call the new __init__ before its original is known. A failed
    // start-up that resumes here finds the original in place again.
    Py_XSETREF(generator_wrapper_init, original.release());
    return PyObject_SetAttrString(wrapper.get(), "__init__", method.get());
}

// Through the import call, as the package's own imports go; failing ends the process.
ref import_module_named(const char *name) {
    ref text = ref::steal(PyUnicode_InternFromString(name));
    ref module;
    if (text)
        module = ref::steal(import_call(text.get(), nullptr, nullptr, global(g_empty_tuple),
                                        global(g_int_0)));
    if (!module)
        fatal_print_and_exit();
    return module;
}

}  // namespace

void hook_type_comparison() {
    type_richcompare_before = PyType_Type.tp_richcompare;
    PyType_Type.tp_richcompare = type_richcompare;
}

int patch_inspect_and_types() {
    ref inspect = import_module_named("inspect");
    ref types = import_module_named("types");
    if (replace_function(inspect.get(), "getgeneratorstate") < 0 ||
        replace_function(inspect.get(), "getcoroutinestate") < 0 ||
        replace_function(types.get(), "coroutine") < 0)
        return -1;
    // Last: its change is the one a resumed start-up must not make twice.
    return patch_generator_wrapper(types.get());
}

}  // namespace rt
