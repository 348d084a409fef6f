// What kind of SEV guest this is. Everything here stays 0 on any other machine.
#pragma once

#include "types.h"

namespace boot {

// The encryption bit of a page-table entry.
extern "C" u64 sme_me_mask;

}  // namespace boot
