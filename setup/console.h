// The setup program's output: the BIOS teletype and, if the command line names one, a serial port.
#pragma once

#include "unpacker/runtime/port_io.h"

namespace boot::setup {

// All port I/O of the program goes through these.
extern port_hooks setup_port_io_ops;

void setup_serial_console_setup();

void setup_putchar(int ch);
void setup_puts(const char* s);
[[gnu::format(printf, 1, 2)]] int setup_printf(const char* fmt, ...);

// Halts for good.
extern "C" [[noreturn]] void setup_die();

}  // namespace boot::setup
