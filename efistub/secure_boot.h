// Whether the firmware enforces Secure Boot.
#pragma once

#include "bootparam.h"

namespace boot {

// Never `efi_secureboot_mode_unset`. The variables are read once.
efi_secureboot_mode efi_query_secure_boot();

}  // namespace boot
