// Leaving the firmware's boot services.
#pragma once

#include "bootparam.h"
#include "efistub/firmware/services.h"

namespace boot {

// Fills `efi_info` and the e820 table. A failure is returned only while the firmware can still take it; from
// the first attempt to leave onwards there is no console and no way back, so the processor halts.
efi_status exit_boot(efi_handle image, boot_params& bp);

}  // namespace boot
