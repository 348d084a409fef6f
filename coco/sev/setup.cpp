// The set-up of an SEV guest.
#include "coco/sev/setup.h"

#include "arch/cpu.h"
#include "arch/guest.h"
#include "coco/sev/boot_ghcb.h"
#include "coco/sev/cbit.h"
#include "coco/sev/cpuid.h"
#include "coco/sev/status.h"
#include "coco/sev/svsm.h"
#include "unpacker/console.h"
#include "unpacker/efi_lookup.h"
#include "unpacker/identity_map.h"
#include "unpacker/params.h"

namespace boot {
namespace {

// Finds out what kind of SEV guest this is and settles with the hypervisor how to talk to it. The
// set-up adopts the CC blob if there is one, reads SEV_STATUS, and then agrees on a protocol
// version and checks the SNP features. What it leaves in `sev_status`, `sme_me_mask`,
// `ghcb_protocol_version` and the boot parameters steers the two later steps, which map the blob
// and refuse unsupported features.
constexpr u32 ENCRYPTED_MEMORY_EBX_CBIT = 0x3f;

constexpr u16 HIGHEST_PROTOCOL_VERSION = 2;
constexpr u16 SNP_PROTOCOL_VERSION = 2;

constexpr u64 HYPERVISOR_SNP = bit(0);
constexpr u64 HYPERVISOR_MULTIPLE_VMPLS = bit(5);

u64 find_cc_blob(const boot_params& bp) {
  u64 tables;
  u32 count;
  // The EFI tables are tried first; the setup data is the fallback when they cannot be located or
  // have no blob.
  if (efi_config_table_locate(bp, tables, count) == 0)
    if (const u64 blob = efi_config_table_find(bp, tables, count, EFI_CC_BLOB_GUID)) return blob;
  const auto* node = reinterpret_cast<const cc_setup_data*>(find_setup_data(bp, SETUP_DATA_CC_BLOB));
  return node != nullptr ? node->cc_blob_address : 0;
}

// Only VMPL0 may set the permissions of VMPL1. Taking them away from a page of our own does no harm.
bool runs_at_vmpl0() {
  constexpr u64 VMPL1_NO_PERMISSIONS = 1;
  return arch::rmpadjust(address_of(&boot_ghcb_page), arch::rmp_page_size::small, VMPL1_NO_PERMISSIONS) == 0;
}

// Returns whether there is a blob. From then on its table answers CPUID.
bool adopt_cc_blob(boot_params& bp) {
  const auto* blob = pointer_to<const cc_blob_sev_info>(find_cc_blob(bp));
  if (blob == nullptr) return false;
  if (blob->magic != CC_BLOB_MAGIC) sev_es_terminate(TERMINATE_SNP_UNSUPPORTED);
  snp_copy_cpuid_table(*blob);
  // Below VMPL0 the guest cannot validate pages by itself, so the SVSM must be found before any
  // page changes its state.
  if (!runs_at_vmpl0()) {
    svsm_setup(*blob);
    snp_cpuid_announce_svsm();
  }
  bp.cc_blob_address = address_of(blob);
  return true;
}

void negotiate_protocol() {
  const u64 answer = ghcb_msr_exchange(MSR_SEV_INFO_REQUEST);
  // The answer 0x0002000100000001 offers versions 1 to 2, and 2 is chosen. An offer of 1 to 3 also
  // gives 2, while one that starts at 3 ends the guest.
  const u16 highest = answer >> 48;
  const u16 lowest = answer >> 32;
  if (!has_code(answer, MSR_SEV_INFO_ANSWER) || highest == 0 || lowest > HIGHEST_PROTOCOL_VERSION)
    sev_es_terminate(TERMINATE_PROTOCOL_UNSUPPORTED);
  ghcb_protocol_version = min(highest, HIGHEST_PROTOCOL_VERSION);
}

void require_snp_support() {
  // The features request belongs to version 2 of the protocol, so the version is checked before it
  // is sent.
  if (ghcb_protocol_version < SNP_PROTOCOL_VERSION) sev_es_terminate(TERMINATE_SNP_UNSUPPORTED);
  const u64 answer = ghcb_msr_exchange(MSR_FEATURES_REQUEST);
  const u64 features = answer >> MSR_DATA_SHIFT;
  if (!has_code(answer, MSR_FEATURES_ANSWER) || (features & HYPERVISOR_SNP) == 0)
    sev_es_terminate(TERMINATE_SNP_UNSUPPORTED);

  // Leaving VMPL0 to the SVSM takes both an SVSM that `svsm_setup` has found and a hypervisor that
  // can switch to it.
  const bool can_call_svsm = svsm_vmpl != 0 && (features & HYPERVISOR_MULTIPLE_VMPLS) != 0;
  if (!runs_at_vmpl0() && !can_call_svsm) sev_es_terminate(TERMINATE_NOT_VMPL0);
}

}  // namespace

void sev_guest_setup(boot_params* bp) {
  // This is cleared before the first return, so that `sev_map_guest_tables` does not follow a
  // value left by the loader.
  if (bp != nullptr) bp->cc_blob_address = 0;
  if (!cpuid_reports_sev()) return;
  const bool has_blob = bp != nullptr && adopt_cc_blob(*bp);

  // The first answer came from the hypervisor; this one can be trusted if there is a table.
  if (!cpuid_reports_sev()) {
    if (has_blob) halt_with_message("SEV-SNP support indicated by CC blob, but not CPUID.");
    return;
  }
  // The position is read before the first request below overwrites the GHCB MSR, through which a
  // firmware #VC handler would answer CPUID.
  const unsigned cbit_position = arch::cpuid(CPUID_ENCRYPTED_MEMORY).ebx & ENCRYPTED_MEMORY_EBX_CBIT;
  sev_status = arch::read_msr(MSR_SEV_STATUS);
  if ((sev_status & SEV_ENABLED) == 0) return;

  if (sev_es_is_active()) negotiate_protocol();
  if (snp_is_active())
    require_snp_support();
  else if (has_blob)
    halt_with_message("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
  // The mask is set last, so it is still 0 after each of the early returns. A position of 51 gives
  // bit 51.
  sme_me_mask = bit(cbit_position);
}

u64 sev_map_guest_tables(u64 top_table) {
  if (const u64 address = active_boot_params->cc_blob_address; snp_is_active() && address != 0) {
    // The blob has to be mapped before it is read for the place of the CPUID table.
    add_identity_map(address, address + sizeof(cc_blob_sev_info));
    const auto& blob = *pointer_to<cc_blob_sev_info>(address);
    add_identity_map(blob.cpuid_phys, blob.cpuid_phys + blob.cpuid_len);
  }
  return verify_sev_cbit(top_table);
}

void snp_check_features() {
  const u64 unsupported = snp_unsupported_features(sev_status);
  if (unsupported == 0) return;
  if (ghcb_protocol_version < SNP_PROTOCOL_VERSION) sev_es_terminate(TERMINATE_SNP_UNSUPPORTED);
  // The unsupported bits go along as the detail, so the host can see which features were the
  // reason.
  ghcb_terminate(boot_ghcb_or_terminate(TERMINATE_SNP_UNSUPPORTED), TERMINATE_SNP_UNSUPPORTED, unsupported);
}

}  // namespace boot
