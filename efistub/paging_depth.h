// Entering the kernel with the paging depth that it should have, whatever the firmware ran with.
#pragma once

#include "efistub/firmware/status.h"

namespace boot {

// Sets the trampoline up while memory can still be allocated, if a switch is possible at all.
efi_status efi_setup_5level_paging();

// Switches if need be. Only after the exit from the boot services: it replaces the firmware's GDT.
void efi_toggle_paging_depth();

}  // namespace boot
