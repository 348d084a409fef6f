// The places in the module's code that the kernel patches.
#pragma once

#include "modules/dummy/finish/object.h"

namespace boot::host {

// Appends a `code_site` to `table`.
void add_site(object_section& table, const place& instruction);

// .return_sites, .call_sites and .static_call_sites.
void add_branch_sites(object& module);

// Names the no-operations in front of each function, and fails if they are not there.
void add_prefix_symbols(object& module);

}  // namespace boot::host
