// The module finder: a meta-path finder and loader over the module table.
#pragma once

#include "runtime/runtime.h"

namespace rt {

extern PyTypeObject finder_type;

// Places the table's names under the enclosing package of the interpreter's package
// context, readies the finder and inserts its type at index 2 of sys.meta_path.
int register_module_table(module_entry *table);

// The table entry of a full name, or null.
module_entry *find_module_entry(const char *name);

// A new finder instance bound to one entry.
PyObject *make_finder(module_entry *entry);

}  // namespace rt
