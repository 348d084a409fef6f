// The protected-mode part's `memcpy`.
#include "unpacker/memcpy.h"

#include "unpacker/console.h"

namespace boot {

void* memcpy(void* dst, const void* src, size_t n) {
  if (overlaps_from_above(dst, src, n)) print_warning("Avoiding potentially unsafe overlapping memcpy()!");
  return memmove(dst, src, n);
}

}  // namespace boot
