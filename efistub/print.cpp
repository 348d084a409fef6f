// The stub's messages, and the firmware's console under them.
#include "efistub/print.h"

#include "efistub/format.h"
#include "unpacker/runtime/string.h"

namespace boot {
namespace {

constexpr char LEVEL_MARK = '\001';
constexpr int NO_LEVEL = -1;
constexpr unsigned MESSAGE_SIZE = 256;
constexpr unsigned CONSOLE_UNITS = 128;
constexpr unsigned MOST_UNITS_PER_CHARACTER = 2;  // CR LF, or a surrogate pair
constexpr u32 LAST_CODE_POINT = 0x10ffff;

// Moves `format` past its marker, if it has one.
int take_level(const char*& format) {
  if (skip_prefix(format, STUB_LEVEL_CONT)) return NO_LEVEL;
  if (format[0] != LEVEL_MARK || format[1] < '0' || format[1] > '7') return NO_LEVEL;
  const int level = format[1] - '0';
  format += 2;
  return level;
}

u32 take_character(const char*& text) {
  const u8 lead = *text++;
  const unsigned length = __builtin_clz(~(u32{lead} << 24));
  if (length < 2 || length > 4) return lead;

  u32 code_point = lead & 0x7f >> length;
  for (unsigned i = 0; i < length - 1; i++) {
    if ((text[i] & 0xc0) != 0x80) return lead;
    code_point = code_point << 6 | (text[i] & 0x3f);
  }
  const bool surrogate = code_point >= 0xd800 && code_point <= 0xdfff;
  if (surrogate || code_point > LAST_CODE_POINT || utf8_length(code_point) != length) return lead;
  text += length - 1;
  return code_point;
}

efi_status wait_for_key(text_input keyboard, efi_event timer, efi_input_key& key) {
  u64 index;
  if (const efi_status status = wait_for_either(keyboard.key_event(), timer, index)) return status;
  return index == 0 ? keyboard.read_key(key) : EFI_TIMEOUT;
}

}  // namespace

int stub_log_level = LOG_LEVEL_DEFAULT;

int efi_stub_print(const char* format, ...) {
  const int level = take_level(format);
  if (level >= stub_log_level) return 0;
  if (level != NO_LEVEL) console_out_utf8("EFI stub: ");

  char message[MESSAGE_SIZE];
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(message, sizeof message, format, args);
  va_end(args);

  console_out_utf8(message);
  if (static_cast<unsigned>(length) < sizeof message) return length;
  console_out_utf8("[Message truncated]\n");
  return -1;
}

void console_out_utf8(const char* text) {
  char16_t units[CONSOLE_UNITS];
  unsigned count = 0;
  while (*text != '\0') {
    if (*text == '\n') units[count++] = '\r';
    const u32 code_point = take_character(text);
    if (code_point > 0xffff) {
      units[count++] = 0xd800 + ((code_point - 0x10000) >> 10);
      units[count++] = 0xdc00 + (code_point & 0x3ff);
    } else {
      units[count++] = code_point;
    }
    if (*text == '\0' || count + MOST_UNITS_PER_CHARACTER >= CONSOLE_UNITS) {
      units[count] = 0;
      console_out_utf16(units);
      count = 0;
    }
  }
}

efi_status console_out_utf16(const char16_t* text) {
  const text_output console = text_output::console();
  return console.present() ? console.write(text) : EFI_UNSUPPORTED;
}

efi_status wait_key_or_timeout(u64 microseconds, efi_input_key& key) {
  const text_input keyboard = text_input::console();
  if (!keyboard.present()) return EFI_UNSUPPORTED;
  efi_event timer;
  if (const efi_status status = create_timer(timer)) return status;
  efi_status status = start_timer(timer, microseconds);
  if (!failed(status)) status = wait_for_key(keyboard, timer, key);
  close_event(timer);
  return status;
}

}  // namespace boot
