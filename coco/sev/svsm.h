// Calls to the SVSM, which runs at VMPL0 and does for a less privileged guest what only VMPL0 may do.
#pragma once

#include "coco/sev/cc_blob.h"

namespace boot {

// The calling area.
struct svsm_ca {
  u8 call_pending;
  u8 mem_available;
  u8 rsvd1[6];
  u8 svsm_buffer[PAGE_SIZE - 8];
};
static_assert(sizeof(svsm_ca) == PAGE_SIZE);

struct svsm_call {
  svsm_ca* caa;
  u64 rax, rcx, rdx, r8, r9;
  u64 rax_out, rcx_out, rdx_out, r8_out, r9_out;
};

// The guest's VMPL; 0 means that there is no SVSM.
extern u8 svsm_vmpl;
extern u64 svsm_caa_phys;
extern svsm_ca* svsm_caa_ptr;

// Fills in the above from the secrets page, or ends the guest if that describes no usable SVSM.
void svsm_setup(const cc_blob_sev_info& blob);

// Calls until the SVSM has finished. Returns 0 or -ERR_INVALID.
[[nodiscard]] int svsm_perform_call_protocol(svsm_call& call);

}  // namespace boot
