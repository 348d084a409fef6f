// What the image tool and the image's own code agree on: the kernel's addresses and the records in the file.
#pragma once

#include "types.h"
#include "x86.h"

namespace boot {

// The kernel is linked to have its first text byte at these addresses. A virtual load address is counted
// from the start of the mapping area, so KERNEL_LINK_ADDRESS also means "not relocated".
constexpr u64 KERNEL_LINK_ADDRESS = 16 * MIB;
constexpr u64 KERNEL_MAP_START = 0xffffffff80000000;
constexpr u64 KERNEL_MAP_SIZE = GIB;
constexpr u64 KERNEL_TEXT_START = KERNEL_MAP_START + KERNEL_LINK_ADDRESS;
constexpr u64 KERNEL_ALIGNMENT = LARGE_PAGE_SIZE;
constexpr u64 KERNEL_MAX_SIZE = KERNEL_MAP_SIZE - KERNEL_LINK_ADDRESS;

// The unpacker's heap must hold a copy of the kernel's program headers.
constexpr u32 BOOT_HEAP_SIZE = 64 * KIB;

// Facts about the packed kernel, which the image tool writes into the read-only data.
struct build_constants {
  u64 kernel_mem_size;
  u64 kernel_text_size;
  u32 payload_packed_len;
  u32 payload_unpacked_len;
  u64 kernel_bss_offset;
};
static_assert(sizeof(build_constants) == 32);

// The memory that holds first the unpacked payload and then the placed kernel.
constexpr u64 kernel_region_size(const build_constants& build) {
  return align_up(max<u64>(build.payload_unpacked_len, build.kernel_mem_size), KERNEL_ALIGNMENT);
}

// A word of `kernel_reloc_table` is the low half of a kernel virtual address; this is the distance of that
// place from the first text byte.
constexpr u64 reloc_place_offset(u32 word) {
  return static_cast<u64>(i64{static_cast<i32>(word)}) - KERNEL_TEXT_START;
}

struct kernel_info {
  u32 magic;
  u32 fixed_size;
  u32 total_size;
  u32 max_setup_data_type;
};
static_assert(sizeof(kernel_info) == 16);

// A record of the `.compat` section: where firmware of another machine type enters the image.
struct compat_entry {
  u8 type;
  u8 length;
  u16 machine;
  u32 entry;
};
static_assert(sizeof(compat_entry) == 8);

}  // namespace boot
