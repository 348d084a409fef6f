// The device properties of Apple firmware, which the kernel cannot ask for once the boot services are gone.
#pragma once

#include "bootparam.h"

namespace boot {

// Adds them as a `setup_data` node. Does nothing on other firmware.
void capture_apple_properties(boot_params& bp);

}  // namespace boot
