// Choosing the display's mode.
#pragma once

namespace boot::setup {

// Sets the mode that `vid_mode` or the user asks for, and describes the display in `screen_info`.
void select_video_mode();

}  // namespace boot::setup
