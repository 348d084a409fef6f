// The part of the report in which a module is loaded, driven and unloaded.
#pragma once

#include "types.h"

namespace standin {

// Does nothing unless the RAM disk is an ELF file.
void report_module(boot::memory_range ramdisk, const char* cmdline, boot::u64 random_seed);

}  // namespace standin
