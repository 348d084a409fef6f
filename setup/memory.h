// The BIOS's three accounts of memory.
#pragma once

namespace boot::setup {

// Fills the e820 table, `alt_mem_k` and `ext_mem_k`. The kernel takes the best that it finds.
void memory_detect();

}  // namespace boot::setup
