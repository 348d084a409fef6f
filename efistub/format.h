// The formatter of the protected-mode part: conversions c, s, d, i, u, o, x, X and p with the usual flags,
// width, precision and the modifiers hh, h, l and ll. "%ls" and "%lc" take UTF-16 and write UTF-8. Any other
// directive ends the output.
#pragma once

#include <stdarg.h>

#include "types.h"

namespace boot {

// Both store at most `size` bytes, the terminator included, and return the length of the whole text.
int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int snprintf(char* buf, size_t size, const char* fmt, ...);

constexpr bool is_high_surrogate(u16 unit) { return (unit & 0xfc00) == 0xd800; }
constexpr bool is_low_surrogate(u16 unit) { return (unit & 0xfc00) == 0xdc00; }

constexpr unsigned utf8_length(u32 code_point) {
  return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
}

}  // namespace boot
