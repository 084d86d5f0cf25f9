// The modules this shared object holds.
#include "veskolin/package.h"

namespace veskolin {

rt::module_entry module_table[] = {
    {"veskolin", package_body, 0, 0, rt::module_flag_package | rt::module_flag_unvisited},
    {"veskolin._main", main_body, 0, 0, rt::module_flag_unvisited},
    {nullptr, nullptr, 0, 0, 0},
};

}  // namespace veskolin
