// Memory and string routines.
#include "unpacker/runtime/string.h"

#include "arch/cpu.h"

namespace boot {

int memcmp(const void* a, const void* b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (static_cast<const u8*>(a)[i] != static_cast<const u8*>(b)[i]) return 1;
  return 0;
}

void* memset(void* dst, int c, size_t n) {
  for (size_t i = 0; i < n; i++) static_cast<u8*>(dst)[i] = static_cast<u8>(c);
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  if (overlaps_from_above(dst, src, n)) {
    while (n-- != 0) static_cast<u8*>(dst)[n] = static_cast<const u8*>(src)[n];
  } else {
    arch::copy_forward(dst, src, n);
  }
  return dst;
}

int strcmp(const char* a, const char* b) {
  for (; *a == *b && *a != '\0'; a++) b++;
  return static_cast<u8>(*a) - static_cast<u8>(*b);
}

int strncmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return static_cast<u8>(a[i]) < static_cast<u8>(b[i]) ? -1 : 1;
    if (a[i] == '\0') break;
  }
  return 0;
}

size_t strnlen(const char* s, size_t maxlen) {
  size_t length = 0;
  while (length < maxlen && s[length] != '\0') length++;
  return length;
}

size_t strlen(const char* s) { return strnlen(s, SIZE_MAX); }

char* strstr(const char* haystack, const char* needle) {
  const size_t length = strlen(needle);
  for (; strncmp(haystack, needle, length) != 0; haystack++)
    if (*haystack == '\0') return nullptr;
  return const_cast<char*>(haystack);
}

char* strchr(const char* s, int c) {
  for (; *s != static_cast<char>(c); s++)
    if (*s == '\0') return nullptr;
  return const_cast<char*>(s);
}

bool text_starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool skip_prefix(const char*& text, const char* prefix) {
  if (!text_starts_with(text, prefix)) return false;
  text += strlen(prefix);
  return true;
}

}  // namespace boot
