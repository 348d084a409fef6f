// Choosing a graphics mode as `gop_video_option` asks.
#pragma once

#include "efistub/firmware/protocols.h"

namespace boot {

// From the lowest set bit to the highest; both 0 for an empty mask.
void mask_position_and_width(u32 mask, u8& position, u8& size);

// The number of the mode to use, which is the current one unless something better is found.
u32 choose_graphics_mode(graphics_output display);

}  // namespace boot
