// The C symbols that the compiler and zlib call.
#include "unpacker/memcpy.h"

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) { return boot::memcpy(dst, src, n); }

void* memset(void* dst, int c, size_t n) { return boot::memset(dst, c, n); }

void zmemcpy(unsigned char* dst, const unsigned char* src, unsigned n) { boot::memcpy(dst, src, n); }
}
