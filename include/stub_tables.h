// The configuration tables that the UEFI stub leaves for the kernel.
#pragma once

#include "efi_tables.h"

namespace boot {

constexpr efi_guid QUELT_EFI_STUB_MEMORY_MAP_GUID = make_guid("800f683f-d08b-423a-a293-965c3c6fe2b4");
constexpr efi_guid QUELT_EFI_INITRD_MEDIA_GUID = make_guid("5568e427-68fc-4f3d-ac74-ca555231cc68");
constexpr efi_guid QUELT_EFI_SEED_TABLE_GUID = make_guid("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b");
constexpr efi_guid QUELT_EFI_TPM_LOG_TABLE_GUID = make_guid("b7799cb0-eca2-4943-9667-1fae07b747fa");

// The memory map as the firmware wrote it. There is room for `capacity` bytes of descriptors behind this.
struct memmap_snapshot {
  u64 map_size;
  u64 descriptor_size;
  u32 descriptor_version;
  u32 padding;
  u64 map_key;
  u64 capacity;

  [[nodiscard]] u64 descriptors() const { return address_of(this + 1); }
};
static_assert(sizeof(memmap_snapshot) == 40);

struct quelt_efi_initrd {
  u64 base;
  u64 size;
};
static_assert(sizeof(quelt_efi_initrd) == 16);

struct quelt_efi_random_seed {
  u32 size;

  u8* bits() { return reinterpret_cast<u8*>(this + 1); }
};
static_assert(sizeof(quelt_efi_random_seed) == 4);

// The log starts directly behind `version`, in what would be this record's padding.
struct quelt_efi_tpm_eventlog {
  u32 size;
  u32 final_events_preboot_size;
  u8 version;

  u8* log() { return reinterpret_cast<u8*>(this) + offsetof(quelt_efi_tpm_eventlog, version) + 1; }
};
static_assert(sizeof(quelt_efi_tpm_eventlog) == 12);

}  // namespace boot
