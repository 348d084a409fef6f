// Turning the packed payload into a kernel that is ready to run.
#pragma once

#include "types.h"

namespace boot {

using unpack_error_fn = void (*)(const char* message);

constexpr u64 UNPACK_FAILED = U64_MAX;

// Inflates the payload into `output`, places its segments and relocates it for the virtual load address
// `virt`. Returns the entry's offset from `output`. A payload that does not inflate is reported to `error`
// and gives UNPACK_FAILED; one that inflates to something unusable halts.
[[nodiscard]] u64 unpack_kernel_image(u8* output, u64 virt, unpack_error_fn error);

}  // namespace boot
