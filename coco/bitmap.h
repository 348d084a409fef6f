// Bitmaps of little-endian 64-bit words. The last word may be cut short, so no routine touches a byte that
// holds none of the bits it was given.
#pragma once

#include "types.h"

namespace boot {

void __bitmap_set(void* map, u32 start, int len);
void __bitmap_clear(void* map, u32 start, int len);

// The first set, or clear, bit in [start, nbits); `nbits` if there is none.
u64 _find_next_bit(const void* map, u64 nbits, u64 start);
u64 _find_next_zero_bit(const void* map, u64 nbits, u64 start);

}  // namespace boot
