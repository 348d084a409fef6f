// The BIOS card: a vendor's own text modes. Only setting every mode number finds them, which not every
// adapter or monitor survives.
#include "setup/heap.h"
#include "setup/params.h"
#include "setup/video/cards.h"
#include "setup/video/registers.h"
#include "setup/video/screen.h"

namespace boot::setup {
namespace {

constexpr u8 FIRST_VENDOR_MODE = 0x14;
constexpr u8 MODE_NUMBERS = 0x80;

constexpr u8 ATTRIBUTE_MODE_CONTROL = 0x10;
constexpr u8 GRAPHICS_MISCELLANEOUS = 0x06;
constexpr u8 GRAPHICS_ON = 0x01;  // in both

// A mode that does not take may have left any other behind, so the earlier one is set again.
int set_raw_mode(u8 number) {
  bios_select_mode(number);
  const u8 active = bios_current_mode();
  video_restore_wanted = true;
  if (active == number) return 0;
  if (active != boot_params.screen_info.orig_video_mode)
    bios_select_mode(boot_params.screen_info.orig_video_mode);
  return -1;
}

int bios_set_mode(const video_mode_entry* mode) { return set_raw_mode(static_cast<u8>(mode->id)); }

// A text mode that has just been set has its cursor at the start.
bool shows_text(u16 crtc) {
  return (read_indexed(ATTRIBUTE_PORT, ATTRIBUTE_MODE_CONTROL) & GRAPHICS_ON) == 0 &&
         (read_indexed(GRAPHICS_PORT, GRAPHICS_MISCELLANEOUS) & GRAPHICS_ON) == 0 &&
         read_indexed(crtc, CRTC_CURSOR_LOW) == 0;
}

int bios_probe() {
  if (video_adapter == adapter_kind::cga) return 0;
  const u8 earlier_mode = boot_params.screen_info.orig_video_mode;
  const u16 crtc = crtc_port();
  bios_card.modes = heap_take<video_mode_entry>(0);

  int count = 0;
  for (u8 number = FIRST_VENDOR_MODE; number < MODE_NUMBERS && heap_has_room(sizeof(video_mode_entry));
       number++) {
    const u16 id = MODE_FIRST_BIOS + number;
    if (video_mode_defined(id) || set_raw_mode(number) != 0 || !shows_text(crtc)) continue;
    *heap_take<video_mode_entry>(1) = {id, bios_text_cols(), bios_text_rows()};
    count++;
  }
  set_raw_mode(earlier_mode);
  return count;
}

}  // namespace

constinit video_card bios_card = {.name = "BIOS",
                                  .set_mode = bios_set_mode,
                                  .probe = bios_probe,
                                  .unsafe = true,
                                  .xmode_first = MODE_FIRST_BIOS,
                                  .xmode_n = MODE_NUMBERS};

}  // namespace boot::setup
