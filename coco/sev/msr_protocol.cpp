// Requests to the hypervisor that fit into the GHCB MSR.
#include "coco/sev/msr_protocol.h"

#include "arch/guest.h"
#include "coco/sev/interrupts_off.h"

namespace boot {

u64 ghcb_msr_exchange(u64 request) {
  const interrupts_off undisturbed;
  arch::write_msr(MSR_GHCB, request);
  arch::vmgexit();
  return arch::read_msr(MSR_GHCB);
}

void sev_es_terminate(unsigned set, unsigned reason) {
  constexpr unsigned REASON_SHIFT = 16;
  const interrupts_off for_good;
  arch::write_msr(MSR_GHCB, MSR_TERMINATE_REQUEST | u64{set} << MSR_DATA_SHIFT | u64{reason} << REASON_SHIFT);
  arch::vmgexit();
  arch::halt_forever();
}

}  // namespace boot
