// Reading a processor's identification and feature bits, on anything from a 386 up.
#pragma once

#include "types.h"

namespace boot {

constexpr unsigned CPU_FEATURE_WORDS = 30;

// The words that the probe fills.
constexpr unsigned FEATURES_1_EDX = 0;
constexpr unsigned FEATURES_EXTENDED_EDX = 1;
constexpr unsigned FEATURES_1_ECX = 4;
constexpr unsigned FEATURES_EXTENDED_ECX = 6;
constexpr unsigned FEATURES_DERIVED = 8;
constexpr unsigned FEATURES_7_ECX = 16;

constexpr int FEATURE_FPU = FEATURES_1_EDX * 32 + 0;
constexpr int FEATURE_TSC = FEATURES_1_EDX * 32 + 4;
constexpr int FEATURE_RDRAND = FEATURES_1_ECX * 32 + 30;
constexpr int FEATURE_SNP_COHERENT = FEATURES_DERIVED * 32 + 4;  // no cache eviction needed after PVALIDATE

struct cpu_features {
  char vendor[12];
  int level;
  int family;
  int model;
  u32 flags[CPU_FEATURE_WORDS];

  [[nodiscard]] bool has(int feature) const { return (flags[feature / 32] >> (feature % 32) & 1) != 0; }
  void set(int feature) { flags[feature / 32] |= u32{1} << (feature % 32); }
};

void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx);

// Whether any of these EFLAGS bits can be changed.
bool eflags_bits_toggle(uintptr_t mask);

// Fills in what the processor can tell and leaves the rest of `cpu` as it is.
void read_cpu_features(cpu_features& cpu);

}  // namespace boot
