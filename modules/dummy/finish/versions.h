// The table that ties a module to one build of the kernel.
#pragma once

#include "modules/dummy/finish/object.h"

namespace boot::host {

// __versions. `imports` has one name on each line, in the table's order, and must list exactly what the
// module leaves undefined. `exports` has a hexadecimal CRC and a name on each line. '#' starts a line of
// comment.
void add_versions(object& module, const path& imports, const path& exports);

}  // namespace boot::host
