// ACPI tables, byte by byte as firmware would leave them.
#include "tests/fakes/acpi.h"

#include <numeric>

namespace boot::fake {

host::bytes rsdp(u8 revision, u32 rsdt, u64 xsdt) {
  host::bytes record(36);
  host::overwrite(record, 0, host::bytes_of("RSD PTR "));
  record[15] = revision;
  store(&record[16], rsdt);
  store(&record[24], xsdt);
  record[8] = -std::accumulate(record.begin(), record.begin() + 20, 0);
  record[32] = -std::accumulate(record.begin(), record.end(), 0);
  return record;
}

host::bytes memory_affinity(u64 base, u64 length, u32 flags) {
  host::bytes record(40);
  record[0] = 1;
  record[1] = record.size();
  store(&record[8], base);
  store(&record[16], length);
  store(&record[28], flags);
  return record;
}

host::bytes acpi_table(std::string_view signature, host::byte_span body) {
  host::bytes table(36);
  host::append(table, body);
  host::overwrite(table, 0, host::bytes_of(signature));
  store<u32>(&table[4], table.size());
  return table;
}

host::bytes srat(const std::vector<host::bytes>& subtables) {
  host::bytes body(12);
  for (const host::bytes& subtable : subtables) host::append(body, subtable);
  return acpi_table("SRAT", body);
}

u64 place_acpi(loader& machine, const std::vector<host::bytes>& subtables, u32 rsdt) {
  const u64 entries[] = {0, machine.place(acpi_table("APIC", {})), machine.place(srat(subtables))};
  return machine.place(rsdp(2, rsdt, machine.place(acpi_table("XSDT", host::record_bytes(entries)))));
}

}  // namespace boot::fake
