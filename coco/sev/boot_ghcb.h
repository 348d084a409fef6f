// The life of the image's own GHCB page. It needs the unpacker's identity maps.
#pragma once

#include "coco/sev/ghcb.h"

namespace boot {

extern ghcb boot_ghcb_page;

// Null before the set-up and after the teardown.
extern ghcb* boot_ghcb;

// False when the page cannot be mapped unencrypted.
[[nodiscard]] bool boot_ghcb_setup();

// The GHCB, set up now if this is its first use. If that fails, the guest ends for this reason.
ghcb& boot_ghcb_or_terminate(termination_reason reason);

// Takes the page back from the hypervisor, because the kernel will use it as ordinary memory.
void boot_ghcb_teardown();

bool addr_in_boot_ghcb_page(u64 address);

}  // namespace boot
