// The table of modules held in the shared object, which the module finder serves.
#pragma once

#include "runtime/compat.h"
#include <cstdint>

namespace rt {

struct module_entry;

// Runs a module's body: returns the module (no reference added), or null with the error set.
typedef PyObject *(*module_body)(PyObject *module, module_entry *entry);

enum : std::uint32_t {
    module_flag_package = 0x02,
    module_flag_unvisited = 0x10,  // cleared by every walk of the table
};

struct module_entry {
    const char *name;  // full dotted name; placed under an enclosing package at registration
    module_body body;
    std::uint32_t bytecode_index;
    std::uint32_t bytecode_size;
    std::uint32_t flags;
};

}  // namespace rt
