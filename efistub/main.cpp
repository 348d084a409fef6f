// The UEFI stub's main sequence.
#include "efistub/main.h"

#include "arch/cpu.h"
#include "arch/firmware.h"
#include "coco/sev/setup.h"
#include "coco/sev/status.h"
#include "efistub/executable.h"
#include "efistub/exit_boot.h"
#include "efistub/initrd.h"
#include "efistub/load_options.h"
#include "efistub/options.h"
#include "efistub/paging_depth.h"
#include "efistub/pci.h"
#include "efistub/placement.h"
#include "efistub/print.h"
#include "efistub/properties.h"
#include "efistub/screen.h"
#include "efistub/secure_boot.h"
#include "efistub/seed.h"
#include "efistub/tpm_log.h"
#include "unpacker/params.h"
#include "unpacker/runtime/string.h"

namespace boot {
namespace {

constexpr u8 LOADER_TYPE_STUB = 0x21;

// Stays absent on the handover roads, where the image handle is the loader's own.
loaded_image stub_loaded_image;

[[noreturn]] void efi_stub_exit(efi_handle image, efi_status status) {
  exit_image(image, status);
  arch::halt_forever();
}

// Does a loader's work, for the roads on which there is none.
efi_status make_boot_params(efi_handle image, boot_params*& bp) {
  if (const efi_status status = handle_protocol(image, loaded_image::GUID, stub_loaded_image.self)) {
    stub_error("Failed to get handle for LOADED_IMAGE_PROTOCOL");
    return status;
  }
  u64 page;
  if (const efi_status status = alloc_pages_below(sizeof *bp, page, U64_MAX)) return status;
  const u64 cmdline = address_of(load_options_to_cmdline(stub_loaded_image));
  if (cmdline == 0) {
    free_pages_range(sizeof *bp, page);
    return EFI_OUT_OF_RESOURCES;
  }

  bp = static_cast<boot_params*>(memset(pointer_to(page), 0, sizeof *bp));
  bp->hdr = {.root_flags = 1,
             .vid_mode = 0xffff,
             .type_of_loader = LOADER_TYPE_STUB,
             .cmd_line_ptr = low32(cmdline),
             .initrd_addr_max = 0x7fffffff};
  bp->ext_cmd_line_ptr = high32(cmdline);
  return EFI_SUCCESS;
}

efi_status read_command_line(boot_params& bp) {
  const auto* cmdline = pointer_to<const char>(cmdline_address(bp));
  find_layout_option(cmdline);
  if (const efi_status status = parse_stub_options(cmdline)) return status;
  if (stub_opt_mem_encrypt > 0) bp.hdr.xloadflags |= XLOADFLAGS_MEM_ENCRYPT;
  return EFI_SUCCESS;
}

// A RAM disk that a handover loader has brought stays, unless the firmware offers one.
efi_status load_ramdisk(boot_params& bp) {
  const quelt_efi_initrd* initrd = nullptr;
  const efi_status status = load_initrd_image(stub_loaded_image, bp.hdr.initrd_addr_max, U64_MAX, initrd);
  if (initrd == nullptr || initrd->size == 0) return status;
  bp.hdr.ramdisk_image = low32(initrd->base);
  bp.ext_ramdisk_image = high32(initrd->base);
  bp.hdr.ramdisk_size = low32(initrd->size);
  bp.ext_ramdisk_size = high32(initrd->size);
  return status;
}

// Unless it is told that the kernel can accept memory, the firmware accepts all of it at the exit.
void call_memory_acceptance_protocol() {
  const auto acceptance = find_protocol<memory_acceptance>();
  if (acceptance.present() && failed(acceptance.allow_unaccepted_memory()))
    stub_error("Memory acceptance protocol failed");
}

// The kernel can do without each of these.
void gather_firmware_state(boot_params& bp) {
  if (bp.secure_boot == efi_secureboot_mode_unset) bp.secure_boot = efi_query_secure_boot();
  efi_install_boot_seed();
  efi_copy_tpm_event_log();
  setup_screen_info(bp);
  capture_pci_option_roms(bp);
  capture_apple_properties(bp);
}

efi_status prepare_kernel(efi_handle image, boot_params& bp, u64& entry) {
  find_memory_protection_services();
  if (const efi_status status = efi_setup_5level_paging()) {
    stub_error("efi_setup_5level_paging() failed!");
    return status;
  }
  if (const efi_status status = read_command_line(bp)) {
    stub_error("Failed to parse options");
    return status;
  }
  if (const efi_status status = place_and_unpack_kernel(bp, entry)) {
    stub_error("Failed to decompress kernel");
    return status;
  }
  if (const efi_status status = load_ramdisk(bp)) return status;
  gather_firmware_state(bp);
  call_memory_acceptance_protocol();
  const efi_status status = exit_boot(image, bp);
  if (failed(status)) stub_error("exit_boot() failed!");
  return status;
}

}  // namespace

void efi_stub_entry(efi_handle image, u64 system_table, boot_params* bp) {
  firmware_system_table = system_table;
  if (system_table_header().signature != EFI_SYSTEM_TABLE_SIGNATURE)
    efi_stub_exit(image, EFI_INVALID_PARAMETER);
  if (bp == nullptr)
    if (const efi_status status = make_boot_params(image, bp)) efi_stub_exit(image, status);
  if (const u64 features = snp_unsupported_features(sev_read_status())) {
    stub_error("Unsupported SEV-SNP features detected: 0x%llx", features);
    efi_stub_exit(image, EFI_UNSUPPORTED);
  }

  u64 entry = 0;
  if (const efi_status status = prepare_kernel(image, *bp, entry)) {
    stub_error("efi_stub_entry() failed!");
    efi_stub_exit(image, status);
  }

  // In this order: the set-up needs `efi_info`, and the switch needs the encryption mask.
  sev_guest_setup(bp);
  efi_toggle_paging_depth();
  arch::enter_kernel(entry, address_of(bp));
}

}  // namespace boot
