// The 16550 serial port, and the command-line options that choose one as the console.
#pragma once

#include "types.h"
#include "unpacker/runtime/port_io.h"

namespace boot {

struct uart_setting {
  u16 port;  // 0: no serial console
  int baud;
};

using option_lookup_fn = int (*)(const char* option, char* buffer, int bufsize);

// What "earlyprintk" asks for or, failing that, "console".
uart_setting uart_from_options(const port_hooks& io, option_lookup_fn lookup);

// 8 data bits, no parity, 1 stop bit, no interrupts, no FIFOs.
void uart_program(const port_hooks& io, uart_setting uart);

// Waits for the transmitter, but not for ever.
void uart_write(const port_hooks& io, u16 port, u8 byte);

}  // namespace boot
