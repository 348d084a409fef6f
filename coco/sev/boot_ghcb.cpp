// The life of the image's own GHCB page.
#include "coco/sev/boot_ghcb.h"

#include "coco/sev/status.h"
#include "unpacker/console.h"
#include "unpacker/cpu_features.h"
#include "unpacker/identity_map.h"
#include "unpacker/runtime/string.h"

namespace boot {
namespace {

void register_ghcb(u64 page) {
  if (ghcb_msr_exchange(page | MSR_REGISTER_GHCB_REQUEST) != (page | MSR_REGISTER_GHCB_ANSWER))
    sev_es_terminate(TERMINATE_GHCB_REGISTRATION);
}

}  // namespace

alignas(PAGE_SIZE) ghcb boot_ghcb_page;
ghcb* boot_ghcb;

bool boot_ghcb_setup() {
  const u64 page = address_of(&boot_ghcb_page);
  if (mark_page_decrypted(page) != 0) return false;
  memset(&boot_ghcb_page, 0, sizeof boot_ghcb_page);  // its zeros were encrypted, and now read as noise
  inat_init_tables();
  boot_ghcb = &boot_ghcb_page;
  if (snp_is_active()) register_ghcb(page);
  return true;
}

ghcb& boot_ghcb_or_terminate(termination_reason reason) {
  if (boot_ghcb == nullptr && !boot_ghcb_setup()) sev_es_terminate(reason);
  return *boot_ghcb;
}

void boot_ghcb_teardown() {
  if (boot_ghcb == nullptr) return;
  // The first feature test runs CPUID, so it has to come while there still is a GHCB.
  if (!has_cpu_feature(FEATURE_RDRAND))
    halt_with_message("RDRAND instruction not supported - no trusted source of randomness available\n");
  boot_ghcb = nullptr;

  const u64 page = address_of(&boot_ghcb_page);
  if (mark_page_encrypted(page) != 0) halt_with_message("Can't map GHCB page encrypted");
  if (mark_page_not_present(page) != 0) halt_with_message("Can't unmap GHCB page");
}

bool addr_in_boot_ghcb_page(u64 address) {
  return align_down(address, PAGE_SIZE) == address_of(&boot_ghcb_page);
}

}  // namespace boot
