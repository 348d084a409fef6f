// The seam to the instructions of confidential guests. Host tests link it to a model of the platform.
#pragma once

#include "types.h"

namespace boot {

// Each member is the register of that name.
struct tdx_module_args {
  u64 rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
static_assert(sizeof(tdx_module_args) == 13 * 8);

namespace arch {

// The hypervisor sees none of these, but an SVSM takes its arguments and leaves its results there.
struct svsm_registers {
  u64 rax, rcx, rdx, r8, r9;
};

void vmgexit(svsm_registers& registers);

inline void vmgexit() {
  svsm_registers unused{};
  vmgexit(unused);
}

enum class rmp_page_size : u8 { small, large };

struct pvalidate_result {
  u32 status;
  bool unchanged;  // the page already was in the state asked for
};

[[nodiscard]] pvalidate_result pvalidate(u64 address, rmp_page_size size, bool validate);
[[nodiscard]] u32 rmpadjust(u64 address, rmp_page_size size, u64 attributes);

// Loads all of `args`, and stores it again afterwards. Returns RAX.
extern "C" u64 tdcall(u64 leaf, tdx_module_args& args);

u64 read_xcr0();

// Whether `place` holds `value` when it is read through the page tables at `top_table`. Those tables may turn
// every read into noise, so nothing else is read while they are in force.
[[nodiscard]] bool reads_back_through(u64 top_table, const u64& place, u64 value);

// Leaves the hypervisor no stack on which an injected event could bring the guest back to life.
[[noreturn]] void halt_without_stack();

}  // namespace arch
}  // namespace boot
