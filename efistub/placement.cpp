// Choosing the kernel's addresses on the UEFI roads, and unpacking it there.
#include "efistub/placement.h"

#include "arch/image.h"
#include "efistub/executable.h"
#include "efistub/options.h"
#include "efistub/print.h"
#include "efistub/random_slot.h"
#include "unpacker/params.h"
#include "unpacker/random.h"
#include "unpacker/unpack.h"

namespace boot {
namespace {

constexpr u32 UEFI_REVISION_2_0 = 0x20000;

struct address_choice {
  u64 virt = KERNEL_LINK_ADDRESS;
  u32 physical_random = 0;
};

efi_status efi_rng_read(u64 size, void* out) {
  random_generator generator{};
  if (const efi_status status = locate_protocol(random_generator::GUID, generator.self)) return status;
  return generator.read(nullptr, size, out);
}

bool physical_address_may_be_random() {
  if (system_table_header().revision <= UEFI_REVISION_2_0 && firmware_vendor_is(u"American Megatrends"))
    stub_debug("AMI firmware v2.0 or older detected - disabling physical KASLR");
  else if (layout_option_found != nullptr)
    stub_info("%s detected on the kernel command line - disabling physical KASLR", layout_option_found);
  else
    return true;
  return false;
}

address_choice draw_addresses(u64 kernel_mem_size) {
  u64 seed = 0;
  efi_rng_read(sizeof seed, &seed);
  seed ^= kaslr_get_random_long("EFI");
  const u64 offset = (KERNEL_MAX_SIZE - kernel_mem_size) * high32(seed) >> 32;
  return {align_down(KERNEL_LINK_ADDRESS + offset, KERNEL_ALIGNMENT),
          physical_address_may_be_random() ? low32(seed) : 0};
}

void efi_report_decompress_error(const char* message) { stub_warning("Decompression failed: %s", message); }

}  // namespace

efi_status place_and_unpack_kernel(boot_params& bp, u64& entry) {
  const build_constants& build = arch::image_constants();
  active_boot_params = &bp;
  address_choice chosen;
  if (!stub_opt_nokaslr) {
    chosen = draw_addresses(build.kernel_mem_size);
    bp.hdr.loadflags |= LOADFLAGS_RANDOMIZED;
  }

  const u64 size = kernel_region_size(build);
  u64 address;
  if (const efi_status status =
          efi_alloc_random_slot(size, KERNEL_ALIGNMENT, address, chosen.physical_random,
                                efi_memory_type::loader_code, KERNEL_LINK_ADDRESS, firmware_address_limit()))
    return status;

  const u64 offset = unpack_kernel_image(pointer_to<u8>(address), chosen.virt, efi_report_decompress_error);
  if (offset == UNPACK_FAILED) {
    free_pages_range(size, address);
    return EFI_LOAD_ERROR;
  }
  entry = address + offset;
  return efi_make_range_executable(address, build.kernel_text_size);
}

}  // namespace boot
