// Taking a snapshot of the firmware's memory map.
#pragma once

#include "efistub/firmware/status.h"
#include "stub_tables.h"
#include "unpacker/efi_lookup.h"

namespace boot {

// How many descriptors the map may gain before the room that was set aside for it runs out.
constexpr u32 SPARE_DESCRIPTORS = 32;

// A new pool block for the caller. With `install` it is also a configuration table for the kernel.
efi_status fetch_memory_map(memmap_snapshot*& snapshot, bool install);

// Takes an installed snapshot back and frees it.
void withdraw_memory_map(memmap_snapshot* snapshot);

inline efi_memory_map descriptors_of(const memmap_snapshot& snapshot) {
  return {snapshot.descriptors(), snapshot.map_size, snapshot.descriptor_size};
}

}  // namespace boot
