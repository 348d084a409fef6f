// The command-line options that keep the kernel out of some memory: "memmap", "mem" and "hugepages".
#pragma once

#include "types.h"

namespace boot {

constexpr unsigned MAX_MEMMAP_RANGES = 4;

struct memory_options {
  u64 memory_limit;  // the kernel must end at or below this
  memory_range memmap_ranges[MAX_MEMMAP_RANGES];
  unsigned memmap_range_count;
  bool memmap_overflow;  // there are more ranges than we can avoid
  bool gb_page_size_selected;
  u64 gb_pages_to_keep;
};

// `cmdline` may be null; the options can only lower `memory_limit`. Needs the heap.
memory_options parse_memory_options(const char* cmdline, u64 memory_limit);

}  // namespace boot
