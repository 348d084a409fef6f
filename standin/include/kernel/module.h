// What a module and the kernel's loader know of each other: the module record, parameters and versions.
#pragma once

#include "types.h"

// Follows the release in a module's version magic: the build options that the kernel's records depend on.
#define VERSION_MAGIC_OPTIONS " SMP preempt mod_unload modversions "

namespace boot {

struct module {
  u8 reserved1[0x18];
  char name[56];
  u8 reserved2[0xf0];
  int (*init)();
  u8 reserved3[0x3d8];
  void (*exit)();
  u8 reserved4[0x58];
};
static_assert(sizeof(module) == 1408);
static_assert(offsetof(module, name) == 0x18 && offsetof(module, init) == 0x140 &&
              offsetof(module, exit) == 0x520);

struct kernel_param;

struct param_operations {
  int (*set)(const char* text, const kernel_param* param);
};

struct kernel_param {
  const char* name;
  struct module* mod;
  const param_operations* ops;
  u16 perm;
  i8 level;
  u8 flags;
  void* arg;
};
static_assert(sizeof(kernel_param) == 40);

struct modversion_info {
  u64 crc;
  char name[56];
};
static_assert(sizeof(modversion_info) == 64);

// No code refers to this export. Its CRC stands for the records above.
constexpr char MODULE_LAYOUT[] = "module_layout";

extern "C" const param_operations param_ops_int;

}  // namespace boot
