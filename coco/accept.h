// Accepting memory, which a TDX or SEV-SNP guest must do before it first touches it.
#pragma once

#include "unaccepted_memory.h"

namespace boot {

// Null until `unaccepted_table_init` or the UEFI stub has set it.
extern efi_unaccepted_memory* unaccepted_table;

// Looks for the table among those of the firmware that `active_boot_params` names.
[[nodiscard]] bool unaccepted_table_init();

// Accepts every unit that [start, end) touches and that the table still marks, and takes the marks away.
void accept_memory(u64 start, u64 end);

// Accepts the pages [start, end), or never returns.
//
// The UEFI stub may call this between ExitBootServices and its call of `sev_guest_setup`, not later. It need
// only have set `active_boot_params` and filled `efi_info`. The firmware's page tables, IDT and GHCB stay in
// force, and the GHCB MSR and the interrupt flag are left as they were found.
void platform_accept_range(u64 start, u64 end);

}  // namespace boot
