// The early console and the routines that report on it.
#include "unpacker/console.h"

#include "arch/cpu.h"
#include "efistub/format.h"
#include "unpacker/params.h"
#include "unpacker/runtime/string.h"
#include "unpacker/runtime/uart.h"

namespace boot {
namespace {

constexpr u32 VGA_COLOUR_MEMORY = 0xb8000;
constexpr u32 VGA_MONOCHROME_MEMORY = 0xb0000;
constexpr u16 VGA_COLOUR_INDEX_PORT = 0x3d4;
constexpr u16 VGA_MONOCHROME_INDEX_PORT = 0x3b4;
constexpr u8 CRTC_CURSOR_HIGH = 14;
constexpr u8 CRTC_CURSOR_LOW = 15;

struct vga_cell {
  char character;
  u8 attribute;
};

// A halt before the self-relocation must find the consoles off.
EARLY_DATA u32 serial_base;
EARLY_DATA u32 vga_cols;
EARLY_DATA u32 vga_lines;
vga_cell* vga_memory;
u32 vga_index_port;

char halt_message_buffer[1024];

void serial_write_byte(char c) { uart_write(port_io_ops, serial_base, c); }

void serial_write_string(const char* s) {
  for (; *s != '\0'; s++) {
    if (*s == '\n') serial_write_byte('\r');
    serial_write_byte(*s);
  }
}

void vga_scroll_up() {
  const size_t kept_cells = size_t{vga_lines - 1} * vga_cols;
  memmove(vga_memory, vga_memory + vga_cols, kept_cells * sizeof(vga_cell));
  for (u32 x = 0; x < vga_cols; x++) vga_memory[kept_cells + x].character = ' ';
}

void crtc_write(u8 index, u8 value) {
  port_io_ops.write(index, vga_index_port);
  port_io_ops.write(value, vga_index_port + 1);
}

// The cursor lives in the boot parameter block, so that the kernel carries on where we stop.
void vga_write_string(const char* s) {
  screen_info& screen = active_boot_params->screen_info;
  u32 x = min<u32>(screen.orig_x, vga_cols - 1);
  u32 y = min<u32>(screen.orig_y, vga_lines - 1);
  for (; *s != '\0'; s++) {
    if (*s != '\n') {
      vga_memory[y * vga_cols + x].character = *s;
      if (++x < vga_cols) continue;
    }
    x = 0;
    if (y + 1 < vga_lines)
      y++;
    else
      vga_scroll_up();
  }
  screen.orig_x = x;
  screen.orig_y = y;

  const u32 position = y * vga_cols + x;
  crtc_write(CRTC_CURSOR_HIGH, position >> 8 & 0xff);
  crtc_write(CRTC_CURSOR_LOW, position & 0xff);
}

}  // namespace

port_hooks port_io_ops;

void vga_console_setup(const screen_info& screen) {
  const bool monochrome = screen.orig_video_mode == VIDEO_MODE_MONOCHROME;
  vga_memory =
      reinterpret_cast<vga_cell*>(arch::low_memory(monochrome ? VGA_MONOCHROME_MEMORY : VGA_COLOUR_MEMORY));
  vga_index_port = monochrome ? VGA_MONOCHROME_INDEX_PORT : VGA_COLOUR_INDEX_PORT;
  vga_lines = screen.orig_video_lines;
  vga_cols = screen.orig_video_cols;
}

void vga_console_disable() { vga_lines = vga_cols = 0; }

void serial_port_init(int port, int baud) {
  uart_program(port_io_ops, {static_cast<u16>(port), baud});
  serial_base = port;
}

void serial_console_setup() {
  const auto [port, baud] = uart_from_options(port_io_ops, boot_cmdline_value_lookup);
  if (port != 0) serial_port_init(port, baud);
}

void console_write_string(const char* s) {
  if (serial_base != 0) serial_write_string(s);
  if (vga_lines != 0 && vga_cols != 0) vga_write_string(s);
}

void console_write_hex64(u64 value) {
  for (int shift = 60; shift >= 0; shift -= 4) {
    const char digit[] = {"0123456789abcdef"[value >> shift & 0xf], '\0'};
    console_write_string(digit);
  }
}

void print_warning(const char* message) {
  console_write_string("\n\n");
  console_write_string(message);
  console_write_string("\n\n");
}

void halt_with_message(const char* message) {
  print_warning(message);
  console_write_string(" -- System halted");
  arch::halt_forever();
}

void halt_with_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const size_t length = vsnprintf(halt_message_buffer, sizeof halt_message_buffer, format, args);
  va_end(args);
  if (length != 0 && length < sizeof halt_message_buffer && halt_message_buffer[length - 1] == '\n')
    halt_message_buffer[length - 1] = '\0';
  halt_with_message(halt_message_buffer);
}

}  // namespace boot
