// Finding the firmware's tables and memory map through `efi_info`, without calling the firmware.
#pragma once

#include "bootparam.h"
#include "efi_tables.h"
#include "x86.h"

namespace boot {

enum class efi_kind { efi64, efi32, none };

efi_kind efi_loader_kind(const boot_params& bp);
u64 efi_system_table_address(const boot_params& bp);

// Returns 0, or -ERR_INVALID when the block describes no system table.
[[nodiscard]] int efi_config_table_locate(const boot_params& bp, u64& address, u32& count);

// The table that the first entry with this GUID points at, or 0.
u64 efi_config_table_find(const boot_params& bp, u64 address, u32 count, const efi_guid& guid);
u64 efi_config_table_find(efi_kind kind, u64 address, u32 count, const efi_guid& guid);

// For `for (efi_memory_descriptor& descriptor : efi_memory_map(...))`.
class efi_memory_map {
 public:
  struct iterator {
    u64 address;
    u64 stride;

    efi_memory_descriptor& operator*() const { return *pointer_to<efi_memory_descriptor>(address); }
    void operator++() { address += stride; }
    bool operator==(const iterator&) const = default;
  };

  efi_memory_map(u64 address, u64 map_size, u64 descriptor_size)
      : first_{address, descriptor_size}, count_(descriptor_size != 0 ? map_size / descriptor_size : 0) {}
  explicit efi_memory_map(const efi_info& info)
      : efi_memory_map(join64(info.efi_memmap_hi, info.efi_memmap), info.efi_memmap_size,
                       info.efi_memdesc_size) {}

  [[nodiscard]] u64 count() const { return count_; }
  [[nodiscard]] iterator begin() const { return first_; }
  [[nodiscard]] iterator end() const { return {first_.address + count_ * first_.stride, first_.stride}; }

 private:
  iterator first_;
  u64 count_;
};

inline memory_range range_of(const efi_memory_descriptor& descriptor) {
  return {descriptor.physical_start, min(descriptor.number_of_pages, U64_MAX / PAGE_SIZE) * PAGE_SIZE};
}

}  // namespace boot
