// The state of the display: asking the BIOS for it, describing it in `screen_info`, and keeping its text.
#pragma once

#include "types.h"

namespace boot::setup {

enum class adapter_kind : u8 { cga, ega, vga };

// What the cards have found and done.
extern adapter_kind video_adapter;
extern bool video_graphics_set;
extern bool video_restore_wanted;
extern u16 video_forced_cols, video_forced_rows;  // 0: the BIOS knows the size

u8 bios_current_mode();
void bios_select_mode(u8 number);

// From the BIOS data area. Only the BIOS of an EGA or later keeps the rows.
u16 bios_text_cols();
u16 bios_text_rows();
u16 bios_font_height();

void video_store_cursor();
void video_store_mode_params();

// Copies the text to the heap, if there is room, and back onto a screen of any size.
void save_screen();
void restore_screen();

}  // namespace boot::setup
