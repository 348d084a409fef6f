// Turning the firmware's last memory map into the boot protocol's.
#include "efistub/e820.h"

#include "efistub/firmware/owned.h"
#include "efistub/memory_map.h"
#include "efistub/soft_reserve.h"
#include "efistub/unaccepted.h"
#include "unpacker/params.h"

namespace boot {
namespace {

constexpr u32 ALT_MEM_KIB = 32 * 1024;
constexpr e820_type NO_ENTRY{0};

constexpr u64 extension_size(u64 entries) { return sizeof(setup_data) + entries * sizeof(boot_e820_entry); }

e820_type e820_type_of(const efi_memory_descriptor& memory) {
  using enum efi_memory_type;
  switch (memory.type) {
    case loader_code:
    case loader_data:
    case boot_services_code:
    case boot_services_data:
    case conventional: return is_soft_reserved(memory) ? E820_TYPE_SOFT_RESERVED : E820_TYPE_RAM;
    case unaccepted: return E820_TYPE_RAM;
    case reserved:
    case runtime_services_code:
    case runtime_services_data:
    case mapped_io:
    case mapped_io_port_space:
    case pal_code: return E820_TYPE_RESERVED;
    case unusable: return E820_TYPE_UNUSABLE;
    case acpi_reclaim: return E820_TYPE_ACPI;
    case acpi_nvs: return E820_TYPE_NVS;
    case persistent: return E820_TYPE_PMEM;
    default: return NO_ENTRY;
  }
}

// The table in `boot_params` and its extension, as one list.
struct e820_list {
  boot_params& bp;
  e820_extension extension;
  u32 count = 0;

  boot_e820_entry& operator[](u32 index) {
    if (index < E820_TABLE_ENTRIES) return bp.e820_table[index];
    return reinterpret_cast<boot_e820_entry*>(extension.node + 1)[index - E820_TABLE_ENTRIES];
  }

  // `descriptors_left` includes the one that this entry comes from.
  [[nodiscard]] bool add(boot_e820_entry entry, u64 descriptors_left) {
    if (count != 0) {
      boot_e820_entry& previous = (*this)[count - 1];
      if (previous.type == entry.type && previous.addr + previous.size == entry.addr) {
        previous.size += entry.size;
        return true;
      }
    }
    if (count == E820_TABLE_ENTRIES && extension_size(descriptors_left) > extension.size) return false;
    (*this)[count++] = entry;
    return true;
  }
};

}  // namespace

efi_status prepare_e820_room(e820_extension& extension) {
  memmap_snapshot* fetched;
  if (const efi_status status = fetch_memory_map(fetched, false)) return status;
  const pool_block snapshot(fetched);

  const u32 count = low32(descriptors_of(*snapshot).count());
  extension = {};
  if (const u64 most_entries = u64{count} + SPARE_DESCRIPTORS; most_entries > E820_TABLE_ENTRIES) {
    const u64 size = extension_size(most_entries - E820_TABLE_ENTRIES);
    pool_block<setup_data> node;
    if (const efi_status status = node.allocate(size)) return status;
    extension = {node.release(), size};
  }
  return efi_build_unaccepted_table(descriptors_of(*snapshot));
}

efi_status convert_memory_map_to_e820(boot_params& bp, e820_extension extension) {
  bp.alt_mem_k = ALT_MEM_KIB;
  e820_list list{bp, extension};
  const efi_memory_map map(bp.efi_info);
  u64 descriptors_left = map.count();
  for (const efi_memory_descriptor& memory : map) {
    const memory_range range = range_of(memory);
    if (memory.type == efi_memory_type::unaccepted) efi_note_unaccepted_range(range.start, range.end());
    const e820_type type = e820_type_of(memory);
    if (type != NO_ENTRY && !list.add({range.start, range.size, type}, descriptors_left))
      return EFI_BUFFER_TOO_SMALL;
    descriptors_left--;
  }

  bp.e820_entries = min(list.count, E820_TABLE_ENTRIES);
  if (const u32 beyond = list.count - bp.e820_entries; beyond != 0)
    append_setup_data(bp, *extension.node, SETUP_DATA_E820_EXTENSION, beyond * sizeof(boot_e820_entry));
  return EFI_SUCCESS;
}

}  // namespace boot
