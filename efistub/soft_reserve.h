// Whether memory that the firmware marks as specific-purpose is kept from the kernel.
#pragma once

#include "efi_tables.h"

namespace boot {

// Written by the stub's option parser only, so on the other roads the memory is always kept back.
extern bool stub_opt_nosoftreserve;

bool __efi_soft_reserve_enabled();

inline bool is_soft_reserved(const efi_memory_descriptor& memory) {
  return (memory.attribute & EFI_MEMORY_SP) != 0 && __efi_soft_reserve_enabled();
}

}  // namespace boot
