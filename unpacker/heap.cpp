// The unpacker's bump heap.
#include "unpacker/heap.h"

#include "image_format.h"

namespace boot {
namespace {

constexpr u64 BLOCK_ALIGNMENT = 8;

alignas(BLOCK_ALIGNMENT) u8 boot_heap_area[BOOT_HEAP_SIZE];
u64 boot_heap_start;
u64 boot_heap_end;
u64 boot_heap_next;
u32 boot_heap_live_count;

}  // namespace

void boot_heap_setup() {
  if (boot_heap_start != 0) return;
  boot_heap_start = boot_heap_next = address_of(boot_heap_area);
  boot_heap_end = boot_heap_start + sizeof boot_heap_area;
}

u64 boot_heap_address() { return boot_heap_start; }

void* boot_heap_alloc(int size) {
  if (size < 0) return nullptr;
  const u64 block = align_up(boot_heap_next, BLOCK_ALIGNMENT);
  boot_heap_next = block + size;
  if (boot_heap_next >= boot_heap_end) return nullptr;
  boot_heap_live_count++;
  return pointer_to(block);
}

void boot_heap_release(void*) {
  if (--boot_heap_live_count == 0) boot_heap_next = boot_heap_start;
}

}  // namespace boot
