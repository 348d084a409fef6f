// Accepting memory in an SEV-SNP guest that still runs on the firmware's page tables and #VC handler.
#pragma once

#include "types.h"

namespace boot {

// Whether this is an SEV-SNP guest that asked for memory before its `sev_guest_setup`, as only the stub does.
bool snp_runs_under_firmware();

// Like `snp_accept_memory`, but without a GHCB page. `active_boot_params` must lead to the firmware's tables.
void snp_accept_under_firmware(u64 start, u64 end);

}  // namespace boot
