// The C symbols that the compiler calls on its own, for programs that have no console to warn on.
#include "unpacker/runtime/string.h"

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) { return boot::memmove(dst, src, n); }

void* memset(void* dst, int c, size_t n) { return boot::memset(dst, c, n); }
}
