// The road through a boot sector of our own. Its `loader_options`, with their defaults:
//
//   segment=0x2000  the setup segment         entry=0x20     CS less that segment
//   ss=SEGMENT      the loader's stack        sp=0x9200
//   heap=0x9000     heap_end_ptr; 0: no heap  sectors=0      how many setup sectors to load; 0: all
//   old=0           1: the old command line   hook=0         1: set `realmode_swtch`
//   shut_a20=0      1: and the BIOS no help   stop=0         1: `code32_start` is a halt in the boot sector
//   vid_mode        as in the file            address=1M     where the protected-mode part goes:
//   `code32_start` teletype=0      1: log each character for the BIOS teletype at `teletype_log`
#pragma once

#include "tests/machine/roads.h"

namespace boot::test {

// What the setup segment holds wherever nothing was loaded.
constexpr u8 UNUSED_MEMORY = 0xa5;

words boot_sector_road(const boot_plan& plan, const host::scratch_folder& folder);

// Where a label of the boot sector lies in the machine.
u64 boot_sector_address(const std::string& label);

}  // namespace boot::test
