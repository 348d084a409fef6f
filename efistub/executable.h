// Making memory executable under firmware that maps it as data.
#pragma once

#include "efistub/firmware/status.h"

namespace boot {

// Looks for the firmware's two ways of doing it.
void find_memory_protection_services();

// Also makes the pages read-only, where the firmware has the memory-attribute protocol.
efi_status efi_make_range_executable(u64 start, u64 size);

}  // namespace boot
