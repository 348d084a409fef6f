// The seam to UEFI firmware. The image links these to real calls, host tests to a fake firmware.
#pragma once

#include "types.h"

namespace boot::arch {

// A function ignores the arguments beyond its own.
u64 call_firmware64(u64 function, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5);

// Leaves long mode for the duration of the call, and returns with interrupts off.
extern "C" u32 call_firmware32(u32 function, u32 w1, u32 w2, u32 w3, u32 w4, u32 w5, u32 w6, u32 w7, u32 w8);

// The way out of the stub: a jump, with RSI = `params`.
[[noreturn]] void enter_kernel(u64 entry, u64 params);

}  // namespace boot::arch
