// Whether the firmware enforces Secure Boot.
#include "efistub/secure_boot.h"

#include "efistub/print.h"

namespace boot {
namespace {

constexpr efi_guid GLOBAL_VARIABLE_GUID = make_guid("8be4df61-93ca-11d2-aa0d-00e098032b8c");
constexpr efi_guid OWNER_KEYS_GUID = make_guid("605dab50-e046-4300-abb6-3dd810dd8b23");

efi_secureboot_mode secure_boot_cache;

efi_status read_byte(const char16_t* name, const efi_guid& vendor, u8& value, u32* attributes = nullptr) {
  u64 size = sizeof value;
  value = 0;
  return efi_read_variable(name, vendor, attributes, size, &value);
}

bool in_setup_mode() {
  u8 value;
  read_byte(u"SetupMode", GLOBAL_VARIABLE_GUID, value);
  return value == 1;
}

// Only a volatile variable can be trusted: a lasting one may have been written by any running system.
bool owner_turned_validation_off() {
  u8 value;
  u32 attributes;
  return !failed(read_byte(u"MokSBStateRT", OWNER_KEYS_GUID, value, &attributes)) &&
         (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && value == 1;
}

efi_secureboot_mode read_mode() {
  u8 secure_boot;
  const efi_status status = read_byte(u"SecureBoot", GLOBAL_VARIABLE_GUID, secure_boot);
  if (status == EFI_NOT_FOUND) return efi_secureboot_mode_disabled;
  if (failed(status)) {
    stub_error("Could not determine UEFI Secure Boot status.");
    return efi_secureboot_mode_unknown;
  }
  if (secure_boot == 0 || in_setup_mode() || owner_turned_validation_off())
    return efi_secureboot_mode_disabled;
  stub_info("UEFI Secure Boot is enabled.");
  return efi_secureboot_mode_enabled;
}

}  // namespace

efi_secureboot_mode efi_query_secure_boot() {
  if (secure_boot_cache == efi_secureboot_mode_unset) secure_boot_cache = read_mode();
  return secure_boot_cache;
}

}  // namespace boot
