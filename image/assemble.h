// Putting the image file together from its linked parts and its payload.
#pragma once

#include "image/elf_file.h"
#include "image_format.h"

namespace boot::host {

// `protected_mode` must have been linked with room for `member`. The result is unsigned.
bytes assemble_image(const elf_file& setup, const elf_file& protected_mode, byte_span member,
                     const build_constants& constants);

}  // namespace boot::host
