// The formatter of the protected-mode part. It has no state of its own, so it also serves fatal errors.
#include "efistub/format.h"

#include "unpacker/runtime/number.h"
#include "unpacker/runtime/string.h"

namespace boot {
namespace {

constexpr i64 NO_PRECISION = -1;
constexpr i64 MAX_FIELD = INT32_MAX;
constexpr u32 REPLACEMENT_CHARACTER = 0xfffd;

// Counts every character and stores those that fit.
struct output {
  char* buffer;
  size_t size;
  u64 position;

  void put(char c) {
    if (position < size) buffer[position] = c;
    position++;
  }

  void put(const char* text, size_t length) {
    for (size_t i = 0; i < length; i++) put(text[i]);
  }

  void repeat(char c, i64 count) {
    if (count <= 0) return;
    if (position < size) memset(buffer + position, c, min<u64>(count, size - position));
    position += count;
  }

  // A sequence that does not fit together with a terminator ends the stored text instead.
  void put_utf8(u32 code_point) {
    const unsigned more = utf8_length(code_point) - 1;
    if (more == 0) return put(static_cast<char>(code_point));
    if (position + more + 1 >= size) {
      put('\0');
      position += more;
      return;
    }
    put(static_cast<char>(0x780 >> more | code_point >> 6 * more));
    for (unsigned i = more; i-- != 0;) put(static_cast<char>(0x80 | (code_point >> 6 * i & 0x3f)));
  }
};

struct directive {
  bool left_justify, zero_pad, plus_sign, space_sign, alternate;
  i64 width;
  i64 precision;
  unsigned argument_bits;
  bool wide;
  char conversion;

  [[nodiscard]] i64 text_limit() const { return precision == NO_PRECISION ? MAX_FIELD : precision; }
};

bool parse_flag(directive& d, char c) {
  switch (c) {
    case '-': return d.left_justify = true;
    case '+': return d.plus_sign = true;
    case ' ': return d.space_sign = true;
    case '#': return d.alternate = true;
    case '0': return d.zero_pad = true;
    default: return false;
  }
}

i64 parse_field(const char*& fmt, va_list& args) {
  if (skip_prefix(fmt, "*")) return va_arg(args, int);
  i64 value = 0;
  for (; is_digit(*fmt); fmt++) value = min(value * 10 + (*fmt - '0'), MAX_FIELD);
  return value;
}

// Leaves `fmt` on the conversion character.
directive parse_directive(const char*& fmt, va_list& args) {
  directive d{};
  while (parse_flag(d, *fmt)) fmt++;
  d.width = parse_field(fmt, args);
  if (d.width < 0) {
    d.left_justify = true;
    d.width = -d.width;
  }
  d.precision = skip_prefix(fmt, ".") ? max(parse_field(fmt, args), NO_PRECISION) : NO_PRECISION;
  if (d.left_justify || d.precision != NO_PRECISION) d.zero_pad = false;

  d.argument_bits = 32;
  if (skip_prefix(fmt, "h")) {
    d.argument_bits = skip_prefix(fmt, "h") ? 8 : 16;
  } else if (skip_prefix(fmt, "l")) {
    d.argument_bits = 64;
    d.wide = !skip_prefix(fmt, "l");
  }
  d.conversion = *fmt;
  return d;
}

// Surrounds the `length` characters that `write` produces with the spaces that fill the field.
template <typename Write>
void pad_field(output& out, const directive& d, i64 length, Write write) {
  if (!d.left_justify) out.repeat(' ', d.width - length);
  write();
  if (d.left_justify) out.repeat(' ', d.width - length);
}

// Filled from the end; 22 is the length of the largest value in octal. The value 0 has no digits.
struct digit_string {
  char area[22];
  unsigned count;

  void prepend(char digit) { area[sizeof area - ++count] = digit; }
  [[nodiscard]] const char* first() const { return area + sizeof area - count; }
};

// Works in base 10000 on the value's 16-bit limbs, so that nothing is divided and no sum outgrows 32 bits.
digit_string decimal_digits(u64 value) {
  // Row i holds the base-10000 digits of 2^(16 i), lowest first.
  static constexpr u16 LIMB_WEIGHTS[4][5] = {{1}, {5536, 6}, {7296, 9496, 42}, {656, 7671, 4749, 281}};
  digit_string digits{};
  u32 carry = 0;
  for (unsigned place = 0; place < 5; place++) {
    u32 sum = carry;
    for (unsigned limb = 0; limb < 4; limb++)
      sum += LIMB_WEIGHTS[limb][place] * low32(value >> 16 * limb & 0xffff);
    carry = u64{sum} * 879609303 >> 43;  // sum / 10000
    u32 group = sum - carry * 10000;
    for (unsigned i = 0; i < 4; i++) {
      const u32 tens = group * 3277 >> 15;  // group / 10
      digits.prepend(static_cast<char>('0' + group - tens * 10));
      group = tens;
    }
  }
  while (digits.count != 0 && *digits.first() == '0') digits.count--;
  return digits;
}

digit_string digits_of(u64 value, char conversion) {
  if (conversion == 'd' || conversion == 'i' || conversion == 'u') return decimal_digits(value);
  const unsigned bits = conversion == 'o' ? 3 : 4;
  digit_string digits{};
  for (; value != 0; value >>= bits) {
    const char digit = "0123456789ABCDEF"[value & (bit(bits) - 1)];
    digits.prepend(conversion == 'X' ? digit : to_lower(digit));
  }
  return digits;
}

void put_number(output& out, const directive& d, u64 value, const char* prefix) {
  const digit_string digits = digits_of(value, d.conversion);
  const i64 default_precision = d.conversion == 'p' ? 16 : 1;
  i64 shown = max<i64>(d.precision == NO_PRECISION ? default_precision : d.precision, digits.count);
  if (d.alternate && d.conversion == 'o' && shown == digits.count) shown++;
  if (d.alternate && shown != 0 && strchr("xXp", d.conversion) != nullptr)
    prefix = d.conversion == 'X' ? "0X" : "0x";

  const auto prefix_length = static_cast<i64>(strlen(prefix));
  if (d.zero_pad) shown = max(shown, d.width - prefix_length);
  pad_field(out, d, prefix_length + shown, [&] {
    out.put(prefix, prefix_length);
    out.repeat('0', shown - digits.count);
    out.put(digits.first(), digits.count);
  });
}

// The argument moved to the top of a word, from where a shift extends it with or without its sign.
u64 take_integer(const directive& d, va_list& args) {
  const u64 value = d.argument_bits == 64 ? va_arg(args, u64) : va_arg(args, u32);
  return value << (64 - d.argument_bits);
}

void put_unsigned(output& out, const directive& d, va_list& args) {
  put_number(out, d, take_integer(d, args) >> (64 - d.argument_bits), "");
}

void put_signed(output& out, const directive& d, va_list& args) {
  const i64 value = static_cast<i64>(take_integer(d, args)) >> (64 - d.argument_bits);
  if (value < 0) return put_number(out, d, -static_cast<u64>(value), "-");
  put_number(out, d, value, d.plus_sign ? "+" : d.space_sign ? " " : "");
}

void put_text(output& out, const directive& d, const char* text, size_t length) {
  pad_field(out, d, static_cast<i64>(length), [&] { out.put(text, length); });
}

// Writes as many whole characters as `room` bytes of UTF-8 hold. The text need not be aligned, and it needs
// no terminator if the room runs out first.
void convert_utf16(output& out, const u8* text, i64 room) {
  while (room != 0) {
    u32 code_point = load<u16>(text);
    text += sizeof(u16);
    if (code_point == 0 || (is_high_surrogate(code_point) && room < 4)) return;
    if (is_high_surrogate(code_point) && is_low_surrogate(load<u16>(text))) {
      code_point = 0x10000 + ((code_point & 0x3ff) << 10 | (load<u16>(text) & 0x3ff));
      text += sizeof(u16);
    } else if (is_high_surrogate(code_point) || is_low_surrogate(code_point)) {
      code_point = REPLACEMENT_CHARACTER;
    }
    if (utf8_length(code_point) > room) return;
    room -= utf8_length(code_point);
    out.put_utf8(code_point);
  }
}

void put_wide_text(output& out, const directive& d, const void* text, i64 limit) {
  output measured{};
  convert_utf16(measured, static_cast<const u8*>(text), limit);
  pad_field(out, d, static_cast<i64>(measured.position),
            [&] { convert_utf16(out, static_cast<const u8*>(text), limit); });
}

void put_string(output& out, const directive& d, const char* text) {
  constexpr i64 NULL_TEXT_LENGTH = 6;
  if (text == nullptr)
    return put_text(out, d, "(null)", d.text_limit() < NULL_TEXT_LENGTH ? 0 : NULL_TEXT_LENGTH);
  if (d.wide) return put_wide_text(out, d, text, d.text_limit());
  put_text(out, d, text, strnlen(text, d.text_limit()));
}

void put_character(output& out, const directive& d, int value) {
  const u16 units[] = {static_cast<u16>(value), 0};
  if (d.wide) return put_wide_text(out, d, units, MAX_FIELD);
  const char c = static_cast<char>(value);
  put_text(out, d, &c, 1);
}

// Returns false for a conversion that does not exist.
bool put_argument(output& out, const directive& d, va_list& args) {
  switch (d.conversion) {
    case 'c': put_character(out, d, va_arg(args, int)); return true;
    case 's': put_string(out, d, va_arg(args, const char*)); return true;
    case 'p': put_number(out, d, address_of(va_arg(args, void*)), ""); return true;
    case 'd':
    case 'i': put_signed(out, d, args); return true;
    case 'u':
    case 'o':
    case 'x':
    case 'X': put_unsigned(out, d, args); return true;
    default: return false;
  }
}

}  // namespace

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args) {
  output out{buf, size, 0};
  va_list own_args;
  va_copy(own_args, args);
  for (; *fmt != '\0'; fmt++) {
    if (*fmt != '%' || *++fmt == '%')
      out.put(*fmt);
    else if (!put_argument(out, parse_directive(fmt, own_args), own_args))
      break;
  }
  va_end(own_args);
  if (size != 0) buf[min<u64>(out.position, size - 1)] = '\0';
  return static_cast<int>(min<u64>(out.position, INT32_MAX));
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int length = vsnprintf(buf, size, fmt, args);
  va_end(args);
  return length;
}

}  // namespace boot
