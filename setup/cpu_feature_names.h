// The processor features that a kernel may require, and their names.
#pragma once

#include "unpacker/runtime/cpu_probe.h"

namespace boot::setup {

constexpr int FEATURE_PSE = FEATURES_1_EDX * 32 + 3;
constexpr int FEATURE_MSR = FEATURES_1_EDX * 32 + 5;
constexpr int FEATURE_PAE = FEATURES_1_EDX * 32 + 6;
constexpr int FEATURE_CX8 = FEATURES_1_EDX * 32 + 8;
constexpr int FEATURE_CMOV = FEATURES_1_EDX * 32 + 15;
constexpr int FEATURE_FXSR = FEATURES_1_EDX * 32 + 24;
constexpr int FEATURE_SSE = FEATURES_1_EDX * 32 + 25;
constexpr int FEATURE_SSE2 = FEATURES_1_EDX * 32 + 26;
constexpr int FEATURE_LM = FEATURES_EXTENDED_EDX * 32 + 29;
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
