// Reading a processor's identification and feature bits.
#include "unpacker/runtime/cpu_probe.h"

#include "arch/cpu.h"

namespace boot {
namespace {

// A processor that lacks a range of leaves may answer with anything, so a highest leaf must be plausible.
constexpr u32 LEAVES_PER_RANGE = 0x10000;

bool has_fpu() {
  constexpr u16 CONTROL_DEFINED_BITS = 0x103f;
  constexpr u16 CONTROL_AFTER_RESET = 0x003f;
  const uintptr_t cr0 = arch::read_cr0();
  if ((cr0 & (CR0_EM | CR0_TS)) != 0) arch::write_cr0(cr0 & ~uintptr_t{CR0_EM | CR0_TS});
  const auto [status, control] = arch::reset_fpu();
  return status == 0 && (control & CONTROL_DEFINED_BITS) == CONTROL_AFTER_RESET;
}

void read_basic_leaves(cpu_features& cpu) {
  u32 highest, vendor[3];
  cpuid_query(0, 0, &highest, &vendor[0], &vendor[2], &vendor[1]);
  __builtin_memcpy(cpu.vendor, vendor, sizeof vendor);

  if (highest >= 1 && highest < LEAVES_PER_RANGE) {
    u32 signature, unused;
    cpuid_query(1, 0, &signature, &unused, &cpu.flags[FEATURES_1_ECX], &cpu.flags[FEATURES_1_EDX]);
    cpu.level = cpu.family = static_cast<int>(signature >> 8 & 0xf);
    cpu.model = static_cast<int>(signature >> 4 & 0xf);
    if (cpu.family >= 6) cpu.model += static_cast<int>(signature >> 16 & 0xf) * 16;
  }
  if (highest >= 7) cpu.flags[FEATURES_7_ECX] = arch::cpuid(7).ecx;
}

void read_extended_leaves(cpu_features& cpu) {
  const u32 highest = arch::cpuid(CPUID_EXTENDED).eax;
  if (highest >= CPUID_EXTENDED_FEATURES && highest < CPUID_EXTENDED + LEAVES_PER_RANGE) {
    const arch::cpuid_result features = arch::cpuid(CPUID_EXTENDED_FEATURES);
    cpu.flags[FEATURES_EXTENDED_EDX] = features.edx;
    cpu.flags[FEATURES_EXTENDED_ECX] = features.ecx;
  }
  if (highest >= CPUID_ENCRYPTED_MEMORY && (arch::cpuid(CPUID_ENCRYPTED_MEMORY).ebx & bit(31)) != 0)
    cpu.set(FEATURE_SNP_COHERENT);
}

}  // namespace

void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx) {
  const arch::cpuid_result result = arch::cpuid(leaf, subleaf);
  *eax = result.eax;
  *ebx = result.ebx;
  *ecx = result.ecx;
  *edx = result.edx;
}

bool eflags_bits_toggle(uintptr_t mask) {
  const uintptr_t saved = arch::read_flags();
  arch::write_flags(saved ^ mask);
  const uintptr_t changed = arch::read_flags() ^ saved;
  arch::write_flags(saved);
  return (changed & mask) != 0;
}

void read_cpu_features(cpu_features& cpu) {
  if (has_fpu()) cpu.set(FEATURE_FPU);
  if (!eflags_bits_toggle(EFLAGS_ID)) return;
  read_basic_leaves(cpu);
  read_extended_leaves(cpu);
}

}  // namespace boot
