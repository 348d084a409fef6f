// The ACPI root pointer, and the memory that the SRAT says cannot be unplugged.
#pragma once

#include "types.h"

namespace boot {

constexpr unsigned MAX_IMMOVABLE_RANGES = 2048;

extern memory_range immovable_ranges[MAX_IMMOVABLE_RANGES];

// The physical address of the RSDP, or 0.
u64 acpi_find_rsdp();

// Fills `immovable_ranges` and returns their number; 0 means that nothing is known.
unsigned srat_collect_fixed_memory();

}  // namespace boot
