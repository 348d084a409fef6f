// Finding out whether this is an SEV guest, and preparing what the rest of the boot needs in one.
#pragma once

#include "bootparam.h"

namespace boot {

// Fills `sev_status` and `sme_me_mask`, or ends a guest that cannot go on. It needs no page tables or IDT of
// the image's own. The firmware's records are found through `bp`, which may be null. The GHCB MSR is left
// changed, so on the UEFI roads nothing may raise #VC afterwards.
extern "C" void sev_guest_setup(boot_params* bp);

// Adds what the kernel reads first to the identity maps at `top_table`, checks those, and returns them.
u64 sev_map_guest_tables(u64 top_table);

// Ends an SEV-SNP guest that has features this image cannot handle. The identity maps must be in force.
void snp_check_features();

}  // namespace boot
