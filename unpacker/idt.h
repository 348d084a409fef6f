// The boot IDT and its handlers. A vector without a gate ends in a triple fault.
#pragma once

#include "x86.h"

namespace boot {

extern "C" {

// Before the self-relocation, and after it.
void load_first_stage_idt();
void load_second_stage_idt();

// Called by the stubs of idt_entries.S.
void handle_boot_page_fault(pt_regs* regs, u64 error_code);
void handle_boot_nmi(pt_regs* regs, u64 error_code);
}

// From here to the jump into the kernel nothing may fault.
void teardown_boot_idt();

}  // namespace boot
