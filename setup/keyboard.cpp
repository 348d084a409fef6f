// The keyboard, through the BIOS.
#include "setup/keyboard.h"

#include "setup/bios.h"
#include "setup/params.h"

namespace boot::setup {
namespace {

constexpr u16 READ_KEY = 0x0000;
constexpr u16 PEEK_KEY = 0x0100;
constexpr u16 READ_SHIFT_STATE = 0x0200;
constexpr u16 SET_REPEAT_RATE = 0x0305;
constexpr u16 FASTEST_REPEAT = 0;

constexpr u16 READ_TIME = 0x0200;
constexpr int TIMEOUT_SECONDS = 30;

u8 rtc_seconds() { return bios_call(BIOS_CLOCK, READ_TIME).dh; }

}  // namespace

void kbd_setup() {
  boot_params.kbd_status = bios_call(BIOS_KEYBOARD, READ_SHIFT_STATE).al;
  bios_call(BIOS_KEYBOARD, SET_REPEAT_RATE, FASTEST_REPEAT);
}

bool kbd_key_pending() { return (bios_call(BIOS_KEYBOARD, PEEK_KEY).eflags & EFLAGS_ZERO) == 0; }

void kbd_flush() {
  while (kbd_key_pending()) kbd_read_key();
}

u8 kbd_read_key() { return bios_call(BIOS_KEYBOARD, READ_KEY).al; }

// Counting the changes of the seconds saves decoding them.
u8 kbd_read_key_timeout() {
  u8 before = rtc_seconds();
  for (int budget = TIMEOUT_SECONDS; budget != 0;) {
    if (kbd_key_pending()) return kbd_read_key();
    const u8 now = rtc_seconds();
    if (now != before) budget--;
    before = now;
  }
  return 0;
}

}  // namespace boot::setup
