// The menu of video modes.
#pragma once

#include "types.h"

namespace boot::setup {

// Returns the id that the user chose, which need not exist, or MODE_CURRENT.
u16 video_menu();

}  // namespace boot::setup
