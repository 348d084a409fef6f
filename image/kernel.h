// What the image needs of a kernel's ELF file, and what it learns from it.
#pragma once

#include "image/elf_file.h"
#include "image_format.h"

namespace boot::host {

// Fails, with the reason, for a kernel that the unpacker could not place and start. The two payload lengths
// of the result are left at 0.
build_constants inspect_kernel(const elf_file& kernel);

// Fails unless `what` (the kernel's memory, or its unpacked payload) fits into the kernel mapping area.
void check_kernel_size(u64 size, const char* what);

}  // namespace boot::host
