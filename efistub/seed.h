// The seed for the kernel's random generator.
#pragma once

#include "efistub/firmware/status.h"

namespace boot {

// Installs one table with bytes from the firmware's generator, the variable "RandomSeed" and the table of an
// earlier boot stage. Without new bytes that earlier table stays.
efi_status efi_install_boot_seed();

}  // namespace boot
