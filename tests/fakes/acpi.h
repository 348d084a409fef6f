// ACPI tables, byte by byte as firmware would leave them.
#pragma once

#include "tests/fakes/loader.h"

namespace boot::fake {

// Firmware marks every range and processor that it lists as enabled.
constexpr u32 ENABLED = 1;
constexpr u32 HOT_PLUGGABLE = 2;

host::bytes rsdp(u8 revision, u32 rsdt, u64 xsdt);
host::bytes memory_affinity(u64 base, u64 length, u32 flags = ENABLED);
host::bytes processor_affinity(u8 apic_id);

// An RSDP whose XSDT leads to an SRAT of these subtables. Returns its address.
u64 place_acpi(loader& machine, const std::vector<host::bytes>& subtables, u32 rsdt = 0);

host::bytes acpi_table(std::string_view signature, host::byte_span body);
host::bytes srat(const std::vector<host::bytes>& subtables);

}  // namespace boot::fake
