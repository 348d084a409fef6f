// The 16550 serial port, and the command-line options that choose one as the console.
#include "unpacker/runtime/uart.h"

#include "unpacker/runtime/number.h"
#include "unpacker/runtime/string.h"

namespace boot {
namespace {

constexpr u16 serial_port_bases[] = {0x3f8, 0x2f8};

constexpr u16 TRANSMIT = 0;
constexpr u16 INTERRUPT_ENABLE = 1;
constexpr u16 FIFO_CONTROL = 2;
constexpr u16 LINE_CONTROL = 3;
constexpr u16 MODEM_CONTROL = 4;
constexpr u16 LINE_STATUS = 5;
constexpr u16 DIVISOR_LOW = 0;
constexpr u16 DIVISOR_HIGH = 1;

constexpr u8 LINE_8N1 = 0x03;
constexpr u8 LINE_DIVISOR_LATCH = 0x80;
constexpr u8 MODEM_DTR_RTS = 0x03;
constexpr u8 STATUS_TRANSMITTER_EMPTY = 0x20;

constexpr int BASE_BAUD = 115200;
constexpr int DEFAULT_BAUD = 9600;
constexpr unsigned MAX_STATUS_READS = 0xffff;

int parse_baud(const char* text) {
  const int baud = static_cast<int>(simple_strtoull(text, nullptr, 0));
  return baud != 0 ? baud : DEFAULT_BAUD;
}

int current_baud(const port_hooks& io, u16 port) {
  const u8 line = io.read(port + LINE_CONTROL);
  io.write(line | LINE_DIVISOR_LATCH, port + LINE_CONTROL);
  int divisor = io.read(port + DIVISOR_LOW);
  divisor |= io.read(port + DIVISOR_HIGH) << 8;
  io.write(line, port + LINE_CONTROL);
  return divisor != 0 ? BASE_BAUD / divisor : DEFAULT_BAUD;
}

// [serial][,0xPORT | ,ttySn][,BAUD]
uart_setting parse_earlyprintk(const char* text) {
  u16 port = skip_prefix(text, "serial") ? serial_port_bases[0] : 0;
  const bool comma = skip_prefix(text, ",");
  if (port != 0 && comma && text_starts_with(text, "0x")) {
    const char* end;
    if (const u64 number = simple_strtoull(text, &end, 16); number != 0) {
      port = static_cast<u16>(number);
      text = end;
    }
  } else if (skip_prefix(text, "ttyS")) {
    port = serial_port_bases[*text == '1' ? 1 : 0];
    if (*text != '\0') text++;
  }
  if (*text == ',') text++;
  return {port, parse_baud(text)};
}

// uart[8250],io,PORT[,BAUD]
uart_setting parse_console(const port_hooks& io, const char* text) {
  if (!skip_prefix(text, "uart8250,io,") && !skip_prefix(text, "uart,io,")) return {};
  const u16 port = static_cast<u16>(simple_strtoull(text, &text, 0));
  if (port == 0) return {};  // ports 0 to 3 are the DMA controller: do not ask it for a rate
  return {port, *text == ',' ? parse_baud(text + 1) : current_baud(io, port)};
}

}  // namespace

uart_setting uart_from_options(const port_hooks& io, option_lookup_fn lookup) {
  constexpr int EARLYPRINTK_SIZE = 32;
  char value[64];
  uart_setting uart{};
  if (lookup("earlyprintk", value, EARLYPRINTK_SIZE) > 0) uart = parse_earlyprintk(value);
  if (uart.port == 0 && lookup("console", value, sizeof value) > 0) uart = parse_console(io, value);
  return uart;
}

void uart_program(const port_hooks& io, uart_setting uart) {
  io.write(LINE_8N1, uart.port + LINE_CONTROL);
  io.write(0, uart.port + INTERRUPT_ENABLE);
  io.write(0, uart.port + FIFO_CONTROL);
  io.write(MODEM_DTR_RTS, uart.port + MODEM_CONTROL);

  const int divisor = BASE_BAUD / uart.baud;
  const u8 line = io.read(uart.port + LINE_CONTROL);
  io.write(line | LINE_DIVISOR_LATCH, uart.port + LINE_CONTROL);
  io.write(divisor & 0xff, uart.port + DIVISOR_LOW);
  io.write(divisor >> 8 & 0xff, uart.port + DIVISOR_HIGH);
  io.write(line & ~LINE_DIVISOR_LATCH, uart.port + LINE_CONTROL);
}

void uart_write(const port_hooks& io, u16 port, u8 byte) {
  unsigned reads_left = MAX_STATUS_READS;
  while ((io.read(port + LINE_STATUS) & STATUS_TRANSMITTER_EMPTY) == 0 && --reads_left != 0) arch::pause();
  io.write(byte, port + TRANSMIT);
}

}  // namespace boot
