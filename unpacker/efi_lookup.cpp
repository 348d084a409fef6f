// Finding the firmware's configuration tables through `efi_info`.
#include "unpacker/efi_lookup.h"

#include "unpacker/params.h"
#include "unpacker/runtime/string.h"

namespace boot {
namespace {

template <typename Word>
void read_table_list(u64 system_table, u64& address, u32& count) {
  using layout = efi_system_table<Word>;
  address = load<Word>(pointer_to(system_table + offsetof(layout, configuration_table)));
  count = load<u32>(pointer_to(system_table + offsetof(layout, number_of_table_entries)));
}

template <typename Word>
u64 search_table_list(u64 address, u32 count, const efi_guid& guid) {
  using layout = efi_configuration_table<Word>;
  for (u32 i = 0; i < count; i++) {
    const auto entry = load<layout>(pointer_to(address + i * sizeof(layout)));
    if (memcmp(&entry.vendor_guid, &guid, sizeof guid) == 0) return entry.vendor_table;
  }
  return 0;
}

}  // namespace

efi_kind efi_loader_kind(const boot_params& bp) {
  switch (bp.efi_info.efi_loader_signature) {
    case EFI64_LOADER_SIGNATURE: return efi_kind::efi64;
    case EFI32_LOADER_SIGNATURE: return efi_kind::efi32;
    default: return efi_kind::none;
  }
}

u64 efi_system_table_address(const boot_params& bp) {
  return join64(bp.efi_info.efi_systab_hi, bp.efi_info.efi_systab);
}

int efi_config_table_locate(const boot_params& bp, u64& address, u32& count) {
  const efi_kind kind = efi_loader_kind(bp);
  const u64 system_table = efi_system_table_address(bp);
  if (kind == efi_kind::none || system_table == 0) return -ERR_INVALID;
  if (kind == efi_kind::efi32) {
    read_table_list<u32>(system_table, address, count);
    return 0;
  }
  read_table_list<u64>(system_table, address, count);
  // Once an earlier kernel has run, the system table holds a virtual address; the loader passes the real one.
  const setup_data* node = find_setup_data(bp, SETUP_DATA_EFI_TABLES);
  if (node != nullptr && data_of<efi_setup_data>(*node).tables != 0)
    address = data_of<efi_setup_data>(*node).tables;
  return 0;
}

u64 efi_config_table_find(efi_kind kind, u64 address, u32 count, const efi_guid& guid) {
  switch (kind) {
    case efi_kind::efi64: return search_table_list<u64>(address, count, guid);
    case efi_kind::efi32: return search_table_list<u32>(address, count, guid);
    default: return 0;
  }
}

u64 efi_config_table_find(const boot_params& bp, u64 address, u32 count, const efi_guid& guid) {
  return efi_config_table_find(efi_loader_kind(bp), address, count, guid);
}

}  // namespace boot
