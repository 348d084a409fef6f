// The state of the display.
#include "setup/video/screen.h"

#include "arch/cpu.h"
#include "arch/real_mode.h"
#include "setup/bios.h"
#include "setup/heap.h"
#include "setup/params.h"

namespace boot::setup {
namespace {

constexpr u16 SET_MODE = 0x0000;
constexpr u16 SET_CURSOR = 0x0200;
constexpr u16 GET_CURSOR = 0x0300;
constexpr u16 GET_MODE = 0x0f00;
constexpr u8 MODE_NUMBER_BITS = 0x7f;  // the top bit says that the last change kept the memory

constexpr u16 BDA_COLUMNS = 0x44a;
constexpr u16 BDA_LAST_ROW = 0x484;
constexpr u16 BDA_FONT_HEIGHT = 0x485;

constexpr u16 COLOUR_TEXT_SEGMENT = 0xb800;
constexpr u16 MONOCHROME_TEXT_SEGMENT = 0xb000;
constexpr u16 CGA_ROWS = 25;
constexpr u16 BLANK_CELL = 0x0720;

constexpr u8 CURSOR_HIDDEN = 0x20;
constexpr u8 CURSOR_LINE_BITS = 0x1f;
constexpr u8 SCREEN_FLAG_NO_CURSOR = 0x01;

// The saved text must leave this much of the heap for the lists of modes.
constexpr int ROOM_FOR_MODES = 512;

u16 video_text_segment;

struct {
  int cols, rows;
  int cursor_column, cursor_row;
  u16* data;
} video_saved_screen;

arch::far_pointer cell_at(int index) { return {static_cast<u16>(index * sizeof(u16)), video_text_segment}; }

}  // namespace

adapter_kind video_adapter;
bool video_graphics_set;
bool video_restore_wanted;
u16 video_forced_cols, video_forced_rows;

u8 bios_current_mode() { return bios_call(BIOS_VIDEO, GET_MODE).al & MODE_NUMBER_BITS; }
void bios_select_mode(u8 number) { bios_call(BIOS_VIDEO, SET_MODE | number); }

u16 bios_text_cols() { return arch::read_far16({BDA_COLUMNS, 0}); }
u16 bios_text_rows() { return arch::read_far_byte(0, BDA_LAST_ROW) + 1; }
u16 bios_font_height() { return arch::read_far16({BDA_FONT_HEIGHT, 0}); }

void video_store_cursor() {
  screen_info& screen = boot_params.screen_info;
  const bios_regs& regs = bios_call(BIOS_VIDEO, GET_CURSOR);
  screen.orig_x = regs.dl;
  screen.orig_y = regs.dh;
  if ((regs.ch & CURSOR_HIDDEN) != 0 || (regs.ch & CURSOR_LINE_BITS) > (regs.cl & CURSOR_LINE_BITS))
    screen.flags |= SCREEN_FLAG_NO_CURSOR;
}

void video_store_mode_params() {
  video_store_cursor();

  screen_info& screen = boot_params.screen_info;
  const bios_regs& regs = bios_call(BIOS_VIDEO, GET_MODE);
  screen.orig_video_mode = regs.al & MODE_NUMBER_BITS;
  screen.orig_video_page = regs.bh;
  video_text_segment =
      screen.orig_video_mode == VIDEO_MODE_MONOCHROME ? MONOCHROME_TEXT_SEGMENT : COLOUR_TEXT_SEGMENT;

  const u16 rows = video_adapter == adapter_kind::cga ? CGA_ROWS : bios_text_rows();
  screen.orig_video_points = bios_font_height();
  screen.orig_video_cols = video_forced_cols != 0 ? video_forced_cols : bios_text_cols();
  screen.orig_video_lines = video_forced_rows != 0 ? video_forced_rows : rows;
}

void save_screen() {
  const screen_info& screen = boot_params.screen_info;
  auto& saved = video_saved_screen;
  saved = {screen.orig_video_cols, screen.orig_video_lines, screen.orig_x, screen.orig_y};

  const int cells = saved.cols * saved.rows;
  if (!heap_has_room(cells * int{sizeof(u16)} + ROOM_FOR_MODES)) return;
  saved.data = heap_take<u16>(cells);
  for (int i = 0; i < cells; i++) saved.data[i] = arch::read_far16(cell_at(i));
}

void restore_screen() {
  const auto& saved = video_saved_screen;
  if (video_graphics_set || saved.data == nullptr) return;

  const int cols = boot_params.screen_info.orig_video_cols;
  const int rows = boot_params.screen_info.orig_video_lines;
  for (int y = 0; y < rows; y++)
    for (int x = 0; x < cols; x++)
      arch::write_far16(cell_at(y * cols + x),
                        y < saved.rows && x < saved.cols ? saved.data[y * saved.cols + x] : BLANK_CELL);

  const u16 cursor = join16(min(saved.cursor_row, rows - 1), min(saved.cursor_column, cols - 1));
  bios_call(BIOS_VIDEO, SET_CURSOR, 0, 0, cursor);
  video_store_cursor();
}

}  // namespace boot::setup
