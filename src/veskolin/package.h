// The package's own parts: its module table, the two module bodies and the body of solve.
#pragma once

#include "runtime/runtime.h"

namespace veskolin {

extern rt::module_entry module_table[];

PyObject *package_body(PyObject *module, rt::module_entry *entry);
PyObject *main_body(PyObject *module, rt::module_entry *entry);

// The body of solve and what the submodule body records for it.
PyObject *solve_body(PyObject *function, PyObject **args, PyThreadState *tstate);
extern PyObject *solve_code;
extern PyObject *main_module;

// For a main interpreter initialised anew: the package's first run starts the runtime again,
// and the frame cache lets go of its frame (which belongs to the ended interpreter).
void forget_first_run();
void forget_frame_cache();

}  // namespace veskolin
