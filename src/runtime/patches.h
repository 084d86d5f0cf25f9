// Start-up adjustments of the interpreter's `type` comparison and of inspect and types.
#pragma once

#include "runtime/runtime.h"

namespace rt {

void hook_type_comparison();
int patch_inspect_and_types();

}  // namespace rt
