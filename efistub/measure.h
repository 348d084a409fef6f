// Measuring what the kernel will be given, into the TPM or a confidential guest's measurement registers.
#pragma once

#include "efistub/firmware/status.h"

namespace boot {

enum tagged_event : int { TAGGED_EVENT_INITRD, TAGGED_EVENT_LOAD_OPTIONS };

// EFI_UNSUPPORTED, without a message, when the firmware cannot measure.
efi_status measure_tagged_data(u64 address, u64 size, tagged_event event);

}  // namespace boot
