// CPUID in SEV-ES and SEV-SNP guests.
#include "coco/sev/cpuid.h"

#include "arch/cpu.h"
#include "arch/guest.h"
#include "unpacker/memcpy.h"

namespace boot {
namespace {

// Answers CPUID from a private copy of the firmware's table, patched with the few values that
// depend on the processor or its present state. snp_copy_cpuid_table has to run first, since
// snp_cpuid refuses to answer while the copy's count is 0. After that, snp_cpuid looks the leaf up
// and post_process corrects it, from CR4, XCR0 and XSS or by asking the hypervisor. Such a
// question travels through the GHCB page if the caller has one, and otherwise through the GHCB
// MSR.
constexpr u32 CPUID_BASIC = 0;
constexpr u32 CPUID_FEATURES = 1;
constexpr u32 CPUID_MORE_FEATURES = 7;
constexpr u32 CPUID_TOPOLOGY = 0xb;
constexpr u32 CPUID_XSAVE = 0xd;
constexpr u32 CPUID_HYPERVISOR = 0x40000000;
constexpr u32 CPUID_EXTENDED_TOPOLOGY = 0x8000001e;

// Only for these functions does the sub-function take part in a match. For the rest, whatever the
// caller left in ECX is ignored.
constexpr u32 FUNCTIONS_WITH_SUBFUNCTIONS[] = {0x4,  0x7,  0xb,  0xd,  0xf,  0x10, 0x12,      0x14,
                                               0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x24, 0x8000001d};

constexpr u32 FEATURES_EBX_APIC_ID = 0xff000000;
constexpr u32 FEATURES_ECX_OSXSAVE = bit(27);
constexpr u32 FEATURES_EDX_APIC = bit(9);
constexpr u32 MORE_FEATURES_ECX_OSPKE = bit(4);
constexpr u32 EXTENDED_TOPOLOGY_EBX_UNIT_ID = 0xff;
constexpr u32 EXTENDED_TOPOLOGY_ECX_NODE_ID = 0xff;
constexpr u32 ENCRYPTED_MEMORY_EAX_SVSM = bit(28);

// Sub-functions 0 and 1 of CPUID_XSAVE describe the area in its two forms, the others one component each.
constexpr u32 XSAVE_COMPACTED = 1;
constexpr u32 XSAVE_FIRST_COMPONENT = 2;
constexpr u32 XSAVE_LAST_COMPONENT = 63;
constexpr u32 XSAVE_EAX_XSAVEC = bit(1);
constexpr u32 XSAVE_EAX_XSAVES = bit(3);
constexpr u32 XSAVE_FIXED_SIZE = 512 + 64;  // the legacy area and the header
constexpr u64 XSTATE_X87 = bit(0);
constexpr u64 XSTATE_SSE = bit(1);
constexpr u32 MSR_XSS = 0xda0;

EARLY_DATA snp_cpuid_table snp_cpuid_table_copy;
// Highest function of each range, taken from the table itself. A range without an entry keeps 0.
EARLY_DATA u32 cpuid_std_range_max;
EARLY_DATA u32 cpuid_hyp_range_max;
EARLY_DATA u32 cpuid_ext_range_max;

bool has_subfunctions(u32 fn) {
  for (const u32 each : FUNCTIONS_WITH_SUBFUNCTIONS)
    if (each == fn) return true;
  return false;
}

bool cr4_has(u32 flag) { return (arch::read_cr4() & flag) != 0; }

// XGETBV faults while CR4.OSXSAVE is clear, so the x87 bit alone stands in for XCR0 then.
u64 current_xcr0() { return cr4_has(CR4_OSXSAVE) ? arch::read_xcr0() : XSTATE_X87; }

// Overwrites the four registers in `leaf` or ends the guest, so callers have no error to check.
// `ctxt` is dereferenced only when there is a page.
void snp_cpuid_hv(ghcb* page, es_em_ctxt* ctxt, cpuid_leaf* leaf) {
  if (page == nullptr) {
    if (__sev_cpuid_hv_msr(leaf) != 0) sev_es_terminate(TERMINATE_CPUID_REQUEST);
    return;
  }
  if (!ghcb_request_cpuid(*page, *ctxt, leaf->fn, leaf->subfn)) sev_es_terminate(TERMINATE_CPUID_REQUEST);
  leaf->eax = low32(page->save.rax);
  leaf->ebx = low32(page->save.rbx);
  leaf->ecx = low32(page->save.rcx);
  leaf->edx = low32(page->save.rdx);
}

// The table may describe the XSAVE area for several sets of features. We start from the smallest.
bool answers(const snp_cpuid_fn& entry, const cpuid_leaf& leaf) {
  if (entry.eax_in != leaf.fn || (has_subfunctions(leaf.fn) && entry.ecx_in != leaf.subfn)) return false;
  if (leaf.fn != CPUID_XSAVE || entry.ecx_in >= XSAVE_FIRST_COMPONENT) return true;
  // An `xcr0_in` of 1 or 3 passes, while 7 leaves 5 after the mask and fails. The entry's own size
  // in EBX doesn't matter, because fill_in_xsave_size replaces it.
  return (entry.xcr0_in & ~XSTATE_SSE) == XSTATE_X87 && entry.xss_in == 0;
}

// Without an entry the four registers are 0.
bool look_up(cpuid_leaf& leaf) {
  for (const snp_cpuid_fn& entry : snp_cpuid_table_copy) {
    if (!answers(entry, leaf)) continue;
    leaf = {leaf.fn, leaf.subfn, entry.eax, entry.ebx, entry.ecx, entry.edx};
    return true;
  }
  leaf = {leaf.fn, leaf.subfn};
  return false;
}

// Tells a gap inside a range, which still gets post-processed, from a function beyond the ranges,
// which stays all zeros.
bool in_recorded_range(u32 fn) {
  return fn <= cpuid_std_range_max || (fn >= CPUID_HYPERVISOR && fn <= cpuid_hyp_range_max) ||
         (fn >= CPUID_EXTENDED && fn <= cpuid_ext_range_max);
}

// 0 when the table lacks one of the components.
u32 xsave_area_size(u64 enabled, bool compacted) {
  // x87 and SSE state lie in the legacy area, so they need no entry of their own.
  u64 missing = enabled & ~(XSTATE_X87 | XSTATE_SSE);
  u32 size = XSAVE_FIXED_SIZE;
  for (const snp_cpuid_fn& entry : snp_cpuid_table_copy) {
    // The upper limit also keeps the shift in bit() below 64.
    if (entry.eax_in != CPUID_XSAVE || entry.ecx_in > XSAVE_LAST_COMPONENT) continue;
    if ((missing & bit(entry.ecx_in)) == 0) continue;
    // Clearing the bit makes a duplicate entry count once.
    missing &= ~bit(entry.ecx_in);
    // The compacted form adds up component sizes, the standard form reaches to the furthest end of
    // offset plus size. With AVX at offset 576 and 256 bytes long, both give 832.
    size = compacted ? size + entry.eax : max(size, entry.eax + entry.ebx);
  }
  return missing == 0 ? size : 0;
}

int fill_in_xsave_size(cpuid_leaf& leaf) {
  if (leaf.subfn >= XSAVE_FIRST_COMPONENT) return 0;
  const bool compacted = leaf.subfn == XSAVE_COMPACTED;
  u64 enabled = current_xcr0();
  if (compacted) {
    if ((leaf.eax & (XSAVE_EAX_XSAVEC | XSAVE_EAX_XSAVES)) == 0) return -ERR_INVALID;
    // IA32_XSS exists only where XSAVES does, and reading it elsewhere would fault.
    if ((leaf.eax & XSAVE_EAX_XSAVES) != 0) enabled |= arch::read_msr(MSR_XSS);
  }
  const u32 size = xsave_area_size(enabled, compacted);
  if (size == 0) return -ERR_INVALID;
  leaf.ebx = size;
  return 0;
}

// Replaces just the masked bits: word 0x00112233, mask 0xff000000 and source 0x05ffffff give
// 0x05112233.
void take_bits(u32& word, u32 mask, u32 source) { word = (word & ~mask) | (source & mask); }

void mirror_cr4(u32& word, u32 mask, u32 cr4_flag) { take_bits(word, mask, cr4_has(cr4_flag) ? mask : 0); }

// One table serves every processor at all times, so it cannot hold their identities or their present state.
int post_process(ghcb* page, es_em_ctxt* ctxt, cpuid_leaf& leaf) {
  // The hypervisor's answer lands in this separate leaf, so that only the fields picked below
  // reach the caller.
  cpuid_leaf untrusted{leaf.fn, leaf.subfn};
  switch (leaf.fn) {
    case CPUID_FEATURES:
      snp_cpuid_hv(page, ctxt, &untrusted);
      take_bits(leaf.ebx, FEATURES_EBX_APIC_ID, untrusted.ebx);
      take_bits(leaf.edx, FEATURES_EDX_APIC, untrusted.edx);
      mirror_cr4(leaf.ecx, FEATURES_ECX_OSXSAVE, CR4_OSXSAVE);
      return 0;
    case CPUID_MORE_FEATURES: mirror_cr4(leaf.ecx, MORE_FEATURES_ECX_OSPKE, CR4_PKE); return 0;
    case CPUID_TOPOLOGY:
      // Zero is also the one sub-function that the MSR path accepts for this function.
      untrusted.subfn = 0;  // the x2APIC ID is the same at every level
      snp_cpuid_hv(page, ctxt, &untrusted);
      leaf.edx = untrusted.edx;
      return 0;
    case CPUID_XSAVE: return fill_in_xsave_size(leaf);
    case CPUID_EXTENDED_TOPOLOGY:
      snp_cpuid_hv(page, ctxt, &untrusted);
      leaf.eax = untrusted.eax;
      take_bits(leaf.ebx, EXTENDED_TOPOLOGY_EBX_UNIT_ID, untrusted.ebx);
      take_bits(leaf.ecx, EXTENDED_TOPOLOGY_ECX_NODE_ID, untrusted.ecx);
      return 0;
    default: return 0;
  }
}

}  // namespace

void snp_copy_cpuid_table(const cc_blob_sev_info& blob) {
  snp_cpuid_table& copy = snp_cpuid_table_copy;
  // A full page is more than the 3088 bytes copied below, so the copy stays inside the blob's
  // area.
  if (blob.cpuid_phys == 0 || blob.cpuid_len < PAGE_SIZE) sev_es_terminate(TERMINATE_CPUID_PAGE);
  memcpy(&copy, pointer_to(blob.cpuid_phys), sizeof copy);
  // Each later loop over the copy runs up to `count`, so more than 64 would read past the array.
  if (copy.count == 0 || copy.count > count_of(copy.fn)) sev_es_terminate(TERMINATE_CPUID_PAGE);

  for (const snp_cpuid_fn& entry : copy) {
    if (entry.eax_in == CPUID_BASIC) cpuid_std_range_max = entry.eax;
    if (entry.eax_in == CPUID_HYPERVISOR) cpuid_hyp_range_max = entry.eax;
    if (entry.eax_in == CPUID_EXTENDED) cpuid_ext_range_max = entry.eax;
  }
}

// Changes the private copy, so it has to follow snp_copy_cpuid_table. Before that the loop finds
// no entries.
void snp_cpuid_announce_svsm() {
  for (snp_cpuid_fn& entry : snp_cpuid_table_copy)
    if (entry.eax_in == CPUID_ENCRYPTED_MEMORY) entry.eax |= ENCRYPTED_MEMORY_EAX_SVSM;
}

int snp_cpuid(ghcb* page, es_em_ctxt* ctxt, cpuid_leaf* leaf) {
  if (snp_cpuid_table_copy.count == 0) return -ERR_UNSUPPORTED;
  // A leaf that is missing but in range goes on with zeros, and may still gain bits in
  // post_process.
  if (!look_up(*leaf) && !in_recorded_range(leaf->fn)) return 0;
  return post_process(page, ctxt, *leaf);
}

int __sev_cpuid_hv_msr(cpuid_leaf* leaf) {
  constexpr unsigned REGISTER_SHIFT = 30;
  // The MSR request has room for the function and a register number, but not for a sub-function.
  if (has_subfunctions(leaf->fn) && leaf->subfn != 0) return -ERR_INVALID;
  u32* const registers[] = {&leaf->eax, &leaf->ebx, &leaf->ecx, &leaf->edx};
  for (u32 index = 0; index < count_of(registers); index++) {
    // One exchange brings one register. Its number sits in the top two bits of the low word, so
    // EDX, number 3, becomes 0xc0000000.
    const u64 answer = ghcb_msr_exchange(join64(leaf->fn, index << REGISTER_SHIFT) | MSR_CPUID_REQUEST);
    if (!has_code(answer, MSR_CPUID_ANSWER)) return -ERR_IO;
    *registers[index] = high32(answer);
  }
  return 0;
}

bool ghcb_request_cpuid(ghcb& page, es_em_ctxt& ctxt, u64 rax, u64 rcx) {
  ghcb_save_area& save = page.save;
  save.set(save.rax, rax);
  save.set(save.rcx, rcx);
  // The sizes that CPUID reports for function 0xd depend on XCR0, so the request carries the
  // guest's value.
  save.set(save.xcr0, current_xcr0());
  return sev_es_ghcb_hv_call(&page, &ctxt, EXIT_CPUID, 0, 0) == ES_OK && save.is_valid(save.rax) &&
         save.is_valid(save.rbx) && save.is_valid(save.rcx) && save.is_valid(save.rdx);
}

}  // namespace boot
