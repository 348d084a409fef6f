// The setup program's formatter.
#include "setup/format.h"

#include "unpacker/runtime/number.h"
#include "unpacker/runtime/string.h"

namespace boot::setup {
namespace {

constexpr int ZERO_PAD = 0x01;
constexpr int SIGNED = 0x02;
constexpr int PLUS_SIGN = 0x04;
constexpr int SPACE_SIGN = 0x08;
constexpr int LEFT_JUSTIFY = 0x10;
constexpr int LOWER_CASE = 0x20;  // also the bit that makes a letter lower case, and that digits have anyway
constexpr int SPECIAL = 0x40;

constexpr int NOT_GIVEN = -1;

// Drops what does not fit.
struct text_buffer {
  char* next;
  char* end;

  void put(char c, int count = 1) {
    for (; count > 0 && next != end; count--) *next++ = c;
  }
};

struct field {
  int flags;
  int width;
  int precision;
  bool half_size;
};

int flag_for(char c) {
  switch (c) {
    case '-': return LEFT_JUSTIFY;
    case '+': return PLUS_SIGN;
    case ' ': return SPACE_SIGN;
    case '#': return SPECIAL;
    case '0': return ZERO_PAD;
    default: return 0;
  }
}

int read_decimal(const char*& fmt) { return static_cast<int>(simple_strtoull(fmt, &fmt, 10)); }

// Everything between the "%" and the conversion.
field read_field(const char*& fmt, va_list& args) {
  field f{.width = NOT_GIVEN, .precision = NOT_GIVEN};
  while (flag_for(*fmt) != 0) f.flags |= flag_for(*fmt++);

  if (is_digit(*fmt)) {
    f.width = read_decimal(fmt);
  } else if (skip_prefix(fmt, "*")) {
    f.width = va_arg(args, int);
    if (f.width < 0) {
      f.flags |= LEFT_JUSTIFY;
      f.width = -f.width;
    }
  }
  if (skip_prefix(fmt, "."))
    f.precision = max(skip_prefix(fmt, "*") ? va_arg(args, int) : read_decimal(fmt), 0);

  f.half_size = *fmt == 'h';
  if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') fmt++;
  return f;
}

void format_text(text_buffer& out, const field& f, const char* text, int length) {
  if ((f.flags & LEFT_JUSTIFY) == 0) out.put(' ', f.width - length);
  for (int i = 0; i < length; i++) out.put(text[i]);
  if ((f.flags & LEFT_JUSTIFY) != 0) out.put(' ', f.width - length);
}

// The sign or the mark of the base. No conversion has both.
const char* number_prefix(bool negative, int base, int flags) {
  if (negative) return "-";
  if ((flags & SIGNED) != 0) return (flags & PLUS_SIGN) != 0 ? "+" : (flags & SPACE_SIGN) != 0 ? " " : "";
  if ((flags & SPECIAL) == 0 || base == 10) return "";
  return base == 8 ? "0" : (flags & LOWER_CASE) != 0 ? "0x" : "0X";
}

void format_number(text_buffer& out, u32 value, int base, int size, int precision, int flags) {
  const bool negative = (flags & SIGNED) != 0 && static_cast<i32>(value) < 0;
  if (negative) value = -value;
  const char* prefix = number_prefix(negative, base, flags);

  char digits[11];  // 32 bits in octal
  int count = 0;
  do {
    digits[count++] = static_cast<char>("0123456789ABCDEF"[value % base] | (flags & LOWER_CASE));
    value /= base;
  } while (value != 0);
  precision = max(precision, count);

  const int padding = size - static_cast<int>(strlen(prefix)) - precision;
  const int padded_by = flags & (LEFT_JUSTIFY | ZERO_PAD);
  if (padded_by == 0) out.put(' ', padding);
  while (*prefix != '\0') out.put(*prefix++);
  if (padded_by == ZERO_PAD) out.put('0', padding);
  out.put('0', precision - count);
  while (count != 0) out.put(digits[--count]);
  if ((flags & LEFT_JUSTIFY) != 0) out.put(' ', padding);
}

void format_integer(text_buffer& out, field f, char conversion, u32 value) {
  if (conversion == 'd' || conversion == 'i') f.flags |= SIGNED;
  if (conversion == 'x') f.flags |= LOWER_CASE;
  if (f.half_size) value = (f.flags & SIGNED) != 0 ? static_cast<i16>(value) : static_cast<u16>(value);
  const int base = conversion == 'o' ? 8 : to_lower(conversion) == 'x' ? 16 : 10;
  format_number(out, value, base, f.width, f.precision, f.flags);
}

void format_pointer(text_buffer& out, field f, const void* pointer) {
  if (f.width == NOT_GIVEN) {
    f.width = 2 * sizeof(u32);
    f.flags |= ZERO_PAD;
  }
  format_number(out, address_of(pointer), 16, f.width, f.precision, f.flags);
}

// `fmt` stands behind a "%"; the result is what follows the directive.
const char* format_directive(text_buffer& out, const char* start, const char* fmt, va_list& args) {
  const field f = read_field(fmt, args);
  switch (*fmt) {
    case 'c': {
      const char c = static_cast<char>(va_arg(args, int));
      format_text(out, f, &c, 1);
      break;
    }
    case 's': {
      const char* text = va_arg(args, const char*);
      format_text(out, f, text, static_cast<int>(strnlen(text, f.precision)));
      break;
    }
    case 'p': format_pointer(out, f, va_arg(args, void*)); break;
    case 'n': *va_arg(args, int*) = static_cast<int>(out.next - start); break;
    case 'o':
    case 'x':
    case 'X':
    case 'd':
    case 'i':
    case 'u': format_integer(out, f, *fmt, va_arg(args, u32)); break;
    case '%': out.put('%'); break;
    default: out.put('%'); return fmt;
  }
  return fmt + 1;
}

}  // namespace

int setup_vsprintf(char* buf, size_t size, const char* fmt, va_list args) {
  text_buffer out{buf, buf + size - 1};
  va_list remaining;
  va_copy(remaining, args);
  while (*fmt != '\0') {
    if (*fmt == '%')
      fmt = format_directive(out, buf, fmt + 1, remaining);
    else
      out.put(*fmt++);
  }
  va_end(remaining);
  *out.next = '\0';
  return static_cast<int>(out.next - buf);
}

int setup_sprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int count = setup_vsprintf(buf, size, fmt, args);
  va_end(args);
  return count;
}

}  // namespace boot::setup
