// The choice between 4-level and 5-level paging, and the trampoline that switches between them.
#pragma once

#include "bootparam.h"

namespace boot {

extern u32 five_level_paging;
extern u32 pgdir_shift;
extern u32 ptrs_per_p4d;

bool cpu_has_five_levels();
bool five_levels_are_on();

// Copies the trampoline's code to `copy`, which will run at the physical `address`. Returns its length.
size_t install_trampoline(u8* copy, u32 address);

// Makes the page at `table` a fifth level above the tables at `root`.
void build_fifth_level(u64* table, u64 root);

// The 4-level table that maps the start of the current 5-level address space.
u64* first_fourth_level_table();

// Decides, and switches if need be. The new top-level table then lives on in the page `top_page`.
extern "C" void configure_paging_levels(boot_params* bp, void* top_page);

}  // namespace boot
