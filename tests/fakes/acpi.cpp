// ACPI tables, byte by byte as firmware would leave them.
#include "tests/fakes/acpi.h"

#include <numeric>

namespace boot::fake {

// Builds ACPI records at their standard offsets, computing each checksum after the bytes that it
// covers so that they sum to 0 modulo 256. `place_acpi` works from the inside out, because each
// table holds the addresses of those below it: the SRAT is placed first, then the XSDT, then the
// RSDP.
host::bytes rsdp(u8 revision, u32 rsdt, u64 xsdt) {
  host::bytes record(36);
  host::overwrite(record, 0, host::bytes_of("RSD PTR "));
  host::overwrite(record, 9, host::bytes_of("FAKEID"));
  record[15] = revision;
  store(&record[16], rsdt);
  if (revision >= 2) store<u32>(&record[20], record.size());
  store(&record[24], xsdt);
  // This checksum covers the first 20 bytes and the one at 32 covers all 36, this byte included,
  // so their order matters.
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

host::bytes processor_affinity(u8 apic_id) {
  host::bytes record(16);
  record[0] = 0;
  record[1] = record.size();
  record[3] = apic_id;
  store<u32>(&record[4], ENABLED);
  return record;
}

host::bytes acpi_table(std::string_view signature, host::byte_span body) {
  host::bytes table(36);
  host::append(table, body);
  host::overwrite(table, 0, host::bytes_of(signature));
  store<u32>(&table[4], table.size());
  table[8] = signature == "SRAT" ? 3 : 1;
  // Fills two fields at once: six characters of OEM ID and eight of table ID.
  host::overwrite(table, 10, host::bytes_of("FAKEIDFAKETABL"));
  // Byte 9 is still 0 here. If the others sum to 0x1234, it becomes 0xcc, and 0x34 + 0xcc ends in
  // 00.
  table[9] = -std::accumulate(table.begin(), table.end(), 0);
  return table;
}

host::bytes srat(const std::vector<host::bytes>& subtables) {
  host::bytes body(12);
  body[0] = 1;  // a reserved word that must read as 1
  for (const host::bytes& subtable : subtables) host::append(body, subtable);
  return acpi_table("SRAT", body);
}

u64 place_acpi(loader& machine, const std::vector<host::bytes>& subtables, u32 rsdt) {
  // A reader has to pass over a null address and a table with another signature before it reaches
  // the SRAT.
  const u64 entries[] = {0, machine.place(acpi_table("APIC", {})), machine.place(srat(subtables))};
  return machine.place(rsdp(2, rsdt, machine.place(acpi_table("XSDT", host::record_bytes(entries)))));
}

}  // namespace boot::fake
