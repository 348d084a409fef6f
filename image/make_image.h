// The whole job: from a kernel's files to an image file.
#pragma once

#include "image/host.h"
#include "image_format.h"

namespace boot::host {

struct image_request {
  path parts;  // the folder with the setup program, the protected-mode part and its linker script
  path kernel;
  path out;
  // The rest may be empty.
  path relocs;
  path key;
  path cert;
  path symbols;  // receives the protected-mode part as an ELF file, for a debugger
};

struct image_summary {
  build_constants constants;
  u64 file_size;
  u32 init_size;
};

// On failure `request.out` is as it was before.
image_summary make_image(const image_request& request);

}  // namespace boot::host
