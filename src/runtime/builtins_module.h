// Start-up of the builtins handling: keeps the module and retypes it.
#pragma once

#include "runtime/runtime.h"

namespace rt {

int adopt_builtins();

}  // namespace rt
