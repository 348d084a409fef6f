// Calls to the SVSM.
#include "coco/sev/svsm.h"

#include "arch/cpu.h"
#include "arch/guest.h"
#include "coco/sev/boot_ghcb.h"
#include "unpacker/console.h"

namespace boot {
namespace {

// Finds the SVSM through the secrets page and passes calls to it. `svsm_setup` must come first, as
// it supplies the calling area. A call goes through the boot GHCB page if there is one and through
// the MSR protocol otherwise; either way the request to the hypervisor is in place before the
// registers are loaded and control is given up.
constexpr u64 SVSM_SUCCESS = 0;
constexpr u64 SVSM_INCOMPLETE = 0x80000000;
constexpr u64 SVSM_BUSY = 0x80000007;

// The hypervisor is only asked to run the SVSM, and could come back without having done so. It cannot reach
// the calling area, so a flag that is still set gives it away.
bool hand_over(svsm_call& call) {
  arch::svsm_registers registers{call.rax, call.rcx, call.rdx, call.r8, call.r9};
  call.caa->call_pending = 1;
  arch::vmgexit(registers);
  // Reading and clearing are one step, so no call stays pending after a failed hand-over.
  const bool taken = __atomic_exchange_n(&call.caa->call_pending, 0, __ATOMIC_SEQ_CST) == 0;
  call.rax_out = registers.rax;
  call.rcx_out = registers.rcx;
  call.rdx_out = registers.rdx;
  call.r8_out = registers.r8;
  call.r9_out = registers.r9;
  return taken;
}

bool call_through_ghcb(ghcb& page, svsm_call& call) {
  page.save.invalidate();
  ghcb_post_request(page, EXIT_RUN_VMPL, 0, 0);
  if (!hand_over(call)) return false;
  es_fault_info fault{};
  const es_result result = ghcb_read_result(page, fault);
  if (result == ES_EXCEPTION) halt_with_format("SNP: Hypervisor requested exception\n");
  return result == ES_OK;
}

bool call_through_msr(svsm_call& call) {
  // The MSR may hold the address of a GHCB page, so it is put back, but not before the answer has
  // been read from it.
  const u64 saved = arch::read_msr(MSR_GHCB);
  arch::write_msr(MSR_GHCB, MSR_RUN_VMPL_REQUEST);
  const bool taken = hand_over(call);
  const u64 answer = arch::read_msr(MSR_GHCB);
  arch::write_msr(MSR_GHCB, saved);
  return taken && reports_success(answer, MSR_RUN_VMPL_ANSWER);
}

}  // namespace

EARLY_DATA u8 svsm_vmpl;
EARLY_DATA u64 svsm_caa_phys;
EARLY_DATA svsm_ca* svsm_caa_ptr;

void svsm_setup(const cc_blob_sev_info& blob) {
  if (blob.secrets_phys == 0 || blob.secrets_len != sizeof(snp_secrets_page))
    sev_es_terminate(TERMINATE_SECRETS_PAGE);
  const auto& secrets = *pointer_to<snp_secrets_page>(blob.secrets_phys);
  if (secrets.svsm_size == 0) sev_es_terminate(TERMINATE_NO_SVSM);
  if (secrets.svsm_guest_vmpl == 0) sev_es_terminate(TERMINATE_SVSM_VMPL0);
  svsm_vmpl = secrets.svsm_guest_vmpl;
  if (!is_aligned(secrets.svsm_caa, PAGE_SIZE)) sev_es_terminate(TERMINATE_SVSM_CALLING_AREA);
  svsm_caa_phys = secrets.svsm_caa;
  // The physical address is used as a pointer, which relies on an identity mapping.
  svsm_caa_ptr = pointer_to<svsm_ca>(svsm_caa_phys);
}

// Results go into fields of their own, so a repeated call sends the same inputs. `rax_out` also
// stays for the caller, who can tell one failure from another by it.
int svsm_perform_call_protocol(svsm_call& call) {
  do {
    const bool answered = boot_ghcb != nullptr ? call_through_ghcb(*boot_ghcb, call) : call_through_msr(call);
    if (!answered) return -ERR_INVALID;
  } while (call.rax_out == SVSM_INCOMPLETE || call.rax_out == SVSM_BUSY);
  return call.rax_out == SVSM_SUCCESS ? 0 : -ERR_INVALID;
}

}  // namespace boot
