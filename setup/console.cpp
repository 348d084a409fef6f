// The setup program's output.
#include "setup/console.h"

#include "setup/bios.h"
#include "setup/format.h"
#include "setup/params.h"
#include "unpacker/runtime/uart.h"

namespace boot::setup {
namespace {

constexpr u16 TELETYPE = 0x0e00;
constexpr u16 PAGE_0_GREY = 0x0007;

u32 setup_serial_base;

// More than a line of the screen. The stack is too small to hold it.
char print_buffer[128];

void write_byte(u8 byte) {
  bios_call(BIOS_VIDEO, TELETYPE | byte, PAGE_0_GREY, 1, 0);
  if (setup_serial_base != 0) uart_write(setup_port_io_ops, setup_serial_base, byte);
}

}  // namespace

port_hooks setup_port_io_ops;

void setup_serial_console_setup() {
  const uart_setting uart = uart_from_options(setup_port_io_ops, setup_cmdline_value_lookup);
  if (uart.port != 0) uart_program(setup_port_io_ops, uart);
  setup_serial_base = uart.port;
}

void setup_putchar(int ch) {
  if (ch == '\n') write_byte('\r');
  write_byte(ch);
}

void setup_puts(const char* s) {
  while (*s != '\0') setup_putchar(*s++);
}

int setup_printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int count = setup_vsprintf(print_buffer, sizeof print_buffer, fmt, args);
  va_end(args);
  setup_puts(print_buffer);
  return count;
}

}  // namespace boot::setup
