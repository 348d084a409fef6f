// The UEFI records that outlive the boot services: GUIDs, the system table and the memory map.
#pragma once

#include "types.h"

namespace boot {

struct efi_guid {
  u32 data1;
  u16 data2;
  u16 data3;
  u8 data4[8];
};
static_assert(sizeof(efi_guid) == 16);

// A GUID from its usual text form.
consteval efi_guid make_guid(const char (&text)[37]) {
  const char* next = text;
  const auto take = [&](unsigned digits) {
    u32 value = 0;
    if (*next == '-') next++;
    for (; digits != 0; digits--, next++)
      value = value * 16 + (*next <= '9' ? *next - '0' : *next - 'a' + 10);
    return value;
  };
  efi_guid result{take(8), static_cast<u16>(take(4)), static_cast<u16>(take(4))};
  for (u8& byte : result.data4) byte = take(2);
  return result;
}

struct efi_table_header {
  u64 signature;
  u32 revision;
  u32 header_size;
  u32 crc32;
  u32 reserved;
};

// `Word` is the firmware's pointer and UINTN: u32 or u64.
template <typename Word>
struct efi_system_table {
  efi_table_header header;
  Word firmware_vendor;
  u32 firmware_revision;
  Word console_in_handle;
  Word console_in;
  Word console_out_handle;
  Word console_out;
  Word standard_error_handle;
  Word standard_error;
  Word runtime_services;
  Word boot_services;
  Word number_of_table_entries;
  Word configuration_table;
};
static_assert(offsetof(efi_system_table<u32>, configuration_table) == 0x44);
static_assert(offsetof(efi_system_table<u64>, configuration_table) == 0x70);

template <typename Word>
struct efi_configuration_table {
  efi_guid vendor_guid;
  Word vendor_table;
};
static_assert(sizeof(efi_configuration_table<u32>) == 20);
static_assert(sizeof(efi_configuration_table<u64>) == 24);

enum class efi_memory_type : u32 {
  reserved,
  loader_code,
  loader_data,
  boot_services_code,
  boot_services_data,
  runtime_services_code,
  runtime_services_data,
  conventional,
  unusable,
  acpi_reclaim,
  acpi_nvs,
  mapped_io,
  mapped_io_port_space,
  pal_code,
  persistent,
  unaccepted,
};

constexpr u64 EFI_MEMORY_WB = bit(3);
constexpr u64 EFI_MEMORY_XP = bit(14);
constexpr u64 EFI_MEMORY_MORE_RELIABLE = bit(16);
constexpr u64 EFI_MEMORY_RO = bit(17);
constexpr u64 EFI_MEMORY_SP = bit(18);
constexpr u64 EFI_MEMORY_HOT_PLUGGABLE = bit(20);

// The same at both widths. Firmware may space descriptors further apart than their size.
struct [[gnu::packed]] efi_memory_descriptor {
  efi_memory_type type;
  u32 padding;
  u64 physical_start;
  u64 virtual_start;
  u64 number_of_pages;
  u64 attribute;
};
static_assert(sizeof(efi_memory_descriptor) == 40);

}  // namespace boot
