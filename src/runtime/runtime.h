// The runtime layer's interface to the package: start-up, constants, code objects, frames,
// tracebacks, function objects and the helpers the module bodies call.
// Everything returns null (or -1) with the error indicator set on failure.
#pragma once

#include "runtime/compat.h"
#include "runtime/module_table.h"

namespace rt {

// ---- start-up ---------------------------------------------------------------------------
// At the package body's first run: interpreter adjustments, global constants, types,
// module table registration and the finder in sys.meta_path; once per process, but for the
// steps that belong to an interpreter, which run again in a main interpreter made anew.
int start(module_entry *table);
// Before anything else of an import: -1 with ImportError in a subinterpreter. 1 when the
// main interpreter is not the one served so far (the first, or one initialised anew in the
// same process): the runtime has let go of what it kept of an earlier one, the next start()
// runs the steps that belong to an interpreter again, and the package must let go of what
// it kept. 0 for the interpreter served so far.
int serve_interpreter();
// What serve_interpreter() lets go of for a new interpreter: the kept builtins (with the
// cached __import__), and the kept `os` and `importlib._bootstrap` modules. Released
// never: they belong to an ended interpreter.
void forget_builtins();
void forget_kept_modules();

// ---- constants --------------------------------------------------------------------------
// Fills `table` (of `size` entries) from the named chunk of the constants blob, for good.
int load_constants(PyObject **table, Py_ssize_t size, const char *chunk);

enum global_constant {
    g_empty_tuple, g_empty_dict, g_int_0, g_int_1, g_int_minus_1,
    g_float_0, g_float_minus_0, g_float_1, g_float_minus_1,
    g_empty_str, g_empty_bytes, g_dot,
    g_name___compiled__, g_name___name__, g_name___package__, g_name___builtins__,
    g_name___loader__, g_name___spec__, g_name__initializing, g_name___class_getitem__,
    g_name___import__, g_name___file__,
    g_count
};
extern PyObject *global_constants[g_count];
inline PyObject *global(global_constant index) { return global_constants[index]; }

// The record stored as __compiled__.
extern PyObject *version_record;

// ---- interpreter objects kept by the start-up ---------------------------------------------
extern PyObject *builtins_module;
extern PyObject *builtins_dict;

// ---- module file path -------------------------------------------------------------------
// New string: the shared object's directory, "/", `relative`.
PyObject *module_file_path(PyObject *relative);

// ---- code objects -----------------------------------------------------------------------
// What a code object's instructions do when the interpreter is handed the code object
// itself (the runtime's own frames never run them).
enum code_body {
    body_refuse,      // raise RuntimeError: a module body cannot be run again that way
    body_return_sum,  // `return <arg 0> + <arg 1>`, on the line after the first
};

// A code object for tracebacks and introspection, with a short body of that kind.
PyObject *make_code(PyObject *filename, int firstlineno, int flags, PyObject *name,
                    PyObject *argnames, int argcount, int kwonlycount, int posonlycount,
                    code_body body);

// ---- frames -----------------------------------------------------------------------------
extern PyTypeObject frame_type;

// A frame of the runtime's type, with storage for the code object's co_nlocals locals.
// Module frames pass the namespace as `locals`; function frames pass null. `cache` is the
// slot that will hold the frame for reuse, if any: the frame empties that slot itself when
// Python code stores state into it (see leave_cache).
PyFrameObject *make_frame(PyCodeObject *code, PyObject *globals, PyObject *locals,
                          PyFrameObject **cache);
// A module body's frame: its namespace as globals and locals.
PyFrameObject *make_module_frame(PyObject *code, PyObject *module);

// Makes `frame` the thread's current frame (the back link borrows the previous one).
inline void push_frame(PyThreadState *tstate, PyFrameObject *frame) {
    frame->f_back = tstate->frame;
    tstate->frame = frame;
    Py_INCREF(frame);
#if RT_FRAME_HAS_STATE
    frame->f_state = FRAME_EXECUTING;
#else
    frame->f_executing = 1;
#endif
}

inline void pop_frame(PyThreadState *tstate, PyFrameObject *frame) {
    tstate->frame = frame->f_back;
    frame->f_back = nullptr;
#if RT_FRAME_HAS_STATE
    frame->f_state = FRAME_SUSPENDED;
#else
    frame->f_executing = 0;
#endif
    Py_DECREF(frame);
}

// Takes the frame out of the cache slot it was made for, if that slot holds it, releasing
// the slot's reference (the caller must hold another).
void leave_cache(PyFrameObject *frame);

// Stores the values (one per local, in the order of the code object's argument names) into
// the frame's locals storage; its f_locals then maps those names to them.
void attach_locals(PyFrameObject *frame, PyObject *const *values);

// The error exit of a module body under its frame: the pending error gains an entry for
// (frame, line) and the frame is popped and released; the error stays set.
void leave_module_frame(PyThreadState *tstate, PyFrameObject *frame, int line);

// ---- tracebacks -------------------------------------------------------------------------
// New traceback entry for (frame, line), no next entry.
PyObject *make_traceback(PyFrameObject *frame, int line);
// Puts an entry for (frame, line) in front of `*tb` unless its newest entry is that frame's.
// `*tb` is an owned reference, replaced in place; on exhausted memory it stays as it was.
void add_traceback(PyObject **tb, PyFrameObject *frame, int line);

// ---- function objects -------------------------------------------------------------------
// The body a function object runs: the two bound arguments, owned by the body.
typedef PyObject *(*function_body)(PyObject *function, PyObject **args, PyThreadState *tstate);

extern PyTypeObject function_type;
extern PyTypeObject method_type;
// Once, at start-up (safe to repeat after a failure).
int ready_function_type();
int ready_method_type();
// Once, at start-up: how calls read the interpreter's recursion limit.
int ready_recursion_check();

// New function object. `annotations` is taken over; `module` is kept alive by the function.
PyObject *make_function(function_body body, PyObject *name, PyObject *qualname,
                        PyObject *code, PyObject *annotations, PyObject *module);

// ---- attribute, call and import helpers -------------------------------------------------
// Stores a new reference into a namespace, which takes it over (also on failure).
int store_new(PyObject *dict, PyObject *key, PyObject *value);
// `__builtins__` (only when absent) and `__loader__` of a module body's namespace.
int store_builtins_and_loader(PyObject *dict);
// Assigns `value` to an attribute of the namespace's (or the builtins') `name`.
int set_global_attribute(PyObject *dict, PyObject *name, PyObject *attribute, PyObject *value);
// Borrowed value of a builtin, or NameError.
PyObject *lookup_builtin(PyObject *name);
// Namespace entry (borrowed), else the builtin of that name, else NameError.
PyObject *lookup_global(PyObject *dict, PyObject *name);
// The builtins' __import__ applied to (name, globals, locals, fromlist, level).
PyObject *import_call(PyObject *name, PyObject *globals, PyObject *locals, PyObject *fromlist,
                      PyObject *level);
// `from module import name`: the attribute, else the submodule from sys.modules.
PyObject *import_from_module(PyObject *module, PyObject *name);
// sys.<name> (borrowed), or null with the error set: RuntimeError "lost sys.<name>" when
// sys has no such attribute, the memory error when the lookup could not be made.
PyObject *sys_attribute(const char *name);
// The `os` and `importlib._bootstrap` modules (borrowed), imported at first use.
PyObject *os_module();
PyObject *bootstrap_module();
// New spec for a module about to enter sys.modules: the one _spec_from_module makes of a
// new module whose __loader__ is the finder type, with _initializing already true, so
// that other threads importing the name wait for the body instead of taking it half made.
PyObject *initializing_spec(PyObject *name);
// importlib._bootstrap._spec_from_module(module), ending the process when it fails.
PyObject *spec_from_module(PyObject *module);

}  // namespace rt
