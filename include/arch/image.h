// The running image as its own code sees it: where the link put things and what the image tool recorded.
#pragma once

#include "image_format.h"
#include "types.h"

namespace boot::arch {

// From `_head` to the end of the spare top-level page.
memory_range image_memory();

const u8* packed_payload();
const build_constants& image_constants();

}  // namespace boot::arch
