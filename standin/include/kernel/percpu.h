// Objects of which every processor has a copy of its own.
#pragma once

#include "types.h"

namespace boot {

constexpr u32 GFP_KERNEL = 0xcc0;

extern "C" {

extern const unsigned nr_cpu_ids;
extern const u64 __cpu_possible_mask[1];

// Itself a per-CPU variable, so it can only be read through GS.
extern uintptr_t this_cpu_off;

// The first set bit from `start` on, or `nbits`.
u64 _find_next_bit(const u64* bitmap, u64 nbits, u64 start);

// The copies are zero-filled. The result is null or a per-CPU pointer, which is no address by itself.
void* __alloc_percpu_gfp(size_t size, size_t alignment, u32 flags);
void free_percpu(void* object);
}

// The caller must stay on one processor for as long as it uses the copy.
template <typename T>
[[gnu::always_inline]] inline T& this_cpu_copy(T* object) {
  uintptr_t base;
  asm volatile("mov %%gs:%1, %0" : "=r"(base) : "m"(this_cpu_off));
  return *pointer_to<T>(base + address_of(object));
}

// The first possible processor from `start` on. There is none if the result is not below `nr_cpu_ids`.
[[gnu::always_inline]] inline u64 next_possible_cpu(u64 start) {
  return _find_next_bit(__cpu_possible_mask, nr_cpu_ids, start);
}

}  // namespace boot
