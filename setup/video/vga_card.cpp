// The VGA card: the text modes that every CGA, EGA or VGA adapter has, or can be talked into.
#include "setup/bios.h"
#include "setup/console.h"
#include "setup/params.h"
#include "setup/video/cards.h"
#include "setup/video/registers.h"
#include "setup/video/screen.h"

namespace boot::setup {
namespace {

constexpr u8 COLOUR_TEXT_MODE = 3;

constexpr u16 SET_CURSOR_SHAPE = 0x0100;
constexpr u16 LOAD_8X14_FONT = 0x1111;
constexpr u16 LOAD_8X8_FONT = 0x1112;
constexpr u16 GET_DISPLAY_COMBINATION = 0x1a00;

// For this function BL chooses the service and AL is its argument.
constexpr u16 ALTERNATE_SELECT = 0x1200;
constexpr u8 GET_EGA_INFORMATION = 0x10;
constexpr u8 USE_EGA_PRINT_SCREEN = 0x20;  // the older routine stops at 25 rows
constexpr u8 SELECT_SCAN_LINES = 0x30;
constexpr u8 SCAN_LINES_350 = 1;
constexpr u8 CURSOR_EMULATION = 0x34;
constexpr u8 EMULATION_OFF = 1;

constexpr video_mode_entry CGA_MODES[] = {{MODE_80X25, 80, 25}};
constexpr video_mode_entry EGA_MODES[] = {{MODE_80X25, 80, 25}, {MODE_8X8_FONT, 80, 43}};
constexpr video_mode_entry VGA_MODES[] = {{MODE_80X25, 80, 25}, {MODE_8X8_FONT, 80, 50}, {MODE_80X43, 80, 43},
                                          {MODE_80X28, 80, 28}, {MODE_80X30, 80, 30},    {MODE_80X34, 80, 34},
                                          {MODE_80X60, 80, 60}};

// In the order of `adapter_kind`.
constexpr struct {
  const char* name;
  const video_mode_entry* modes;
  int nmodes;
} ADAPTERS[] = {
    {"CGA/MDA/HGC", CGA_MODES, count_of(CGA_MODES)},
    {"EGA", EGA_MODES, count_of(EGA_MODES)},
    {"VGA", VGA_MODES, count_of(VGA_MODES)},
};

// The vertical timing of 640x480. The first write lifts the write protection.
constexpr u8 OVERFLOW_480_LINES = 0x3e;
constexpr struct {
  u8 index, value;
} TIMING_480_LINES[] = {
    {CRTC_RETRACE_END, 0x0c},   {CRTC_VERTICAL_TOTAL, 0x0b}, {CRTC_OVERFLOW, OVERFLOW_480_LINES},
    {CRTC_RETRACE_START, 0xea}, {CRTC_DISPLAY_END, 0xdf},    {CRTC_BLANKING_START, 0xe7},
    {CRTC_BLANKING_END, 0x04},
};

adapter_kind identify_adapter() {
  // A BIOS that does not know a call leaves the registers alone.
  const u16 ega_information = bios_call(BIOS_VIDEO, ALTERNATE_SELECT, GET_EGA_INFORMATION).bx;
  boot_params.screen_info.orig_video_ega_bx = ega_information;
  if (static_cast<u8>(ega_information) == GET_EGA_INFORMATION) return adapter_kind::cga;
  if (bios_call(BIOS_VIDEO, GET_DISPLAY_COMBINATION).al != GET_DISPLAY_COMBINATION >> 8)
    return adapter_kind::ega;
  boot_params.screen_info.orig_video_isVGA = 1;
  return adapter_kind::vga;
}

int vga_probe() {
  video_adapter = identify_adapter();
  const auto& adapter = ADAPTERS[static_cast<int>(video_adapter)];
  vga_card.name = adapter.name;
  vga_card.modes = adapter.modes;
  return adapter.nmodes;
}

// With its emulation on, the BIOS would scale the lines as if they were meant for a CGA.
void set_cursor_lines(u8 first, u8 last) {
  bios_call(BIOS_VIDEO, ALTERNATE_SELECT | EMULATION_OFF, CURSOR_EMULATION);
  bios_call(BIOS_VIDEO, SET_CURSOR_SHAPE, 0, join16(first, last), 0);
}

void use_8x8_font() {
  bios_call(BIOS_VIDEO, LOAD_8X8_FONT);
  bios_call(BIOS_VIDEO, ALTERNATE_SELECT, USE_EGA_PRINT_SCREEN);
  set_cursor_lines(6, 7);
}

void use_8x14_font() {
  bios_call(BIOS_VIDEO, LOAD_8X14_FONT);
  set_cursor_lines(11, 12);
}

void use_350_lines() {
  bios_call(BIOS_VIDEO, ALTERNATE_SELECT | SCAN_LINES_350, SELECT_SCAN_LINES);
  bios_select_mode(COLOUR_TEXT_MODE);
}

void use_480_lines() {
  constexpr u8 MISC_PORTS_AND_CLOCK = 0x0d;
  constexpr u8 MISC_480_LINES = 0xe2;  // both sync pulses negative, the high page, memory on
  const u16 crtc = crtc_port();
  for (auto [index, value] : TIMING_480_LINES) write_indexed(value, crtc, index);
  const u8 misc = setup_port_io_ops.read(MISC_OUTPUT_READ_PORT);
  setup_port_io_ops.write((misc & MISC_PORTS_AND_CLOCK) | MISC_480_LINES, MISC_OUTPUT_WRITE_PORT);
}

// For 257 to 480 lines.
void set_vertical_end(int lines) {
  const u16 crtc = crtc_port();
  write_indexed(OVERFLOW_480_LINES, crtc, CRTC_OVERFLOW);
  write_indexed(lines - 1, crtc, CRTC_DISPLAY_END);
}

int vga_set_mode(const video_mode_entry* mode) {
  bios_select_mode(bios_current_mode() == VIDEO_MODE_MONOCHROME ? VIDEO_MODE_MONOCHROME : COLOUR_TEXT_MODE);
  video_restore_wanted = true;
  video_forced_cols = mode->cols;
  video_forced_rows = mode->rows;

  switch (mode->id) {
    case MODE_8X8_FONT: use_8x8_font(); break;
    case MODE_80X43:
      use_350_lines();
      use_8x8_font();
      break;
    case MODE_80X28: use_8x14_font(); break;
    case MODE_80X30:
      use_480_lines();
      set_vertical_end(30 * 16);
      break;
    case MODE_80X34:
      use_480_lines();
      use_8x14_font();
      set_vertical_end(34 * 14);
      break;
    case MODE_80X60:
      use_480_lines();
      use_8x8_font();
      set_vertical_end(60 * 8);
      break;
    default: break;
  }
  return 0;
}

}  // namespace

constinit video_card vga_card = {.name = "VGA", .set_mode = vga_set_mode, .probe = vga_probe};

}  // namespace boot::setup
