// Where the #VC handlers get their answers to CPUID: the SNP CPUID table, or the hypervisor.
#pragma once

#include "coco/sev/cc_blob.h"
#include "coco/sev/ghcb.h"

namespace boot {

struct cpuid_leaf {
  u32 fn, subfn;
  u32 eax, ebx, ecx, edx;
};

// Takes a copy of the blob's table, or ends the guest if that is malformed.
void snp_copy_cpuid_table(const cc_blob_sev_info& blob);
void snp_cpuid_announce_svsm();

// Answers from the table. Returns 0, -ERR_UNSUPPORTED when there is no table, or -ERR_INVALID when it does
// not describe the XSAVE area. The few bits that only the hypervisor knows are fetched through `page`, or
// through the MSR protocol if that is null.
[[nodiscard]] int snp_cpuid(ghcb* page, es_em_ctxt* ctxt, cpuid_leaf* leaf);

// Returns 0, -ERR_INVALID for a sub-function, which this protocol cannot name, or -ERR_IO.
[[nodiscard]] int __sev_cpuid_hv_msr(cpuid_leaf* leaf);

// True when the hypervisor has left all four registers in the page.
[[nodiscard]] bool ghcb_request_cpuid(ghcb& page, es_em_ctxt& ctxt, u64 rax, u64 rcx);

}  // namespace boot
