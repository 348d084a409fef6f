// Loading a module from its file. The signature must be there, but this kernel has no keys to check it with.
#pragma once

#include "kernel/module.h"
#include "standin/layer/exports.h"

namespace standin {

// Executable memory that, like the exports, is within reach of sign-extended 32-bit addresses.
struct alignas(4 * KIB) module_memory {
  u8 bytes[12 * KIB];
};

struct load_result {
  const struct module* loaded;  // null if the load failed
  int init_result;
  char reason[120];  // why it failed
};

// Links the file into `memory`, sets its parameters from the words "MODULE.NAME=VALUE" of `cmdline`, and runs
// its init routine. To unload the module, call its `exit`.
load_result load_module(memory_range file, const char* cmdline, module_memory& memory,
                        export_table exports = kernel_exports());

}  // namespace standin
