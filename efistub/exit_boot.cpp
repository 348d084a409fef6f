// Leaving the firmware's boot services.
#include "efistub/exit_boot.h"

#include "arch/cpu.h"
#include "efistub/e820.h"
#include "efistub/memory_map.h"
#include "efistub/options.h"
#include "efistub/pci.h"

namespace boot {
namespace {

struct exit_boot_context {
  boot_params* params;
  efi_info* info;
};

// Runs between reading the map and leaving with its key, so it must not call the firmware.
using exit_callback = efi_status (*)(const memmap_snapshot& snapshot, const exit_boot_context& context);

efi_status efi_fill_efi_info_on_exit(const memmap_snapshot& snapshot, const exit_boot_context& context) {
  *context.info = {.efi_loader_signature = firmware_loader_signature(),
                   .efi_systab = low32(firmware_system_table),
                   .efi_memdesc_size = low32(snapshot.descriptor_size),
                   .efi_memdesc_version = snapshot.descriptor_version,
                   .efi_memmap = low32(snapshot.descriptors()),
                   .efi_memmap_size = low32(snapshot.map_size),
                   .efi_systab_hi = high32(firmware_system_table),
                   .efi_memmap_hi = high32(snapshot.descriptors())};
  return EFI_SUCCESS;
}

efi_status exit_boot_services_with_retry(efi_handle image, const exit_boot_context& context,
                                         exit_callback callback) {
  if (stub_opt_disable_early_pci_dma) stop_bridge_bus_mastering();

  memmap_snapshot* snapshot;
  if (const efi_status status = fetch_memory_map(snapshot, true)) return status;
  if (const efi_status status = callback(*snapshot, context)) {
    withdraw_memory_map(snapshot);
    return status;
  }

  // An event may have changed the map since. The first attempt stops all events, so one more is enough.
  efi_status status = exit_boot_services(image, snapshot->map_key);
  if (status == EFI_INVALID_PARAMETER && !failed(get_memory_map(*snapshot)) &&
      !failed(callback(*snapshot, context)))
    status = exit_boot_services(image, snapshot->map_key);
  if (failed(status)) arch::halt_forever();
  return EFI_SUCCESS;
}

}  // namespace

efi_status exit_boot(efi_handle image, boot_params& bp) {
  e820_extension extension;
  if (const efi_status status = prepare_e820_room(extension)) return status;
  if (const efi_status status =
          exit_boot_services_with_retry(image, {&bp, &bp.efi_info}, efi_fill_efi_info_on_exit))
    return status;
  if (failed(convert_memory_map_to_e820(bp, extension))) arch::halt_forever();
  return EFI_SUCCESS;
}

}  // namespace boot
