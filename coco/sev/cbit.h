// The proof that the encryption bit is where the hypervisor said it is.
#pragma once

#include "types.h"

namespace boot {

// Returns `new_cr3` if those tables map the image encrypted, and otherwise never.
u64 verify_sev_cbit(u64 new_cr3);

}  // namespace boot
