// The firmware's event log, which goes away with the boot services unless it is copied.
#pragma once

namespace boot {

void efi_copy_tpm_event_log();

}  // namespace boot
