// The ACPI root pointer, and the memory that the SRAT says cannot be unplugged.
#include "unpacker/acpi.h"

#include "unpacker/bios_data.h"
#include "unpacker/console.h"
#include "unpacker/efi_lookup.h"
#include "unpacker/params.h"
#include "unpacker/runtime/number.h"
#include "unpacker/runtime/string.h"

namespace boot {
namespace {

constexpr efi_guid ACPI_20_TABLE_GUID = make_guid("8868e871-e4f1-11d3-bc22-0080c73c8881");
constexpr efi_guid ACPI_10_TABLE_GUID = make_guid("eb9d2d30-2d88-11d3-9a16-0090273fc14d");

struct [[gnu::packed]] acpi_rsdp {
  char signature[8];
  u8 checksum;
  char oem_id[6];
  u8 revision;
  u32 rsdt_address;
  // From revision 2 on:
  u32 length;
  u64 xsdt_address;
  u8 extended_checksum;
  u8 reserved[3];
};
static_assert(sizeof(acpi_rsdp) == 36);

struct [[gnu::packed]] acpi_table_header {
  u32 signature;
  u32 length;
  u8 identification[28];
};
static_assert(sizeof(acpi_table_header) == 36);

struct [[gnu::packed]] srat_subtable {
  u8 type;
  u8 length;
};

// As far as it is read here.
struct [[gnu::packed]] srat_memory_affinity {
  srat_subtable header;
  u32 proximity_domain;
  u16 reserved1;
  u64 base;
  u64 length;
  u32 reserved2;
  u32 flags;
};
static_assert(offsetof(srat_memory_affinity, flags) == 28);

constexpr u32 SRAT_FIRST_SUBTABLE = 48;
constexpr u8 SRAT_MEMORY_AFFINITY = 1;
constexpr u32 SRAT_HOT_PLUGGABLE = bit(1);

constexpr u32 BIOS_DATA_START = 0x400;
constexpr u32 EBDA_SCAN_SIZE = 1 * KIB;
constexpr u32 BIOS_ROM_START = 0xe0000;
constexpr u32 BIOS_ROM_SIZE = 128 * KIB;
constexpr u32 RSDP_ALIGNMENT = 16;

bool sums_to_zero(const u8* bytes, size_t length) {
  u8 sum = 0;
  for (size_t i = 0; i < length; i++) sum += bytes[i];
  return sum == 0;
}

bool is_rsdp(const u8* bytes) {
  const auto& rsdp = *reinterpret_cast<const acpi_rsdp*>(bytes);
  return memcmp(rsdp.signature, "RSD PTR ", sizeof rsdp.signature) == 0 &&
         sums_to_zero(bytes, offsetof(acpi_rsdp, length)) &&
         (rsdp.revision < 2 || sums_to_zero(bytes, sizeof rsdp));
}

u64 scan_for_rsdp(u32 start, u32 size) {
  for (u32 address = start; address < start + size; address += RSDP_ALIGNMENT)
    if (is_rsdp(arch::low_memory(address))) return address;
  return 0;
}

u64 rsdp_from_bios() {
  const u32 ebda = bios_ebda_address();
  const u64 rsdp = ebda > BIOS_DATA_START ? scan_for_rsdp(ebda, EBDA_SCAN_SIZE) : 0;
  return rsdp != 0 ? rsdp : scan_for_rsdp(BIOS_ROM_START, BIOS_ROM_SIZE);
}

u64 rsdp_from_efi(const boot_params& bp) {
  if (efi_loader_kind(bp) == efi_kind::none) return 0;
  if (efi_system_table_address(bp) == 0)
    halt_with_message("EFI support advertised, but unable to locate system table.");
  u64 tables;
  u32 count;
  if (efi_config_table_locate(bp, tables, count) != 0 || tables == 0)
    halt_with_message("EFI config table not found.");
  const u64 rsdp = efi_config_table_find(bp, tables, count, ACPI_20_TABLE_GUID);
  return rsdp != 0 ? rsdp : efi_config_table_find(bp, tables, count, ACPI_10_TABLE_GUID);
}

bool acpi_option_is(const char* wanted) {
  char value[10];
  return boot_cmdline_value_lookup("acpi", value, sizeof value) > 0 && strcmp(value, wanted) == 0;
}

u64 rsdp_in_force() {
  char value[19];
  u64 address;
  if (boot_cmdline_value_lookup("acpi_rsdp", value, sizeof value) > 0 &&
      _kstrtoul(value, 16, &address) == 0 && address != 0)
    return address;
  return active_boot_params->acpi_rsdp_addr;
}

// `Entry` is u32 for the RSDT and u64 for the XSDT.
template <typename Entry>
const acpi_table_header* find_srat_under(u64 root) {
  if (root == 0) return nullptr;
  const u32 length = pointer_to<acpi_table_header>(root)->length;
  for (u64 offset = sizeof(acpi_table_header); offset + sizeof(Entry) <= length; offset += sizeof(Entry)) {
    const auto* table = pointer_to<acpi_table_header>(load<Entry>(pointer_to(root + offset)));
    if (table != nullptr && table->signature == fourcc("SRAT")) return table;
  }
  return nullptr;
}

const acpi_table_header* find_srat() {
  const auto* rsdp = pointer_to<acpi_rsdp>(rsdp_in_force());
  if (rsdp == nullptr) return nullptr;
  if (acpi_option_is("rsdt") || rsdp->revision < 2 || rsdp->xsdt_address == 0)
    return find_srat_under<u32>(rsdp->rsdt_address);
  return find_srat_under<u64>(rsdp->xsdt_address);
}

// The memory that this subtable describes as fixed; empty if it describes anything else.
memory_range fixed_memory_of(const srat_subtable& subtable) {
  if (subtable.type != SRAT_MEMORY_AFFINITY || subtable.length < sizeof(srat_memory_affinity)) return {};
  const auto& memory = reinterpret_cast<const srat_memory_affinity&>(subtable);
  if ((memory.flags & SRAT_HOT_PLUGGABLE) != 0) return {};
  return {memory.base, memory.length};
}

}  // namespace

memory_range immovable_ranges[MAX_IMMOVABLE_RANGES];

u64 acpi_find_rsdp() {
  const boot_params& bp = *active_boot_params;
  if (bp.acpi_rsdp_addr != 0) return bp.acpi_rsdp_addr;
  const u64 rsdp = rsdp_from_efi(bp);
  return rsdp != 0 ? rsdp : rsdp_from_bios();
}

unsigned srat_collect_fixed_memory() {
  const acpi_table_header* srat = acpi_option_is("off") ? nullptr : find_srat();
  if (srat == nullptr) return 0;

  unsigned count = 0;
  for (u64 offset = SRAT_FIRST_SUBTABLE; offset + sizeof(srat_subtable) <= srat->length;) {
    const auto& subtable = *pointer_to<srat_subtable>(address_of(srat) + offset);
    if (subtable.length == 0) return 0;
    offset += subtable.length;
    if (offset > srat->length) break;

    const memory_range memory = fixed_memory_of(subtable);
    if (memory.size != 0) immovable_ranges[count++] = memory;
    if (count == MAX_IMMOVABLE_RANGES) return 0;
  }
  return count;
}

}  // namespace boot
