// Taking a snapshot of the firmware's memory map.
#include "efistub/memory_map.h"

#include "efistub/firmware/owned.h"

namespace boot {

efi_status fetch_memory_map(memmap_snapshot*& snapshot, bool install) {
  memmap_snapshot sizes{};
  if (get_memory_map(sizes) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  const u64 capacity = sizes.map_size + SPARE_DESCRIPTORS * sizes.descriptor_size;

  // Installing may change the map, so it comes before the map is read.
  pool_block<memmap_snapshot> block;
  efi_status status = block.allocate(sizeof *block + capacity,
                                     install ? efi_memory_type::acpi_reclaim : efi_memory_type::loader_data);
  if (!failed(status) && install) status = install_config_table(QUELT_EFI_STUB_MEMORY_MAP_GUID, block.get());
  if (failed(status)) return status;

  block->capacity = capacity;
  status = get_memory_map(*block);
  if (!failed(status))
    snapshot = block.release();
  else if (install)
    withdraw_memory_map(block.release());
  return status;
}

void withdraw_memory_map(memmap_snapshot* snapshot) {
  install_config_table(QUELT_EFI_STUB_MEMORY_MAP_GUID, nullptr);
  free_pool(snapshot);
}

}  // namespace boot
