// Turning the firmware's last memory map into the boot protocol's.
#pragma once

#include "bootparam.h"
#include "efistub/firmware/status.h"

namespace boot {

// Room for the entries that `boot_params` cannot hold.
struct e820_extension {
  setup_data* node;
  u64 size;
};

// Allocates all that the conversion will need, since by then nothing can be allocated.
efi_status prepare_e820_room(e820_extension& extension);

// Reads the map that `bp.efi_info` describes, and makes no firmware call.
efi_status convert_memory_map_to_e820(boot_params& bp, e820_extension extension);

}  // namespace boot
