// The processors' own areas. A per-CPU pointer is an offset into them.
#include "kernel/percpu.h"

#include "coco/bitmap.h"
#include "standin/layer/internal.h"

using namespace standin;

namespace {

// Hands out 16-byte slots that exist once in every processor's area, with one bitmap to track them
// for all areas. An allocation returns the slot's offset within an area, not an address;
// `copy_for_cpu` adds an area's base to reach one processor's copy.
constexpr unsigned SLOT_COUNT = 63;

struct alignas(16) slot {
  u8 bytes[16];
};

// No two areas share a cache line, nor the neighbour that the processor fetches with it.
struct alignas(128) cpu_area {
  uintptr_t this_cpu_off;
  slot slots[SLOT_COUNT];
};
static_assert(offsetof(cpu_area, this_cpu_off) == THIS_CPU_OFF_ADDRESS);

cpu_area areas[CPU_COUNT];
u64 slots_in_use;

}  // namespace

const unsigned boot::nr_cpu_ids = CPU_COUNT;
const u64 boot::__cpu_possible_mask[1] = {bit(CPU_COUNT) - 1};

u64 boot::_find_next_bit(const u64* bitmap, u64 nbits, u64 start) {
  return _find_next_bit(static_cast<const void*>(bitmap), nbits, start);
}

void* boot::__alloc_percpu_gfp(size_t size, size_t alignment, u32 /*flags*/) {
  // Bit 63 is never set, so the complement is never 0, for which the builtin's result is
  // undefined. An index of 63 means that every slot is taken.
  const unsigned index = __builtin_ctzll(~slots_in_use);
  if (index == SLOT_COUNT || size > sizeof(slot) || alignment > alignof(slot)) return nullptr;
  slots_in_use |= bit(index);
  for (cpu_area& area : areas) area.slots[index] = {};
  return pointer_to(offsetof(cpu_area, slots) + index * sizeof(slot));
}

void boot::free_percpu(void* object) {
  // The slots start at offset 16, so the pointer 48 gives index 2. A pointer below them wraps to a
  // huge index and is refused.
  const u64 index = (address_of(object) - offsetof(cpu_area, slots)) / sizeof(slot);
  if (require(index < SLOT_COUNT && (slots_in_use & bit(index)) != 0, "no such per-CPU object"))
    slots_in_use &= ~bit(index);
}

uintptr_t standin::prepare_cpu_area(unsigned cpu) {
  return areas[cpu].this_cpu_off = address_of(&areas[cpu]);
}

void* standin::copy_for_cpu(const void* object, unsigned cpu) {
  return pointer_to(address_of(&areas[cpu]) + address_of(object));
}

bool standin::any_percpu_object() { return slots_in_use != 0; }
