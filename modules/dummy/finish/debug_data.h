// The sections that are distilled from the compiler's debug data.
#pragma once

#include "modules/dummy/finish/object.h"

namespace boot::host {

// .orc_unwind, .orc_unwind_ip and .BTF. `file` is the one that `module` was read from.
void add_unwind_rows_and_types(object& module, const path& file);

}  // namespace boot::host
