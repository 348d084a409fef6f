// The words of the BIOS data area that say where conventional memory ends.
#pragma once

#include "arch/cpu.h"

namespace boot {

inline u32 bios_ebda_address() { return load<u16>(arch::low_memory(0x40e)) * 16U; }
inline u32 bios_base_memory_size() { return load<u16>(arch::low_memory(0x413)) * 1024U; }

}  // namespace boot
