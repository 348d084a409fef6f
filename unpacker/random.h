// Random numbers for the load addresses, from whatever the machine offers.
#pragma once

#include "types.h"

namespace boot {

// Hashes the block at `active_boot_params`, so that must be set. `purpose` only names the caller's use.
u64 kaslr_get_random_long(const char* purpose);

}  // namespace boot
