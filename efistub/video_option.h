// The option "video=efifb:", which asks for a graphics mode.
#pragma once

#include "types.h"

namespace boot {

enum class video_request : u32 { none, mode, resolution, automatic, list };

constexpr i32 ANY_PIXEL_FORMAT = -1;
constexpr u8 ANY_DEPTH = 0;

struct video_option {
  video_request kind;
  u32 mode;
  u32 width;
  u32 height;
  i32 format;
  u8 depth;
};

extern video_option gop_video_option;

// Items are "mode=N", "WxH" with an optional "-rgb", "-bgr" or "-DEPTH", "auto" and "list". The last
// well-formed one counts.
void parse_gop_video_option(const char* items);

}  // namespace boot
