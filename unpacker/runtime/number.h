// Numbers from text. Base 0 means decimal, or octal after "0", or hexadecimal after "0x".
#pragma once

#include "types.h"

namespace boot {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr char to_lower(char letter) { return static_cast<char>(letter | 0x20); }
constexpr bool is_hex_digit(char c) { return is_digit(c) || (to_lower(c) >= 'a' && to_lower(c) <= 'f'); }

// Never fails: text without digits is 0 and a value that does not fit wraps. `endp` may be null.
u64 simple_strtoull(const char* cp, const char** endp, unsigned base);

// The whole text must be the number, apart from a leading '+' and one trailing newline.
// Returns 0, -ERR_RANGE or -ERR_INVALID.
[[nodiscard]] int kstrtoull(const char* s, unsigned base, u64* res);
[[nodiscard]] inline int _kstrtoul(const char* s, unsigned base, u64* res) { return kstrtoull(s, base, res); }

// A number in base 0 with an optional suffix K, M, G, T, P or E. `retptr` may be null.
u64 memparse(const char* ptr, const char** retptr);

}  // namespace boot
