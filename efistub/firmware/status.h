// The result of a firmware call and of the stub's own steps, always in its 64-bit form.
#pragma once

#include "types.h"

namespace boot {

using efi_status = u64;

constexpr efi_status EFI_SUCCESS = 0;
constexpr efi_status EFI_ERROR_BIT = bit(63);
constexpr efi_status EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr efi_status EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr efi_status EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr efi_status EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr efi_status EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr efi_status EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr efi_status EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr efi_status EFI_TIMEOUT = EFI_ERROR_BIT | 18;

// A warning counts too: the call did not do all that was asked.
constexpr bool failed(efi_status status) { return status != EFI_SUCCESS; }

}  // namespace boot
