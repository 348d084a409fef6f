// Choosing the display's mode.
#include "setup/video/select.h"

#include "setup/console.h"
#include "setup/heap.h"
#include "setup/params.h"
#include "setup/video/cards.h"
#include "setup/video/menu.h"
#include "setup/video/screen.h"

namespace boot::setup {
namespace {

// Returns the request that was met in the end.
u16 set_mode_or_ask(u16 mode) {
  for (;; mode = MODE_ASK) {
    if (mode == MODE_ASK) mode = video_menu();
    if (video_set_mode(mode) == 0) return mode;
    setup_printf("Undefined video mode number: %x\n", mode);
  }
}

}  // namespace

void select_video_mode() {
  heap_reset();
  if (!video_graphics_set) video_store_mode_params();
  save_screen();
  video_probe_cards(false);

  // The kernel receives the mode in the form in which it was asked for.
  boot_params.hdr.vid_mode = set_mode_or_ask(boot_params.hdr.vid_mode);

  if (!video_graphics_set) video_store_mode_params();
  if (video_restore_wanted) restore_screen();
}

}  // namespace boot::setup
