// Inflating one gzip member from memory into memory.
#pragma once

#include "types.h"

namespace boot {

// Returns null, or the message that says what went wrong. The output may overlap the input as long as every
// byte is written below the next one to be read. The trailer is not checked.
[[nodiscard]] const char* __gunzip(const u8* input, u32 input_length, u8* output, u32 output_length);

}  // namespace boot
