// Accepting memory in an SEV-SNP guest on the UEFI roads.
#include "coco/sev/under_firmware.h"

#include "coco/sev/interrupts_off.h"
#include "coco/sev/msr_protocol.h"
#include "coco/sev/page_state.h"
#include "coco/sev/setup.h"
#include "coco/sev/status.h"
#include "unpacker/cpu_features.h"
#include "unpacker/params.h"

namespace boot {
namespace {

bool set_up_ahead_of_stub;

}  // namespace

bool snp_runs_under_firmware() {
  return set_up_ahead_of_stub || (!snp_is_active() && (sev_read_status() & SEV_SNP_ACTIVE) != 0);
}

// The firmware's #VC handler finds its GHCB page through the MSR that our requests overwrite. So every CPUID
// must come before the first request: the set-up keeps to that, and the feature probe is brought forward.
void snp_accept_under_firmware(u64 start, u64 end) {
  probe_cpu_features();
  const interrupts_off undisturbed;
  const u64 firmware_ghcb = arch::read_msr(MSR_GHCB);

  // It finds the SVSM and checks that the hypervisor knows the requests. Running it again later does no harm.
  if (!set_up_ahead_of_stub) sev_guest_setup(active_boot_params);
  set_up_ahead_of_stub = true;

  for (; start < end; start += PAGE_SIZE) snp_make_page_private(start);
  arch::write_msr(MSR_GHCB, firmware_ghcb);
}

}  // namespace boot
