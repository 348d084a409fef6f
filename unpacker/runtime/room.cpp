// Whether the machine has the memory that the boot needs where the kernel goes, by the e820 table.
#include "unpacker/runtime/room.h"

#include "image_format.h"

namespace boot {
namespace {

u64 end_of(const boot_e820_entry& entry) { return saturating_add(entry.addr, entry.size); }

// Entries may come in any order and split one stretch of memory, so each pass takes in every entry that
// continues the stretch, and one that takes in none ends the search.
u64 usable_memory_from(const boot_params& bp, u64 start) {
  const u32 count = min<u32>(bp.e820_entries, E820_TABLE_ENTRIES);
  u64 end = start;
  for (u32 pass = 0; pass < count; pass++) {
    bool reached_further = false;
    for (u32 i = 0; i < count; i++) {
      const boot_e820_entry& entry = bp.e820_table[i];
      if (entry.type != E820_TYPE_RAM || entry.addr > end || end_of(entry) <= end) continue;
      end = end_of(entry);
      reached_further = true;
    }
    if (!reached_further) break;
  }
  return end - start;
}

u32 whole_mib(u64 bytes) { return min<u64>(bytes >> 20, U32_MAX); }

}  // namespace

boot_room boot_room_for(const boot_params& bp, u64 load_address) {
  const u64 start = max(align_up(load_address, bp.hdr.kernel_alignment), KERNEL_LINK_ADDRESS);
  const u64 needed = bp.hdr.init_size;
  return {start, needed, bp.e820_entries == 0 ? needed : usable_memory_from(bp, start)};
}

u32 mib_needed(const boot_room& room) { return whole_mib(room.needed + MIB - 1); }
u32 mib_usable(const boot_room& room) { return whole_mib(room.usable); }

}  // namespace boot
