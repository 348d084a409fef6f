// The three display drivers, called cards, and the ids by which loaders and users name their modes.
#pragma once

#include "types.h"

namespace boot::setup {

// Besides these, an id may be a position in the list of all modes, or (rows << 8) + columns.
constexpr u16 MODE_FIRST_BIOS = 0x0100;  // plus the BIOS's mode number
constexpr u16 MODE_FIRST_VESA = 0x0200;  // plus the VESA mode number
constexpr u16 MODE_80X25 = 0x0f00;
constexpr u16 MODE_8X8_FONT = 0x0f01;
constexpr u16 MODE_80X43 = 0x0f02;
constexpr u16 MODE_80X28 = 0x0f03;
constexpr u16 MODE_CURRENT = 0x0f04;
constexpr u16 MODE_80X30 = 0x0f05;
constexpr u16 MODE_80X34 = 0x0f06;
constexpr u16 MODE_80X60 = 0x0f07;
constexpr u16 MODE_RECALCULATE = 0x8000;  // a flag: end the display after the last whole row
constexpr u16 MODE_ASK = 0xfffd;
constexpr u16 MODE_EXTENDED = 0xfffe;
constexpr u16 MODE_NORMAL = 0xffff;

struct video_mode_entry {
  u16 id;
  u16 cols;
  u16 rows;
  u16 depth;  // bits per pixel; 0 in a text mode

  [[nodiscard]] int size_id() const { return (rows << 8) + cols; }
};
static_assert(sizeof(video_mode_entry) == 8);

struct video_card {
  const char* name;
  int (*set_mode)(const video_mode_entry* mode);  // 0 or -1
  int (*probe)();                                 // sets `modes` and returns their number
  bool unsafe;                                    // probed only when the user asks

  // The ids that may be set although no probe has listed them.
  u16 xmode_first;
  u16 xmode_n;

  const video_mode_entry* modes;
  int nmodes;

  [[nodiscard]] const video_mode_entry* begin() const { return modes; }
  [[nodiscard]] const video_mode_entry* end() const { return modes + nmodes; }
};

extern video_card vga_card, vesa_card, bios_card;
inline constexpr video_card* VIDEO_CARDS[] = {&vga_card, &vesa_card, &bios_card};

// Probes the cards of that kind, unless that has been done.
void video_probe_cards(bool unsafe);

bool video_mode_defined(u16 id);

// Returns 0, or -1 if no card has the mode or the card fails.
[[nodiscard]] int video_set_mode(u16 mode);

}  // namespace boot::setup
