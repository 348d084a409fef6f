// The protected-mode part's `memcpy`. It stands apart from the other string routines because it can print.
#pragma once

#include "unpacker/runtime/string.h"

namespace boot {

// Gives the right result for any overlap, and warns about the one that a forward copy would corrupt.
void* memcpy(void* dst, const void* src, size_t n);

}  // namespace boot
