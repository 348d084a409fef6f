// The setup program's heap: what the loader allows between the zero-initialised data and the stack.
#pragma once

#include "types.h"

namespace boot::setup {

// The next free byte, and the end, which lies below it when the loader allows less than nothing.
extern u8* setup_heap;
extern u8* setup_heap_end;

// Returns false, and leaves the heap empty, if the loader does not say how much memory there is.
[[nodiscard]] bool heap_setup();

// Gives everything back.
void heap_reset();

inline bool heap_has_room(ptrdiff_t size) { return setup_heap_end - setup_heap >= size; }

// The caller has asked for room. Blocks follow each other without gaps, and even sizes keep them aligned.
template <typename T>
T* heap_take(size_t count) {
  static_assert(alignof(T) == 2);
  T* block = reinterpret_cast<T*>(setup_heap);
  setup_heap += count * sizeof(T);
  return block;
}

}  // namespace boot::setup
