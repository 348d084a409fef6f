// What kind of SEV guest this is.
#include "coco/sev/status.h"

#include "arch/cpu.h"

namespace boot {
namespace {

// Keeps the guest's status and encryption mask, and tells from CPUID whether SEV_STATUS exists
// before reading it. It also picks out the SNP features that this image does not support.
constexpr u64 SNP_DEBUG_SWAP = bit(7);
constexpr u64 SNP_PREVENT_HOST_IBS = bit(8);
constexpr u64 SNP_BTB_ISOLATION = bit(9);
constexpr u64 SNP_IBS_VIRTUALIZATION = bit(14);
constexpr u64 SNP_SMT_PROTECTION = bit(17);

constexpr u64 SNP_SUPPORTED_STATUS = SEV_ENABLED | SEV_ES_ENABLED | SEV_SNP_ACTIVE | SNP_DEBUG_SWAP |
                                     SNP_PREVENT_HOST_IBS | SNP_BTB_ISOLATION | SNP_IBS_VIRTUALIZATION |
                                     SNP_SMT_PROTECTION;
static_assert(SNP_SUPPORTED_STATUS == 0x24387);

}  // namespace

EARLY_DATA u64 sme_me_mask;
EARLY_DATA u64 sev_status;

bool cpuid_reports_sev() {
  // The highest extended leaf is checked first, because a leaf beyond it has no meaningful answer.
  return arch::cpuid(CPUID_EXTENDED).eax >= CPUID_ENCRYPTED_MEMORY &&
         (arch::cpuid(CPUID_ENCRYPTED_MEMORY).eax & ENCRYPTED_MEMORY_EAX_SEV) != 0;
}

u64 sev_read_status() { return cpuid_reports_sev() ? arch::read_msr(MSR_SEV_STATUS) : 0; }

u64 snp_unsupported_features(u64 status) {
  // For an SNP guest, a status of 0xf gives 0x8; without the SNP bit the result is 0.
  return (status & SEV_SNP_ACTIVE) != 0 ? status & ~SNP_SUPPORTED_STATUS : 0;
}

}  // namespace boot
