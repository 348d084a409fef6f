// The UEFI stub's main sequence, in which all four UEFI entries end.
#pragma once

#include "bootparam.h"
#include "efistub/firmware/services.h"

namespace boot {

// `bp` is a handover loader's block, or null. Ends in the kernel, or in the firmware's Exit service.
extern "C" [[noreturn]] void efi_stub_entry(efi_handle image, u64 system_table, boot_params* bp);

}  // namespace boot
