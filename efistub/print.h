// The stub's messages, and the firmware's console under them.
#pragma once

#include "efistub/firmware/protocols.h"

// A message may begin with one of these. It is then shown only if its level is below `stub_log_level`.
#define STUB_LEVEL_ERROR "\0013"
#define STUB_LEVEL_WARNING "\0014"
#define STUB_LEVEL_INFO "\0016"
#define STUB_LEVEL_DEBUG "\0017"
#define STUB_LEVEL_CONT "\001c"  // no level

#define stub_error(text, ...) efi_stub_print(STUB_LEVEL_ERROR "ERROR: " text "\n" __VA_OPT__(, ) __VA_ARGS__)
#define stub_warning(text, ...) \
  efi_stub_print(STUB_LEVEL_WARNING "WARNING: " text "\n" __VA_OPT__(, ) __VA_ARGS__)
#define stub_info(text, ...) efi_stub_print(STUB_LEVEL_INFO text "\n" __VA_OPT__(, ) __VA_ARGS__)
#define stub_debug(text, ...) efi_stub_print(STUB_LEVEL_DEBUG "DEBUG: " text "\n" __VA_OPT__(, ) __VA_ARGS__)

namespace boot {

constexpr int LOG_LEVEL_QUIET = 4;
constexpr int LOG_LEVEL_DEFAULT = 5;
constexpr int LOG_LEVEL_DEBUG = 10;

extern int stub_log_level;

// Returns the length of the text, 0 if the message was suppressed, or -1 if it was cut.
int efi_stub_print(const char* format, ...);

// Writes every line feed as CR LF, and a byte that is not valid UTF-8 as the character of that number.
void console_out_utf8(const char* text);
efi_status console_out_utf16(const char16_t* text);

// EFI_TIMEOUT when the time runs out first, EFI_UNSUPPORTED when there is no keyboard.
efi_status wait_key_or_timeout(u64 microseconds, efi_input_key& key);

}  // namespace boot
