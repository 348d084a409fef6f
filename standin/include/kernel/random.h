// Random bytes.
#pragma once

#include "types.h"

namespace boot {

extern "C" void get_random_bytes(void* buffer, size_t size);

}  // namespace boot
