// The unpacker's identity page tables. They only grow, from a fixed pool of pages inside the image.
#pragma once

#include "bootparam.h"
#include "x86.h"

namespace boot {

constexpr unsigned PAGE_TABLE_AREA_PAGES = 32;
constexpr unsigned ENTRY32_TABLE_PAGES = 6;  // at the start of the area, when the 32-bit entry has run

extern "C" u8 page_table_area[PAGE_TABLE_AREA_PAGES * PAGE_SIZE];

// The bits of an entry that hold an address.
extern u64 physical_mask;

// Maps the image and what the loader handed over, and switches to those tables.
extern "C" void init_identity_maps(boot_params* bp);

// Maps [start, end), rounded out to 2 MiB. Halts when the pool is used up.
void add_identity_map(u64 start, u64 end);

// Changes the 4 KiB entry of `address`. Returns 0, or -ERR_NO_MEMORY when a large page cannot be split.
[[nodiscard]] int change_page_flags(u64 address, u64 set, u64 clear);
[[nodiscard]] int mark_page_decrypted(u64 address);
[[nodiscard]] int mark_page_encrypted(u64 address);
[[nodiscard]] int mark_page_not_present(u64 address);

// The table that CR3 or a page-table entry points at.
u64* table_at(u64 entry);

}  // namespace boot
