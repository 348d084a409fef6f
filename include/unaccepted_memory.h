// The configuration table that tells which memory a confidential guest has not accepted yet.
#pragma once

#include "efi_tables.h"

namespace boot {

constexpr efi_guid EFI_UNACCEPTED_MEMORY_GUID = make_guid("d5d1de3c-105c-44f9-9ea9-bcef98120031");

constexpr u32 EFI_UNACCEPTED_MEMORY_VERSION = 1;

// The bitmap follows. Bit i is set while the unit at `phys_base` + i * `unit_size` is unaccepted.
struct [[gnu::packed]] efi_unaccepted_memory {
  u32 version;
  u32 unit_size;
  u64 phys_base;
  u64 size;  // of the bitmap, in bytes

  [[nodiscard]] u8* bitmap() { return reinterpret_cast<u8*>(this + 1); }

  // How many bytes of memory the bitmap describes.
  [[nodiscard]] u64 coverage() const { return size * 8 * unit_size; }
};
static_assert(sizeof(efi_unaccepted_memory) == 24);

}  // namespace boot
