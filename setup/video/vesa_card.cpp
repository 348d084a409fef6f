// The VESA card: text modes, and graphics modes that have a linear framebuffer.
#include "arch/real_mode.h"
#include "setup/bios.h"
#include "setup/heap.h"
#include "setup/params.h"
#include "setup/video/cards.h"
#include "setup/video/screen.h"
#include "setup/video/vesa.h"
#include "unpacker/runtime/string.h"

namespace boot::setup {
namespace {

constexpr u16 OLDEST_VERSION = 0x0102;  // the first that must give a mode's size
constexpr u8 DISPLAY_VESA_FRAMEBUFFER = 0x23;

vesa_controller_info controller;
vesa_mode_info mode_info;

bool query(u16 function, u16 number, void* answer) {
  bios_regs regs;
  bios_regs_init(&regs);
  regs.ax = function;
  regs.cx = number;
  regs.di = arch::near_offset(answer);
  bios_intcall(BIOS_VIDEO, &regs, &regs);
  return regs.ax == VESA_SUCCESS;
}

bool read_mode_info(u16 number) {
  memset(&mode_info, 0, sizeof mode_info);
  return query(VESA_GET_MODE_INFO, number, &mode_info);
}

bool is_text_mode() {
  constexpr u16 NEEDED = VESA_MODE_SUPPORTED | VESA_MODE_TELETYPE;
  return (mode_info.attributes & (NEEDED | VESA_MODE_GRAPHICS)) == NEEDED;
}

bool is_framebuffer_mode() {
  constexpr u16 NEEDED = VESA_MODE_SUPPORTED | VESA_MODE_COLOUR | VESA_MODE_GRAPHICS | VESA_MODE_LINEAR;
  return (mode_info.attributes & NEEDED) == NEEDED;
}

bool has_plain_pixels() {
  return mode_info.planes == 1 && (mode_info.memory_model == VESA_MODEL_PACKED_PIXEL ||
                                   mode_info.memory_model == VESA_MODEL_DIRECT_COLOUR);
}

int vesa_probe() {
  vesa_card.modes = heap_take<video_mode_entry>(0);
  if (!query(VESA_GET_CONTROLLER_INFO, 0, &controller) || controller.signature != fourcc("VESA") ||
      controller.version < OLDEST_VERSION)
    return 0;

  int count = 0;
  for (arch::far_pointer next{controller.mode_list_offset, controller.mode_list_segment};;
       next.offset += sizeof(u16)) {
    const u16 number = arch::read_far16(next);
    if (number == VESA_END_OF_LIST || !heap_has_room(sizeof(video_mode_entry))) return count;
    if (number >= VESA_MODE_NUMBERS || !read_mode_info(number)) continue;
    if (!is_text_mode() && !(is_framebuffer_mode() && has_plain_pixels())) continue;
    *heap_take<video_mode_entry>(1) = {.id = static_cast<u16>(MODE_FIRST_VESA + number),
                                       .cols = mode_info.width,
                                       .rows = mode_info.height,
                                       .depth = is_text_mode() ? u8{0} : mode_info.bits_per_pixel};
    count++;
  }
}

// Returns the bits per colour that the palette then has.
u8 widen_palette() {
  constexpr u8 VGA_WIDTH = 6;
  if ((controller.capabilities & VESA_PALETTE_CAN_WIDEN) == 0) return VGA_WIDTH;
  const bios_regs& regs = bios_call(BIOS_VIDEO, VESA_SET_PALETTE_WIDTH, join16(8, 0));
  return regs.ax == VESA_SUCCESS ? regs.bh : VGA_WIDTH;
}

void describe_colours(screen_info& screen) {
  if (mode_info.bits_per_pixel > 8) {
    memmove(&screen.red_size, mode_info.colour_fields, sizeof mode_info.colour_fields);
  } else {
    screen.red_size = screen.green_size = screen.blue_size = screen.rsvd_size = widen_palette();
    screen.red_pos = screen.green_pos = screen.blue_pos = screen.rsvd_pos = 0;
  }
}

void describe_framebuffer(screen_info& screen) {
  screen.orig_video_isVGA = DISPLAY_VESA_FRAMEBUFFER;
  screen.vesa_attributes = mode_info.attributes;
  screen.lfb_linelength = mode_info.bytes_per_line;
  screen.lfb_width = mode_info.width;
  screen.lfb_height = mode_info.height;
  screen.lfb_depth = mode_info.bits_per_pixel;
  screen.pages = mode_info.image_pages;
  screen.lfb_base = mode_info.physical_base;
  screen.lfb_size = controller.total_memory;
  describe_colours(screen);

  const bios_regs& regs = bios_call(BIOS_VIDEO, VESA_GET_PROTECTED_MODE_INTERFACE);
  if (regs.ax != VESA_SUCCESS) return;
  screen.vesapm_seg = regs.es;
  screen.vesapm_off = regs.di;
}

int vesa_set_mode(const video_mode_entry* mode) {
  u16 number = mode->id - MODE_FIRST_VESA;
  if (!read_mode_info(number)) return -1;
  const bool graphics = is_framebuffer_mode();
  if (!graphics && !is_text_mode()) return -1;
  if (graphics) number |= VESA_USE_LINEAR_FRAMEBUFFER;
  if (bios_call(BIOS_VIDEO, VESA_SET_MODE, number).ax != VESA_SUCCESS) return -1;

  video_graphics_set = graphics;
  if (graphics) {
    describe_framebuffer(boot_params.screen_info);
  } else {
    video_forced_cols = mode->cols;
    video_forced_rows = mode->rows;
    video_restore_wanted = true;
  }
  return 0;
}

}  // namespace

constinit video_card vesa_card = {.name = "VESA",
                                  .set_mode = vesa_set_mode,
                                  .probe = vesa_probe,
                                  .xmode_first = MODE_FIRST_VESA,
                                  .xmode_n = VESA_MODE_NUMBERS};

}  // namespace boot::setup
