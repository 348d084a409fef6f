// ACPI tables, byte by byte as firmware would leave them.
#pragma once

#include "tests/fakes/loader.h"

namespace boot::fake {

constexpr u32 HOT_PLUGGABLE = 2;

host::bytes rsdp(u8 revision, u32 rsdt, u64 xsdt);
host::bytes memory_affinity(u64 base, u64 length, u32 flags = 0);

// An RSDP whose XSDT leads to an SRAT of these subtables. Returns its address.
u64 place_acpi(loader& machine, const std::vector<host::bytes>& subtables, u32 rsdt = 0);

host::bytes acpi_table(std::string_view signature, host::byte_span body);
host::bytes srat(const std::vector<host::bytes>& subtables);

}  // namespace boot::fake
