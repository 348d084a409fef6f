// Whether the processor can run the kernel. Everything up to here runs on a 386.
#pragma once

#include "unpacker/runtime/cpu_probe.h"

namespace boot::setup {

// Its `level` is 3, 4, the family, or 64 for a processor with long mode.
extern cpu_features cpu_info;

// Fills `cpu_info` and switches on what the vendor lets us. `*missing` becomes the required feature words
// that are still absent, or null. Each pointer may be null. Returns 0 or -1.
int cpu_check(int* level, int* required_level, u32** missing);

// Returns 0, or -1 after printing what is wrong.
[[nodiscard]] int cpu_validate();

}  // namespace boot::setup
