// The processor features that a kernel may require, and their names.
#pragma once

#include "required_cpu_features.h"
#include "unpacker/runtime/cpu_probe.h"

namespace boot::setup {

static_assert(FEATURE_FPU == FEATURES_1_EDX * 32 + CPUID_FPU_BIT);
constexpr int FEATURE_PSE = FEATURES_1_EDX * 32 + CPUID_PSE_BIT;
constexpr int FEATURE_MSR = FEATURES_1_EDX * 32 + CPUID_MSR_BIT;
constexpr int FEATURE_PAE = FEATURES_1_EDX * 32 + CPUID_PAE_BIT;
constexpr int FEATURE_CX8 = FEATURES_1_EDX * 32 + CPUID_CX8_BIT;
constexpr int FEATURE_CMOV = FEATURES_1_EDX * 32 + CPUID_CMOV_BIT;
constexpr int FEATURE_FXSR = FEATURES_1_EDX * 32 + CPUID_FXSR_BIT;
constexpr int FEATURE_SSE = FEATURES_1_EDX * 32 + CPUID_SSE_BIT;
constexpr int FEATURE_SSE2 = FEATURES_1_EDX * 32 + CPUID_SSE2_BIT;
constexpr int FEATURE_LM = FEATURES_EXTENDED_EDX * 32 + CPUID_LM_BIT;
constexpr int FEATURE_NOPL = 3 * 32 + 20;

// One pass over the table of names, so features must be asked for in rising order.
class feature_name_walk {
 public:
  // Empty for a feature without a name.
  const char* find(int feature);

 private:
  size_t offset_ = 0;
};

}  // namespace boot::setup
