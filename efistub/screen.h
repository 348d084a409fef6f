// Describing the firmware's framebuffer to the kernel.
#pragma once

#include "bootparam.h"

namespace boot {

// From the graphics output protocol, or else from its predecessor UGA. With neither, `screen_info` is all
// zero.
void setup_screen_info(boot_params& bp);

}  // namespace boot
