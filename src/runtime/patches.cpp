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

// The runtime's generator and coroutine objects are the interpreter's own, so its versions
// of the state queries ask what inspect asks.
PyObject *object_state(PyObject *object, const char *running, const char *frame,
                       const char *prefix) {
    ref is_running = ref::steal(PyObject_GetAttrString(object, running));
    if (!is_running)
        return nullptr;
    int truth = PyObject_IsTrue(is_running.get());
    if (truth < 0)
        return nullptr;
    const char *state = "RUNNING";
    if (!truth) {
        ref f = ref::steal(PyObject_GetAttrString(object, frame));
        if (!f)
            return nullptr;
        if (f.get() == Py_None) {
            state = "CLOSED";
        } else {
            ref lasti = ref::steal(PyObject_GetAttrString(f.get(), "f_lasti"));
            if (!lasti)
                return nullptr;
            int created = PyObject_RichCompareBool(lasti.get(), global(g_int_minus_1), Py_EQ);
            if (created < 0)
                return nullptr;
            state = created ? "CREATED" : "SUSPENDED";
        }
    }
    return PyUnicode_FromFormat("%s_%s", prefix, state);
}

PyObject *getgeneratorstate(PyObject *, PyObject *generator) {
    return object_state(generator, "gi_running", "gi_frame", "GEN");
}

PyObject *getcoroutinestate(PyObject *, PyObject *coroutine) {
    return object_state(coroutine, "cr_running", "cr_frame", "CORO");
}

// types.coroutine: the runtime makes no generator functions of its own, so its version
// hands every function to the interpreter's, kept as `self`.
PyObject *coroutine(PyObject *original, PyObject *function) {
    return PyObject_CallFunctionObjArgs(original, function, nullptr);
}

PyMethodDef getgeneratorstate_def = {
    "getgeneratorstate", getgeneratorstate, METH_O,
    "getgeneratorstate($module, generator, /)\n--\n\nGet current state of a generator-iterator."};
PyMethodDef getcoroutinestate_def = {
    "getcoroutinestate", getcoroutinestate, METH_O,
    "getcoroutinestate($module, coroutine, /)\n--\n\nGet current state of a coroutine object."};
PyMethodDef coroutine_def = {
    "coroutine", coroutine, METH_O,
    "coroutine($module, func, /)\n--\n\nConvert regular generator function to a coroutine."};

int replace_function(PyObject *module, const char *name, PyMethodDef *def) {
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
    ref replacement = ref::steal(PyCFunction_NewEx(def, current.get(), nullptr));
    if (!replacement)
        return -1;
    return PyObject_SetAttrString(module, name, replacement.get());
}

// types._GeneratorWrapper decides by exact type whether it wraps a generator; a generator
// of the runtime's is known by its code's generator flag.
const char generator_wrapper_patch[] =
    "import types\n"
    "def _patch(wrapper):\n"
    "    original = wrapper.__init__\n"
    "    def __init__(self, gen):\n"
    "        original(self, gen)\n"
    "        code = getattr(gen, 'gi_code', None)\n"
    "        if code is not None and code.co_flags & 0x20:\n"
    "            self._GeneratorWrapper__isgen = True\n"
    "    __init__.__qualname__ = original.__qualname__\n"
    "    wrapper.__init__ = __init__\n"
    "_patch(types._GeneratorWrapper)\n";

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

int run_patch_module(const char *name, const char *source) {
    ref code = ref::steal(Py_CompileString(source, name, Py_file_input));
    if (!code)
        return -1;
    ref module = ref::steal(PyImport_ExecCodeModule(name, code.get()));
    int result = module ? 0 : -1;
    // Leaves no trace in sys.modules, whether it ran or not.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (PyDict_DelItemString(PyImport_GetModuleDict(), name) < 0)
        PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return result;
}

}  // namespace

void hook_type_comparison() {
    type_richcompare_before = PyType_Type.tp_richcompare;
    PyType_Type.tp_richcompare = type_richcompare;
}

int patch_inspect_and_types() {
    ref inspect = import_module_named("inspect");
    ref types = import_module_named("types");
    if (replace_function(inspect.get(), "getgeneratorstate", &getgeneratorstate_def) < 0 ||
        replace_function(inspect.get(), "getcoroutinestate", &getcoroutinestate_def) < 0 ||
        replace_function(types.get(), "coroutine", &coroutine_def) < 0)
        return -1;
    return run_patch_module("veskolin_types_patch", generator_wrapper_patch);
}

}  // namespace rt
