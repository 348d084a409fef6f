// Memory and string routines. The names are the C library's; where the results differ, it says so here.
#pragma once

#include "types.h"

namespace boot {

// 0 when equal and 1 otherwise: there is no ordering.
int memcmp(const void* a, const void* b, size_t n);
void* memset(void* dst, int c, size_t n);
void* memmove(void* dst, const void* src, size_t n);

int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
size_t strnlen(const char* s, size_t maxlen);
size_t strlen(const char* s);
char* strstr(const char* haystack, const char* needle);
char* strchr(const char* s, int c);

bool text_starts_with(const char* text, const char* prefix);

// Moves `text` past `prefix` if it begins with it.
[[nodiscard]] bool skip_prefix(const char*& text, const char* prefix);

// The one overlap that a forward copy would corrupt.
inline bool overlaps_from_above(const void* dst, const void* src, size_t n) {
  return address_of(dst) > address_of(src) && address_of(dst) - address_of(src) < n;
}

}  // namespace boot
