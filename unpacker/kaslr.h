// Choosing the kernel's physical and virtual load addresses at random.
#pragma once

#include "types.h"

namespace boot {

// The physical memory that the kernel can map at each paging depth.
constexpr u64 MEMORY_LIMIT_4_LEVELS = bit(46);
constexpr u64 MEMORY_LIMIT_5_LEVELS = bit(52);

// `input` is the packed payload in the running image and `size` what the kernel needs, a multiple of 2 MiB.
// `output` and `virt` come in as the defaults, and each is replaced only by a random choice.
void choose_load_addresses(u64 input, u64& output, u64 size, u64& virt);

}  // namespace boot
