// The keyboard, through the BIOS.
#pragma once

#include "types.h"

namespace boot::setup {

// Records the shift state for the kernel and sets the fastest repeat rate.
void kbd_setup();

bool kbd_key_pending();
void kbd_flush();

// Waits for a key and returns its character.
u8 kbd_read_key();

// The same, but 0 after about 30 seconds.
u8 kbd_read_key_timeout();

}  // namespace boot::setup
