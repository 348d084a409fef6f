// The setup program's formatter: conversions c, s, p, n, o, x, X, d, i and u with the usual flags, width and
// precision. Numbers are 32 bits wide, or 16 after "h". An unknown conversion is copied, with its "%".
#pragma once

#include <stdarg.h>

#include "types.h"

namespace boot::setup {

// Both store at most `size` bytes, which must be 1 or more, and return how many lie before the terminator.
int setup_vsprintf(char* buf, size_t size, const char* fmt, va_list args);
int setup_sprintf(char* buf, size_t size, const char* fmt, ...);

}  // namespace boot::setup
