// PCI devices: their option ROMs, and stopping their DMA. A device that misbehaves is skipped.
#pragma once

#include "bootparam.h"

namespace boot {

// Adds a `setup_data` node for each ROM that the firmware holds in memory.
void capture_pci_option_roms(boot_params& bp);

// Disconnects the drivers of the devices behind bridges, but for displays, and then closes the bridges.
void stop_bridge_bus_mastering();

}  // namespace boot
