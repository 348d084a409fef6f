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
  u64 usable;  // how far usable memory reaches from `start` without a gap

  [[nodiscard]] bool enough() const { return usable >= needed; }
};

// A block without e820 entries says nothing about memory, and is taken to have enough.
boot_room boot_room_for(const boot_params& bp, u64 load_address);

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
