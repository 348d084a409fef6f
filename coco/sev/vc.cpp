// The 64-bit #VC handlers. The hypervisor chooses the exit code, so it is always held against the
// instruction.
#include "coco/sev/vc.h"

#include "coco/sev/boot_ghcb.h"
#include "coco/sev/cpuid.h"
#include "coco/sev/status.h"
#include "coco/sev/vc_port_io.h"
#include "unpacker/memcpy.h"

namespace boot {
namespace {

// Two opcode bytes, read as a little-endian word.
constexpr u16 OPCODE_CPUID = 0xa20f;
constexpr u16 OPCODE_RDTSC = 0x310f;
constexpr u16 OPCODE_RDTSCP = 0x010f;
constexpr int MODRM_RDTSCP = 0xf9;

void store_cpuid_answer(pt_regs& regs, const cpuid_leaf& leaf) {
  regs.ax = leaf.eax;
  regs.bx = leaf.ebx;
  regs.cx = leaf.ecx;
  regs.dx = leaf.edx;
}

// Only an SEV guest gets a #VC. A hypervisor that says otherwise is after a guest that does not encrypt.
bool denies_sev(const cpuid_leaf& leaf) {
  return (leaf.fn == CPUID_EXTENDED && leaf.eax < CPUID_ENCRYPTED_MEMORY) ||
         (leaf.fn == CPUID_ENCRYPTED_MEMORY && (leaf.eax & ENCRYPTED_MEMORY_EAX_SEV) == 0);
}

bool has_opcode(const insn& instruction, u16 opcode) { return instruction.opcode.value == opcode; }

es_result emulate_time_stamp(ghcb& page, es_em_ctxt& ctxt, u64 exit_code) {
  const bool with_aux = exit_code == EXIT_RDTSCP;
  const bool matches = with_aux
                           ? has_opcode(ctxt.insn, OPCODE_RDTSCP) && ctxt.insn.modrm.value == MODRM_RDTSCP
                           : has_opcode(ctxt.insn, OPCODE_RDTSC);
  if (!matches) return ES_UNSUPPORTED;
  if (const es_result result = sev_es_ghcb_hv_call(&page, &ctxt, exit_code, 0, 0)) return result;

  const ghcb_save_area& save = page.save;
  if (!save.is_valid(save.rax) || !save.is_valid(save.rdx) || (with_aux && !save.is_valid(save.rcx)))
    return ES_VMM_ERROR;
  ctxt.regs->ax = save.rax;
  ctxt.regs->dx = save.rdx;
  if (with_aux) ctxt.regs->cx = save.rcx;
  return ES_OK;
}

es_result emulate_cpuid(ghcb& page, es_em_ctxt& ctxt) {
  if (!has_opcode(ctxt.insn, OPCODE_CPUID)) return ES_UNSUPPORTED;
  pt_regs& regs = *ctxt.regs;
  cpuid_leaf leaf{low32(regs.ax), low32(regs.cx)};
  const int error = snp_cpuid(&page, &ctxt, &leaf);
  if (error == 0) {
    store_cpuid_answer(regs, leaf);
    return ES_OK;
  }
  if (error != -ERR_UNSUPPORTED || !ghcb_request_cpuid(page, ctxt, regs.ax, regs.cx)) return ES_VMM_ERROR;
  regs.ax = page.save.rax;
  regs.bx = page.save.rbx;
  regs.cx = page.save.rcx;
  regs.dx = page.save.rdx;
  return ES_OK;
}

es_result emulate(ghcb& page, es_em_ctxt& ctxt, u64 exit_code) {
  // After an exception there may be no instruction at RIP to read.
  if (exit_code >= EXIT_FIRST_EXCEPTION && exit_code <= EXIT_LAST_EXCEPTION) return ES_UNSUPPORTED;
  u8 code[MAX_INSN_SIZE];
  memcpy(code, pointer_to(ctxt.regs->ip), sizeof code);
  if (insn_decode(ctxt.insn, code, sizeof code, INSN_MODE_64) < 0) return ES_DECODE_FAILED;

  switch (exit_code) {
    case EXIT_RDTSC:
    case EXIT_RDTSCP: return emulate_time_stamp(page, ctxt, exit_code);
    case EXIT_CPUID: return emulate_cpuid(page, ctxt);
    case EXIT_IOIO: return emulate_port_io(page, ctxt);
    default: return ES_UNSUPPORTED;
  }
}

}  // namespace

void do_vc_no_ghcb(pt_regs* regs, u64 exit_code) {
  if (exit_code != EXIT_CPUID || load<u16>(pointer_to(regs->ip)) != OPCODE_CPUID)
    sev_es_terminate(TERMINATE_GENERAL);
  cpuid_leaf leaf{low32(regs->ax), low32(regs->cx)};
  int error = snp_cpuid(nullptr, nullptr, &leaf);
  if (error == -ERR_UNSUPPORTED) error = __sev_cpuid_hv_msr(&leaf);
  if (error != 0 || denies_sev(leaf)) sev_es_terminate(TERMINATE_GENERAL);
  store_cpuid_answer(*regs, leaf);
  regs->ip += sizeof OPCODE_CPUID;
}

void vc_handle_boot(pt_regs* regs, u64 exit_code) {
  ghcb& page = boot_ghcb_or_terminate(TERMINATE_GENERAL);
  page.save.invalidate();
  es_em_ctxt ctxt{.regs = regs};
  const es_result result = emulate(page, ctxt, exit_code);
  if (result == ES_RETRY) return;
  if (result != ES_OK) sev_es_terminate(TERMINATE_GENERAL);
  regs->ip += ctxt.insn.length;
}

}  // namespace boot
