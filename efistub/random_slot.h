// Allocating pages at a random place.
#pragma once

#include "efi_tables.h"
#include "efistub/firmware/status.h"

namespace boot {

// Takes one of all the aligned places in [lowest, highest] where `size` bytes are free, in mirrored memory if
// there is any. `random` 0 means the first of them in the memory map's order.
efi_status efi_alloc_random_slot(u64 size, u64 align, u64& address, u32 random, efi_memory_type type,
                                 u64 lowest, u64 highest);

}  // namespace boot
