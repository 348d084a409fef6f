// Numbers from text.
#include "unpacker/runtime/number.h"

namespace boot {
namespace {

struct scanned_number {
  u64 value;
  const char* digits;
  const char* end;
  bool overflowed;
};

unsigned digit_value(char c) { return is_digit(c) ? c - '0' : to_lower(c) - 'a' + 10; }

scanned_number scan_number(const char* text, unsigned base) {
  const bool hex_prefix = text[0] == '0' && to_lower(text[1]) == 'x';
  if (base == 0) base = hex_prefix && is_hex_digit(text[2]) ? 16 : text[0] == '0' ? 8 : 10;
  if (base == 16 && hex_prefix) text += 2;

  scanned_number number{0, text, text, false};
  for (; is_hex_digit(*number.end) && digit_value(*number.end) < base; number.end++) {
    number.overflowed |= __builtin_mul_overflow(number.value, base, &number.value);
    number.overflowed |= __builtin_add_overflow(number.value, digit_value(*number.end), &number.value);
  }
  return number;
}

}  // namespace

u64 simple_strtoull(const char* cp, const char** endp, unsigned base) {
  const scanned_number number = scan_number(cp, base);
  if (endp != nullptr) *endp = number.end;
  return number.value;
}

int kstrtoull(const char* s, unsigned base, u64* res) {
  const scanned_number number = scan_number(*s == '+' ? s + 1 : s, base);
  if (number.overflowed) return -ERR_RANGE;
  if (number.end == number.digits || number.end[*number.end == '\n' ? 1 : 0] != '\0') return -ERR_INVALID;
  *res = number.value;
  return 0;
}

u64 memparse(const char* ptr, const char** retptr) {
  static constexpr char SUFFIXES[] = {'k', 'm', 'g', 't', 'p', 'e'};
  u64 value = simple_strtoull(ptr, &ptr, 0);
  for (unsigned i = 0; i < count_of(SUFFIXES); i++) {
    if (to_lower(*ptr) != SUFFIXES[i]) continue;
    value <<= 10 * (i + 1);
    ptr++;
    break;
  }
  if (retptr != nullptr) *retptr = ptr;
  return value;
}

}  // namespace boot
