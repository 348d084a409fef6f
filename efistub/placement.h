// Choosing the kernel's addresses on the UEFI roads, and unpacking it there.
#pragma once

#include "bootparam.h"
#include "efistub/firmware/status.h"

namespace boot {

// `entry` receives the kernel's physical entry address.
efi_status place_and_unpack_kernel(boot_params& bp, u64& entry);

}  // namespace boot
