// Making the pages of an SEV-SNP guest private or shared. Every failure ends the guest.
#pragma once

#include "types.h"

namespace boot {

// One 4 KiB page, which must be mapped encrypted. These do nothing in other guests, and need no GHCB page.
void snp_make_page_private(u64 paddr);
void snp_make_page_shared(u64 paddr);

// Makes the pages [start, end) private and validates them. This uses the boot GHCB.
void snp_accept_memory(u64 start, u64 end);

}  // namespace boot
