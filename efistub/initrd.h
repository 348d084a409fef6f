// The initial RAM disk: from a loader's load-file-2 protocol, or else from the "initrd=" files.
#pragma once

#include "efistub/firmware/protocols.h"

namespace boot {

// Loads and measures it, and installs `record` as a configuration table. Success leaves `record` as it is
// when there is no RAM disk. Without an `image` there are no load options to name files.
efi_status load_initrd_image(loaded_image image, u64 soft_limit, u64 hard_limit,
                             const quelt_efi_initrd*& record);

}  // namespace boot
