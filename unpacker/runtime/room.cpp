// Whether the machine has the memory that the boot needs where the kernel goes, by the e820 table.
#include "unpacker/runtime/room.h"

#include "image_format.h"

namespace boot {
namespace {

u64 end_of(const boot_e820_entry& entry) { return saturating_add(entry.addr, entry.size); }

bool readable(u64 address, u64 size, u64 readable_end) {
  return address <= readable_end && size <= readable_end - address;
}

// Hands `visit` every entry of the table and, when it is full, those of the extension nodes in the chain.
// False when there may be more than it was handed.
template <typename Visit>
bool visit_entries(const boot_params& bp, u64 readable_end, Visit visit) {
  const u32 count = min<u32>(bp.e820_entries, E820_TABLE_ENTRIES);
  for (u32 i = 0; i < count; i++) visit(bp.e820_table[i]);
  if (count < E820_TABLE_ENTRIES) return true;  // only the entries past the 128th travel in the chain

  u64 entries = 0;
  u32 nodes = 0;
  for (u64 address = bp.hdr.setup_data; address != 0; address = pointer_to<setup_data>(address)->next) {
    if (++nodes > CHAIN_NODES_READ || !readable(address, sizeof(setup_data), readable_end)) return false;
    const setup_data& node = *pointer_to<setup_data>(address);
    if (node.type != SETUP_DATA_E820_EXTENSION) continue;
    if (!readable(address + sizeof node, node.len, readable_end)) return false;
    const u32 count_here = node.len / sizeof(boot_e820_entry);
    entries += count_here;
    if (entries > EXTENSION_ENTRIES_READ) return false;
    const auto* extension = reinterpret_cast<const boot_e820_entry*>(&node + 1);
    for (u32 i = 0; i < count_here; i++) visit(extension[i]);
  }
  return true;
}

// Entries may come in any order and split one stretch of memory, so each pass takes in every entry that
// continues the stretch, and one that takes in none ends the search. Each pass that goes on ends the stretch
// at the end of another entry, so there are no more passes than entries.
u64 usable_memory_from(const boot_params& bp, u64 start, u64 readable_end, bool& whole) {
  u64 end = start;
  for (bool reached_further = true; reached_further;) {
    reached_further = false;
    whole = visit_entries(bp, readable_end, [&](const boot_e820_entry& entry) {
      if (entry.type != E820_TYPE_RAM || entry.addr > end || end_of(entry) <= end) return;
      end = end_of(entry);
      reached_further = true;
    });
  }
  return end - start;
}

u32 whole_mib(u64 bytes) { return min<u64>(bytes >> 20, U32_MAX); }

}  // namespace

boot_room boot_room_for(const boot_params& bp, u64 load_address, u64 readable_end) {
  const u64 start = max(align_up(load_address, bp.hdr.kernel_alignment), KERNEL_LINK_ADDRESS);
  const u64 needed = bp.hdr.init_size;
  if (bp.e820_entries == 0) return {start, needed, needed, true};
  bool whole = true;
  const u64 usable = usable_memory_from(bp, start, readable_end, whole);
  return {start, needed, usable, whole};
}

u32 mib_needed(const boot_room& room) { return whole_mib(room.needed + MIB - 1); }
u32 mib_usable(const boot_room& room) { return whole_mib(room.usable); }

}  // namespace boot
