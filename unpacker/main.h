// The unpacker's main routine, for the roads through the 64-bit entry.
#pragma once

#include "bootparam.h"

namespace boot {

// Unpacks the kernel, at `output` unless a random address is chosen, and returns its physical entry address.
// Every failure halts.
extern "C" u64 prepare_kernel_image(boot_params* bp, u64 output);

}  // namespace boot
