// Loading the files that the load options name.
#pragma once

#include "efistub/firmware/protocols.h"

namespace boot {

// Puts every file named behind `option` into one run of pages, without gaps: below `soft_limit` if possible,
// else below `hard_limit`. EFI_NOT_READY means that there was not one byte to load.
efi_status load_files_from_option(loaded_image image, const char16_t* option, u32 option_bytes,
                                  u64 soft_limit, u64 hard_limit, memory_range& loaded);

}  // namespace boot
