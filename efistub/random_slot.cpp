// Allocating pages at a random place.
#include "efistub/random_slot.h"

#include "efistub/firmware/owned.h"
#include "efistub/memory_map.h"
#include "efistub/soft_reserve.h"

namespace boot {
namespace {

struct slot_rules {
  u64 size, align, lowest, highest;

  [[nodiscard]] u64 first_slot(const efi_memory_descriptor& memory) const {
    return align_up(max(memory.physical_start, lowest), align);
  }

  [[nodiscard]] u64 slot_count(const efi_memory_descriptor& memory) const {
    if (memory.type != efi_memory_type::conventional || memory.number_of_pages == 0) return 0;
    if ((memory.attribute & EFI_MEMORY_HOT_PLUGGABLE) != 0 || is_soft_reserved(memory)) return 0;
    const u64 last_byte = min(range_of(memory).end() - 1, highest);
    if (size > last_byte) return 0;
    const u64 first = first_slot(memory);
    const u64 last = align_down(last_byte - size + 1, align);
    return first <= last ? (last - first) / align + 1 : 0;
  }
};

bool is_mirrored(const efi_memory_descriptor& memory) {
  return (memory.attribute & EFI_MEMORY_MORE_RELIABLE) != 0;
}

// 0 when there is no slot.
u64 choose_slot(const efi_memory_map& map, const slot_rules& rules, u32 random) {
  u64 total = 0, mirrored = 0;
  for (const efi_memory_descriptor& memory : map) {
    total += rules.slot_count(memory);
    if (is_mirrored(memory)) mirrored += rules.slot_count(memory);
  }

  u64 target = random * (mirrored != 0 ? mirrored : total) >> 32;
  for (const efi_memory_descriptor& memory : map) {
    if (mirrored != 0 && !is_mirrored(memory)) continue;
    const u64 count = rules.slot_count(memory);
    if (target < count) return rules.first_slot(memory) + target * rules.align;
    target -= count;
  }
  return 0;
}

}  // namespace

efi_status efi_alloc_random_slot(u64 size, u64 align, u64& address, u32 random, efi_memory_type type,
                                 u64 lowest, u64 highest) {
  memmap_snapshot* fetched;
  if (const efi_status status = fetch_memory_map(fetched, false)) return status;
  const pool_block snapshot(fetched);

  align = max(align, PAGE_SIZE);
  const slot_rules rules{align_up(size, PAGE_SIZE), align, lowest != 0 ? lowest : align, highest};
  const u64 slot = choose_slot(descriptors_of(*snapshot), rules, random);
  if (slot == 0) return EFI_OUT_OF_RESOURCES;
  const efi_status status = alloc_pages_at(size, slot, type);
  if (!failed(status)) address = slot;
  return status;
}

}  // namespace boot
