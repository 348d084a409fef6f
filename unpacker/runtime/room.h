// Whether the machine has the memory that the boot needs where the kernel goes, by the e820 table.
#pragma once

#include "bootparam.h"

namespace boot {

// Without random addresses the kernel is unpacked at `start`, the load address rounded up to
// `kernel_alignment` and at least 16 MiB, and the image moves itself to the top of [start, start +
// init_size), so all of that must be usable memory whatever addresses are chosen later.
struct boot_room {
  u64 start;
  u64 needed;  // `init_size`, which holds the kernel, its unpacked payload and the moved image
  u64 usable;  // how far usable memory reaches from `start` without a gap, by the entries that were read
  bool whole;  // whether those were all the table's entries

  // What was not read may hold the rest, so only the whole table can show too little.
  [[nodiscard]] bool enough() const { return usable >= needed || !whole; }
};

// The chain is read no further, so that one that runs in a circle ends too, and the merge of entries stays
// short. A table that goes on further is not seen whole. The 32-bit entry reads as far.
constexpr u32 CHAIN_NODES_READ = 256;
constexpr u32 EXTENSION_ENTRIES_READ = 1024;

// A full table may go on in `setup_data` nodes, which are read where the whole node lies below
// `readable_end`: U64_MAX reads them all, and 0 none, where nothing but the block is known to be mapped. A
// block without e820 entries says nothing about memory, and is taken to have enough.
boot_room boot_room_for(const boot_params& bp, u64 load_address, u64 readable_end = 0);

// What a machine without that room is told, with `mib_needed`, the MiB of `start`, `init_size` and
// `mib_usable`.
constexpr char TOO_LITTLE_MEMORY[] =
    "Too little memory: the boot needs %u MiB of usable memory from %u MiB (init_size %#x), and there are %u "
    "MiB.\n";

// Its two figures in whole MiB, the need rounded up and the room down, so that they never look equal while
// the room is short.
u32 mib_needed(const boot_room& room);
u32 mib_usable(const boot_room& room);

}  // namespace boot
