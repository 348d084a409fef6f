// What the kernel offers to modules.
#pragma once

#include "types.h"

namespace standin {

using namespace boot;

struct exported_symbol {
  const char* name;
  u32 crc;
  const void* address;
};

struct export_table {
  const exported_symbol* first;
  size_t count;

  [[nodiscard]] const exported_symbol* begin() const { return first; }
  [[nodiscard]] const exported_symbol* end() const { return first + count; }
};

export_table kernel_exports();

}  // namespace standin
