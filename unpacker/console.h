// The early console (serial and VGA text) and the routines that report on it. Both outputs are off until the
// unpacker's main routine starts them, so on the UEFI roads all of this is silent.
#pragma once

#include "bootparam.h"
#include "unpacker/runtime/port_io.h"

namespace boot {

// Every port access of the protected-mode part goes through these.
extern port_hooks port_io_ops;

void vga_console_setup(const screen_info& screen);
void vga_console_disable();
void serial_port_init(int port, int baud);
void serial_console_setup();

void console_write_string(const char* s);
void console_write_hex64(u64 value);

void print_warning(const char* message);
[[noreturn]] void halt_with_message(const char* message);
[[noreturn, gnu::format(printf, 1, 2)]] void halt_with_format(const char* format, ...);

}  // namespace boot
