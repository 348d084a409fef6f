// The 64-bit handlers of #VC, the exception that stands in for an intercept where the hypervisor cannot see
// the guest's registers. They emulate the instruction, or end the guest.
#pragma once

#include "x86.h"

namespace boot {

extern "C" {

// Before the self-relocation, when there can be no GHCB page: CPUID only.
void do_vc_no_ghcb(pt_regs* regs, u64 exit_code);

// After it: CPUID, RDTSC, RDTSCP and port I/O.
void vc_handle_boot(pt_regs* regs, u64 exit_code);
}

}  // namespace boot
