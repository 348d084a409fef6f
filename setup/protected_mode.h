// Leaving real mode for good.
#pragma once

#include "types.h"

namespace boot::setup {

// Quietens the machine, opens the A20 gate and jumps to `code32_start` with the block that we have built.
[[noreturn]] void protected_mode_enter();

// The switch itself. Both addresses are linear.
extern "C" [[noreturn]] void protected_mode_jump(u32 entry, u32 block);

}  // namespace boot::setup
