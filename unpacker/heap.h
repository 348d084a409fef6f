// The unpacker's bump heap. Blocks are not freed one by one: the heap starts again when none is live.
#pragma once

#include "types.h"

namespace boot {

// Sets the heap's bounds unless that has been done.
void boot_heap_setup();

// The heap lies in the running copy of the image, so this tells where that is.
u64 boot_heap_address();

[[nodiscard]] void* boot_heap_alloc(int size);
void boot_heap_release(void* block);

}  // namespace boot
