// TDX guests: calls to the TDX module and through it to the hypervisor.
#pragma once

#include "arch/guest.h"

namespace boot {

// Both return the module's status. The basic form passes RCX, RDX and R8 to R11, and brings nothing back.
u64 tdcall_basic(u64 leaf, const tdx_module_args& args);
u64 tdcall_full(u64 leaf, tdx_module_args& args);

// Returns the hypervisor's status, and halts if the module refuses the call.
u64 __tdx_hypercall(tdx_module_args& args);

bool cpuid_has_tdx_signature();

// In a TDX guest, makes `port_io_ops` ask the hypervisor.
void tdx_detect_early();

// False when a page of [start, end) cannot be accepted.
[[nodiscard]] bool tdx_accept_memory(u64 start, u64 end);

}  // namespace boot
